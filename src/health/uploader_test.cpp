#include "health/uploader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "health/codec.h"
#include "health/testing/reports.h"
#include "httpclient/testing/fake_service.h"

namespace orvane::health {
namespace uploader_test {

namespace fs = std::filesystem;
using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using testing::EncodingOf;
using testing::Generated;
using testing::ReportAt;
using testing::ServerIdentity;

constexpr std::string_view kUploadPath = "/api/broker/health-report";

// A relay whose upload endpoint answers each request with the status
// statuses gives for it (200 once they run out) and a body of bodyBytes.
struct FakeRelay {
  std::vector<int> statuses;
  std::size_t bodyBytes = 2;
  std::atomic<std::size_t> served{0};
  FakeService service{{FakeRoute{
      .path = std::string(kUploadPath), .method = "POST", .respond = [this](const FakeRequest&) {
        const std::size_t i = served++;
        const int status = i < statuses.size() ? statuses[i] : 200;
        return FakeAnswer{.status = status, .body = std::string(bodyBytes, ' ')};
      }}}};

  std::string endpoint() const { return service.origin() + std::string(kUploadPath); }
  std::shared_ptr<HTTPDoer> doer() const { return ClientDoer(service.client({})); }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.body);
    return out;
  }
};

// A doer that answers from a function, for what a real exchange cannot be
// made to do on demand.
struct FuncDoer final : HTTPDoer {
  std::function<base::Result<httpclient::ResponseHead>(const httpclient::BodySink&,
                                                       const httpclient::HeadCheck&)>
      fn;
  base::Result<httpclient::ResponseHead> Do(const base::Context&, const httpclient::Request&,
                                            const httpclient::BodySink& sink,
                                            const httpclient::HeadCheck& check) override {
    return fn(sink, check);
  }
};

std::unique_ptr<Uploader> uploaderFor(std::string_view endpoint, std::shared_ptr<HTTPDoer> doer,
                                      std::vector<httpclient::Header> headers = {}) {
  auto u = NewUploader(endpoint, std::move(doer), std::move(headers));
  EXPECT_TRUE(u) << u.error().message();
  return u ? std::move(*u) : nullptr;
}

TEST(HealthUploaderTest, EndpointRules) {
  struct Good {
    std::string endpoint, want;
  };
  const Good good[] = {
      {"https://relay.example/api/broker/health-report",
       "https://relay.example/api/broker/health-report"},
      {"  http://127.0.0.1:8080/up \n", "http://127.0.0.1:8080/up"},
      {"HTTPS://relay.example:8443/up?v=1", "https://relay.example:8443/up?v=1"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.endpoint);
    auto u = NewUploader(c.endpoint, nullptr, {});
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ((*u)->endpoint(), c.want);
  }

  const std::string notAbsolute = "health: upload endpoint must be an absolute HTTP(S) URL";
  const std::string credentials =
      "health: upload endpoint must not contain credentials or a fragment";
  struct Bad {
    std::string endpoint, want;
  };
  const Bad bad[] = {
      {"", notAbsolute},
      {"/api/broker/health-report", notAbsolute},
      {"relay.example/up", notAbsolute},
      {"ftp://relay.example/up", notAbsolute},
      {"mailto:relay@example.com", notAbsolute},
      {"http:///up", notAbsolute},
      {"https://user:secret@relay.example/up", credentials},
      {"https://user@relay.example/up", credentials},
      {"https://relay.example/up#part", credentials},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.endpoint);
    auto u = NewUploader(c.endpoint, nullptr, {});
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.want);
  }
}

// One upload is a POST of the encoding with the uploader's headers; the
// JSON content headers are added only where the caller gave none, and the
// caller's copy is the uploader's own.
TEST(HealthUploaderTest, UploadSendsTheEncodingWithHeaders) {
  struct Case {
    std::string name;
    std::vector<httpclient::Header> headers;
    std::string wantContentType, wantAccept;
  };
  const Case cases[] = {
      {"none given", {}, "application/json", "application/json"},
      {"caller's content type",
       {{"content-type", "application/vnd.orvane.report+json"}},
       "application/vnd.orvane.report+json",
       "application/json"},
      {"caller's accept", {{"Accept", "*/*"}}, "application/json", "*/*"},
      {"empty values count as none",
       {{"Content-Type", ""}, {"Accept", ""}},
       "application/json",
       "application/json"},
  };
  const Report r = ReportAt(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    auto headers = c.headers;
    headers.push_back({"Authorization", "Bearer 0123abcd"});
    auto u = uploaderFor(relay.endpoint(), relay.doer(), headers);
    ASSERT_TRUE(u);
    headers.clear();  // the uploader kept its own copy
    ASSERT_FALSE(u->Upload(base::Context::Background(), r));
    ASSERT_FALSE(u->Upload(base::Context::Background(), r));  // the defaults do not pile up
    const auto got = relay.service.requests();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& req : got) {
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.path, kUploadPath);
      EXPECT_EQ(req.body, EncodingOf(r));
      EXPECT_EQ(req.header("Content-Type"), c.wantContentType);
      EXPECT_EQ(req.header("Accept"), c.wantAccept);
      EXPECT_EQ(req.header("Authorization"), "Bearer 0123abcd");
      int contentTypes = 0;
      for (const auto& [name, value] : req.headers)
        contentTypes += base::EqualFold(name, "content-type");
      EXPECT_EQ(contentTypes, 1);
    }
  }
}

