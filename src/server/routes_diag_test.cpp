#include "server/routes_diag.h"

#include <gtest/gtest.h>
