#include "server/plugins/declarative_provider.h"

#include <gtest/gtest.h>