TEST(HealthUploaderTest, StatusDecides) {
  struct Case {
    int status;
    std::size_t bodyBytes;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {200, 2, ""},
      {204, 0, ""},
      {299, 2, ""},
      {200, 1 << 20, ""},  // a long answer is read only in part
      {400, 2, "health: upload returned HTTP 400"},
      {401, 2, "health: upload returned HTTP 401"},
      {500, 1 << 20, "health: upload returned HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeRelay relay;
    relay.statuses = {c.status};
    relay.bodyBytes = c.bodyBytes;
    auto u = uploaderFor(relay.endpoint(), relay.doer());
    ASSERT_TRUE(u);
    base::Error err = u->Upload(base::Context::Background(), ReportAt(0));
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

// How a failed exchange reads, by where it broke off.
TEST(HealthUploaderTest, ExchangeFailures) {
  const base::Error cause = base::Error::New("connection reset");
  struct Case {
    std::string name;
    std::function<base::Result<httpclient::ResponseHead>(const httpclient::BodySink&,
                                                         const httpclient::HeadCheck&)>
        fn;
    std::string want;
  };
  const Case cases[] = {
      {"no answer", [&](auto&, auto&) { return base::Result<httpclient::ResponseHead>(cause); },
       "health: upload request failed: connection reset"},
      {"no status",
       [](auto&, auto&) {
         return base::Result<httpclient::ResponseHead>(httpclient::ResponseHead{});
       },
       "health: upload returned no response"},
      {"broke off in the body",
       [&](const httpclient::BodySink& sink, const httpclient::HeadCheck& check) {
         httpclient::ResponseHead head;
         head.status = 200;
         if (auto err = check(head)) return base::Result<httpclient::ResponseHead>(err);
         if (auto err = sink("{\"ok\":")) return base::Result<httpclient::ResponseHead>(err);
         return base::Result<httpclient::ResponseHead>(cause);
       },
       "health: drain upload response: connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doer = std::make_shared<FuncDoer>();
    doer->fn = c.fn;
    auto u = uploaderFor("https://relay.example/up", doer);
    ASSERT_TRUE(u);
    base::Error err = u->Upload(base::Context::Background(), ReportAt(0));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }

  Report bad = ReportAt(0);
  bad.schemaVersion = "health-report@2";
  auto u = uploaderFor("https://relay.example/up", std::make_shared<FuncDoer>());
  ASSERT_TRUE(u);
  EXPECT_TRUE(Is(u->Upload(base::Context::Background(), bad), kErrInvalidReport));
}

class HealthFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "health-flush-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    ASSERT_NE(made, nullptr) << std::strerror(errno);
    root_ = made;
    auto s = NewStore(root_.string(), 0, 0);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<Report> recordThree() {
    std::vector<Report> out;
    for (int i = 0; i < 3; ++i) {
      out.push_back(ReportAt(i));
      EXPECT_FALSE(store_->Record(out.back()));
      struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
      ::utimensat(AT_FDCWD, (root_ / "pending" / pendingNames().back()).c_str(), times, 0);
    }
    return out;
  }
  // The queued names, by name (the generation time leads).
  std::vector<std::string> pendingNames() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "pending")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  std::unique_ptr<Store> store_;
};

// A flush sends the queue oldest first and stops at the first refusal,
// which stays queued with everything after it; the next flush sends the
// rest. History keeps every report.
TEST_F(HealthFlushTest, StopsAtTheFirstRefusalAndResumes) {
  const auto reports = recordThree();
  FakeRelay relay;
  relay.statuses = {200, 500};
  auto u = uploaderFor(relay.endpoint(), relay.doer());
  ASSERT_TRUE(u);

  FlushResult first = u->Flush(base::Context::Background(), store_.get());
  EXPECT_EQ(first.attempted, 2);
  EXPECT_EQ(first.uploaded, 1);
  EXPECT_EQ(first.remaining, 2);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error.message(), "health: upload returned HTTP 500");
  auto pending = store_->Pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (std::vector<Report>{reports[1], reports[2]}));

  FlushResult second = u->Flush(base::Context::Background(), store_.get());
  EXPECT_FALSE(second.error) << second.error.message();
  EXPECT_EQ(second.attempted, 2);
  EXPECT_EQ(second.uploaded, 2);
  EXPECT_EQ(second.remaining, 0);
  EXPECT_TRUE(pendingNames().empty());
  EXPECT_EQ(relay.bodies(),
            (std::vector<std::string>{EncodingOf(reports[0]), EncodingOf(reports[1]),
                                      EncodingOf(reports[1]), EncodingOf(reports[2])}));
  auto history = store_->History();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 3u);

  FlushResult empty = u->Flush(base::Context::Background(), store_.get());
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.attempted + empty.uploaded + empty.remaining, 0);
  EXPECT_EQ(relay.service.requests().size(), 4u);
}

