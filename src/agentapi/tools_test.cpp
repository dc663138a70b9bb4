#include "agentapi/service.h"

#include <gtest/gtest.h>

namespace orvane::agentapi {
namespace {

TEST(AgentTools, Compiles) { EXPECT_EQ(ToolTable().size(), 12u); }

}  // namespace
}  // namespace orvane::agentapi
