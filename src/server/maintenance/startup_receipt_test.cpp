// The start-up catalogue maintenance of a real Server, started twice on one
// catalogue: the receipt of the second run names only the steps this build
// lacks.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/testing/import_run.h"

namespace orvane::server::testing {
namespace {

class StartupReceiptTest : public ImportRunTest {
 protected:
  // Waits (up to 180 s) for the maintenance's receipt; answers its message.
  // The task is woken on every look, so that the wait does not include its
  // start delay.
  std::optional<std::string> receiptMessage() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < deadline) {
      server_->maintenance().wakeScheduledTask("startup_catalog_maintenance");
      std::vector<std::string> got = texts(
          "SELECT message FROM scheduled_task_receipts "
          "WHERE task_name='startup_catalog_maintenance'");
      if (!got.empty()) return got.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  ScanDoneHub hub_;  // outlives the server (the base's TearDown ends it)
};

TEST_F(StartupReceiptTest, SecondStartupRunsTheFingerprintSteps) {
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    startServer(&hub_);
    std::optional<std::string> message = receiptMessage();
    ASSERT_TRUE(message) << "the start-up maintenance never ended";
    // The receipt lists the steps left undone; the genre normalisation runs.
    EXPECT_EQ(message->find("normalize music genres"), std::string::npos) << *message;
    EXPECT_EQ(message->find("fingerprint"), std::string::npos) << *message;
    server_.reset();
    auto cleared = store_->DB().Exec(ctx_, "DELETE FROM scheduled_task_receipts");
    ASSERT_TRUE(cleared) << cleared.error().message();
  }
}

}  // namespace
}  // namespace orvane::server::testing