TEST_F(HealthFlushTest, FailuresBeforeAnyUpload) {
  FakeRelay relay;
  auto u = uploaderFor(relay.endpoint(), relay.doer());
  ASSERT_TRUE(u);
  FlushResult noStore = u->Flush(base::Context::Background(), nullptr);
  ASSERT_TRUE(noStore.error);
  EXPECT_EQ(noStore.error.message(), "health: nil store");

  recordThree();
  fs::create_directory(root_ / "pending" / "stray.json");
  FlushResult broken = u->Flush(base::Context::Background(), store_.get());
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.error.message(), "health: report directory contains a non-regular JSON entry");
  EXPECT_EQ(broken.attempted + broken.uploaded + broken.remaining, 0);
  EXPECT_TRUE(relay.service.requests().empty());
}

// A flush whose context has ended sends nothing and removes nothing.
TEST_F(HealthFlushTest, EndedContextLeavesTheQueue) {
  recordThree();
  FakeRelay relay;
  auto u = uploaderFor(relay.endpoint(), relay.doer());
  ASSERT_TRUE(u);
  auto cancelable = base::WithCancel(base::Context::Background());
  cancelable.cancel();
  FlushResult got = u->Flush(cancelable.ctx, store_.get());
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(Is(got.error, base::kErrCanceled)) << got.error.message();
  EXPECT_EQ(got.error.message().rfind("health: upload request failed: ", 0), 0u)
      << got.error.message();
  EXPECT_EQ(got.attempted, 1);
  EXPECT_EQ(got.uploaded, 0);
  EXPECT_EQ(got.remaining, 3);
  EXPECT_EQ(pendingNames().size(), 3u);
}

// Without a doer of the caller's, the uploader's own plain client sends.
TEST_F(HealthFlushTest, DefaultClientSends) {
  recordThree();
  FakeRelay relay;
  auto u = uploaderFor(relay.endpoint(), nullptr);
  ASSERT_TRUE(u);
  FlushResult got = u->Flush(base::Context::Background(), store_.get());
  EXPECT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.uploaded, 3);
  EXPECT_EQ(relay.service.requests().size(), 3u);
}

// A report recorded during a flush is not part of it: the store's lock is
// not held across uploads, and the queue was read before the first one.
TEST_F(HealthFlushTest, ReportRecordedDuringAFlushWaitsForTheNext) {
  recordThree();
  auto doer = std::make_shared<FuncDoer>();
  bool recorded = false;
  doer->fn = [&](const httpclient::BodySink&, const httpclient::HeadCheck& check) {
    if (!recorded) {
      recorded = true;
      EXPECT_FALSE(store_->Record(ReportAt(9)));
    }
    httpclient::ResponseHead head;
    head.status = 202;
    if (auto err = check(head)) return base::Result<httpclient::ResponseHead>(err);
    return base::Result<httpclient::ResponseHead>(head);
  };
  auto u = uploaderFor("https://relay.example/up", doer);
  ASSERT_TRUE(u);
  FlushResult got = u->Flush(base::Context::Background(), store_.get());
  EXPECT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.uploaded, 3);
  auto pending = store_->Pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, std::vector<Report>{ReportAt(9)});
}

// Bound to the runner, the flusher sends what a run recorded.
TEST_F(HealthFlushTest, RunnerUploadsThroughTheStoreFlusher) {
  FakeRelay relay;
  auto u = uploaderFor(relay.endpoint(), relay.doer());
  ASSERT_TRUE(u);
  StoreFlusher flusher(*u, *store_);
  std::vector<Check> checks{{.id = "orvane.queues",
                             .category = std::string(kCategoryReliability),
                             .run = [](const base::Context&) -> base::Result<Outcome> {
                               return Outcome{.status = std::string(kStatusPass)};
                             }}};
  auto runner = NewRunner(
      checks, store_.get(), &flusher, nullptr, [] { return Generated(); }, std::nullopt,
      std::nullopt, ServerIdentity());
  ASSERT_TRUE(runner) << runner.error().message();
  RunOutcome out = (*runner)->Run(base::Context::Background(), kTriggerManual);
  ASSERT_FALSE(out.error) << out.error.message();
  ASSERT_TRUE(out.report);
  EXPECT_EQ(relay.bodies(), std::vector<std::string>{EncodingOf(*out.report)});
  EXPECT_TRUE(pendingNames().empty());
  auto latest = store_->Latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, *out.report);

  relay.statuses = {200, 503};  // the next answer refuses
  EXPECT_EQ(flusher.FlushQueue(base::Context::Background()).message(), "");
  ASSERT_FALSE(store_->Record(ReportAt(5)));
  EXPECT_EQ(flusher.FlushQueue(base::Context::Background()).message(),
            "health: upload returned HTTP 503");
  EXPECT_EQ(pendingNames().size(), 1u);
}

}  // namespace uploader_test
}  // namespace orvane::health
