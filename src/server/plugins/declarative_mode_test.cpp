#include "server/plugins/declarative_mode.h"

#include <gtest/gtest.h>
