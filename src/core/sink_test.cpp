/*
 * Checks how ReportScanFailure picks an operation from the interfaces a sink also inherits. The
 * fakes cover the four cases: neither mark, only the incomplete mark, only the failure mark, and
 * both. They share one base that refuses and counts catalogue writes, and each mark is recorded
 * separately, so a test can see which route was taken.
 */
#include "core/sink.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

// A sink with none of the optional operations; counts and refuses writes.
class BareSink : public ScanSink {
 public:
  int writes = 0;

  base::Error AddArtwork(const Artwork&) override { return refuse(); }
  base::Error AddExternalID(const ExternalID&) override { return refuse(); }
  base::Error LinkFileEntity(const std::string&, const std::string&, const std::string&) override {
    return refuse();
  }
  base::Result<std::string> UpsertEntity(const Entity&) override { return refuse(); }
  base::Result<std::string> UpsertFile(const File&) override { return refuse(); }
  base::Result<std::string> UpsertRelationship(const Relationship&) override { return refuse(); }

 private:
  // The six base operations end here, so writes counts them together; the Error also serves as a
  // failed Result for the upserts.
  base::Error refuse() {
    ++writes;
    return base::Error::New("bare sink: not written");
  }
};

class IncompleteSink : public BareSink, public MarkScanIncompleteSink {
 public:
  void MarkScanIncomplete() override { ++incomplete; }
  int incomplete = 0;
};

class FailureSink : public BareSink, public MarkScanFailureSink {
 public:
  void MarkScanFailure(const std::string& path, const std::string& message) override {
    failures.emplace_back(path, message);
  }
  std::vector<std::pair<std::string, std::string>> failures;
};

// MarkScanIncompleteSink does not derive from ScanSink, so there is still one ScanSink base and
// the conversion to ScanSink& is unambiguous.
class BothSink : public FailureSink, public MarkScanIncompleteSink {
 public:
  void MarkScanIncomplete() override { ++incomplete; }
  int incomplete = 0;
};

TEST(ReportScanFailureTest, FailureSinkGetsPathAndMessage) {
  FailureSink sink;
  ReportScanFailure(sink, "smb://nas/m/a.flac", base::Error::New("read: access denied"));
  // An empty error has no text to pass on, so the fixed message must take its place.
  ReportScanFailure(sink, "file:///m/b", base::Error());
  ASSERT_EQ(sink.failures.size(), 2u);
  EXPECT_EQ(sink.failures[0].first, "smb://nas/m/a.flac");
  EXPECT_EQ(sink.failures[0].second, "read: access denied");
  EXPECT_EQ(sink.failures[1].second, "scan incomplete");
}

TEST(ReportScanFailureTest, FailureIsPreferredOverIncomplete) {
  BothSink sink;
  ReportScanFailure(sink, "p", base::Error::New("x"));
  EXPECT_EQ(sink.failures.size(), 1u);
  // Stays 0 because ReportScanFailure returns after the first match.
  EXPECT_EQ(sink.incomplete, 0);
}

TEST(ReportScanFailureTest, IncompleteSinkIsToldOnlyThat) {
  IncompleteSink sink;
  ReportScanFailure(sink, "p", base::Error::New("x"));
  // This interface has no parameters, so the path and message are dropped and just the call is
  // counted.
  EXPECT_EQ(sink.incomplete, 1);
}

TEST(ReportScanFailureTest, SinkWithNeitherOperationReceivesNothing) {
  BareSink sink;
  ReportScanFailure(sink, "p", base::Error::New("x"));
  ReportScanFailure(sink, "q", base::Error());
  // A failure report must not turn into a catalogue write, with or without an error.
  EXPECT_EQ(sink.writes, 0);
}

}  // namespace
}  // namespace orvane::core
