#include <gtest/gtest.h>

#include "agentapi/service.h"
#include "agentapi/test_fixture.h"
