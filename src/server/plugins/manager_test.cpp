#include "server/plugins/manager.h"

#include <gtest/gtest.h>
