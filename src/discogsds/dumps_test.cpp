/*
 * Checks the dump set code at two levels. Plain tables cover the parsers, the escaping and the
 * folder scan, while the DumpsTest fixture runs the network functions against a fake origin that
 * serves files from a scratch folder. Faults set on that origin by file name or listing year stand
 * for refused, cut, altered and stalled answers. Its request counts show what was fetched and, as
 * importantly, what was not. Many tests build on the state their earlier steps left behind, so the
 * order of steps inside a test matters.
 */
#include "discogsds/dumps.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "discogsds/testing/fake_discogs_dumps.h"
#include "discogsds/testing/test_support.h"
#include "dumpingest/testing/index_testing.h"

namespace orvane::discogsds {
namespace {

namespace fs = std::filesystem;
using dumpingest::testing::FolderNames;
using dumpingest::testing::ScratchDir;
using testing::FakeDiscogsDumps;
using testing::Fault;
using testing::ListingKey;

// The default text is enough where just the name counts, as for newestLocalSet, which does not
// open the files.
void touch(const std::string& path, std::string_view text = "x") { testing::WriteFile(path, text); }

// The names follow the order of kKinds, which is also alphabetical, so the result can be compared
// directly with a sorted folder listing.
std::vector<std::string> setNames(std::string_view date) {
  std::vector<std::string> out;
  for (std::string_view kind : kKinds) out.push_back(dumpFileName(date, kind));
  return out;
}

TEST(ParseListing, NewestCompleteDate) {
  struct Case {
    std::string name;
    std::string listing;
    std::string want;
  };
  // Wraps each name in markup like that of a bucket listing. parseListing ignores the tags and
  // searches for the names alone.
  auto keys = [](std::string_view date, std::vector<std::string_view> kinds) {
    std::string out;
    for (std::string_view k : kinds) {
      out += "<Contents><Key>data/2024/" + dumpFileName(date, k) + "</Key></Contents>";
    }
    return out;
  };
  const std::vector<std::string_view> all(std::begin(kKinds), std::end(kKinds));
  // In the third row 20240401 lacks its masters, so the older complete date wins. The row with
  // seven digits fails the pattern's eight-digit group, and the last but one has a checksum name
  // and a name without ".gz", neither of which counts as a kind.
  std::vector<Case> cases = {
      {"one complete set", keys("20240301", all), "20240301"},
      {"the newest of two", keys("20240201", all) + keys("20240301", all), "20240301"},
      {"the newest names three kinds only",
       keys("20240301", all) + keys("20240401", {"artists", "labels", "releases"}), "20240301"},
      {"any format",
       "discogs_20240501_artists.xml.gz discogs_20240501_labels.xml.gz\n"
       "{\"k\":\"discogs_20240501_masters.xml.gz\"},discogs_20240501_releases.xml.gz",
       "20240501"},
      {"seven digits", keys("2024030", all), ""},
      {"other files only", "discogs_20240301_CHECKSUM.txt discogs_20240301_artists.xml", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseListing(c.listing), c.want);
  }
}

TEST(NewestLocalSet, CompleteSetsOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string want;  // "" for none
  };
  auto set = [](std::string_view date) { return setNames(date); };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The ".part" name fails the full match, so 20240401 holds three kinds and 20240301 is chosen.
  // The row of near misses breaks the pattern in a different way with each name: a suffix, a
  // prefix, a missing ".gz", a seven-digit date and an unknown kind.
  std::vector<Case> cases = {
      {"one set", set("20240301"), "20240301"},
      {"the newest of two", join(set("20240301"), set("20240401")), "20240401"},
      {"a newer set still downloading its artists",
       join(set("20240301"),
            {"discogs_20240401_artists.xml.gz.part", "discogs_20240401_labels.xml.gz",
             "discogs_20240401_masters.xml.gz", "discogs_20240401_releases.xml.gz"}),
       "20240301"},
      {"names that only look alike",
       {"discogs_20240301_artists.xml.gz.part", "xdiscogs_20240301_labels.xml.gz",
        "discogs_20240301_masters.xml", "discogs_2024031_releases.xml.gz",
        "discogs_20240301_CHECKSUM.txt"},
       ""},
      {"empty folder", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const auto& f : c.files) touch(dir.file(f));
    // The paths in the result are built from the folder given here, so they can be compared with
    // dir.file of each name below.
    auto got = newestLocalSet(dir.file(""));
    if (c.want.empty()) {
      EXPECT_FALSE(got) << got->date;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->date, c.want);
    ASSERT_EQ(got->files.size(), 4u);
    for (std::string_view kind : kKinds) {
      EXPECT_EQ(got->files.at(std::string(kind)), dir.file(dumpFileName(c.want, kind)));
    }
  }
  // A folder that cannot be opened gives the same answer as one without a complete set.
  EXPECT_FALSE(newestLocalSet("/nonexistent/discogs-dumps"));
}

TEST(ParseChecksums, Lines) {
  // Each line exercises one rule: an ordinary pair, no fields, three fields, one field, a carriage
  // return at the end, a repeated name, and mixed spaces and tabs on a last line without a
  // newline.
  const std::string text =
      "ABCDEF01 discogs_20240301_artists.xml.gz\n"
      "\n"
      "1111 2222 discogs_20240301_labels.xml.gz\n"
      "onlyone\n"
      "aaaa discogs_20240301_masters.xml.gz\r\n"
      "bbbb discogs_20240301_masters.xml.gz\n"
      "  cccc\t\tdiscogs_20240301_releases.xml.gz  ";
  // The digest keeps its upper case, since lowering it is left to downloadSet. For masters the
  // later "bbbb" has replaced "aaaa", which also shows that the carriage return did not become
  // part of the name.
  const std::map<std::string, std::string> want = {
      {"discogs_20240301_artists.xml.gz", "ABCDEF01"},
      {"discogs_20240301_masters.xml.gz", "bbbb"},
      {"discogs_20240301_releases.xml.gz", "cccc"},
  };
  EXPECT_EQ(parseChecksums(text), want);
}

TEST(QueryEscape, Table) {
  // This is the form listYear puts after "?prefix=", with the closing slash escaped as well.
  EXPECT_EQ(queryEscape("data/2024/"), "data%2F2024%2F");
  EXPECT_EQ(queryEscape("data/2024/discogs_20240301_artists.xml.gz"),
            "data%2F2024%2Fdiscogs_20240301_artists.xml.gz");
  // One character of each sort: the space becomes "+", "&" is 0x26, "=" is 0x3D, and "~" is left
  // as it is.
  EXPECT_EQ(queryEscape("a b&c=d~"), "a+b%26c%3Dd~");
  EXPECT_EQ(rootAddress("https://data.discogs.com"), "https://data.discogs.com/");
  // An address that already ends in a slash must not gain a second one.
  EXPECT_EQ(rootAddress("https://data.discogs.com/"), "https://data.discogs.com/");
}

// The dump origin over TLS, serving the folder "origin"; the store's dump
// folder is "dumps".
class DumpsTest : public ::testing::Test {
 protected:
  // The order matters: the folders must exist before the fake is given them, and the client and
  // origin address come from the fake. The dumps folder is not made here, so tests that write into
  // it first create it themselves.
  void SetUp() override {
    fs::create_directories(dir_.file("origin"));
    fs::create_directories(dir_.file("certs"));
    fake_ = std::make_unique<FakeDiscogsDumps>(origin(), dir_.file("certs"));
    client_ = fake_->client();
    // Remote holds a bare pointer, and client_ keeps the client alive for the whole test.
    remote_ = Remote{fake_->origin(), client_.get()};
  }

  std::string origin() const { return dir_.file("origin"); }
  std::string dumps() const { return dir_.file("dumps"); }
  // A set on the origin with its checksum list.
  void publish(std::string_view date) {
    // A base::Error is true when it holds a failure, so ASSERT_FALSE here means the write
    // succeeded. A failed assertion leaves this helper but not the test that called it.
    ASSERT_FALSE(testing::WriteDumpSet(origin(), date));
    ASSERT_FALSE(testing::WriteChecksums(origin(), date));
  }

  // Declared first and so destroyed last: the scratch folder outlives the fake that serves files
  // from it.
  ScratchDir dir_;
  std::unique_ptr<FakeDiscogsDumps> fake_;
  std::shared_ptr<httpclient::Client> client_;
  Remote remote_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(DumpsTest, ListYear) {
  publish("20240301");
  // A set of another year, which must not show up in the listing of 2024.
  ASSERT_FALSE(testing::WriteDumpSet(origin(), "20230101"));
  auto got = listYear(ctx_, remote_, 2024);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->date, "20240301");
  // The address carries the year folder taken from the listing's year and has its slashes escaped.
  EXPECT_EQ(got->files.at("releases"),
            fake_->origin() + "?download=data%2F2024%2Fdiscogs_20240301_releases.xml.gz");
  auto seen = fake_->Seen();
  // One request is enough for a year: the four addresses are derived from the date, not asked for
  // one by one.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "/?prefix=data%2F2024%2F");
  EXPECT_EQ(seen[0].second, kUserAgent);

  auto none = listYear(ctx_, remote_, 2022);
  // A year without files is a success with an empty date, not an error.
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->date, "");
  EXPECT_TRUE(none->files.empty());

  // From here on the listing of 2024 is refused, so this step has to come after the successful
  // call above.
  fake_->SetFault(ListingKey(2024), Fault{.status = 403});
  auto refused = listYear(ctx_, remote_, 2024);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "discogs listing: http 403");
}

TEST_F(DumpsTest, ListingAndChecksumsAreReadToTheirLimits) {
  publish("20240301");
  // The names past the first 4 MiB are not read.
  fake_->SetListingPadding(2024, kListingLimit);
  auto got = listYear(ctx_, remote_, 2024);
  ASSERT_TRUE(got) << got.error().message();
  // Reaching the limit is not an error. The read stops at 4194304 bytes, finds no names there, and
  // the year looks empty.
  EXPECT_EQ(got->date, "");
  // Leaves 4096 bytes below the limit, into which all four names must fit for the date to be
  // complete.
  fake_->SetListingPadding(2024, kListingLimit - 4096);
  got = listYear(ctx_, remote_, 2024);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->date, "20240301");

  // A checksum line past the first 1 MiB is not read.
  const std::string late = std::string(kChecksumLimit, '#') + "\nabcd discogs_20240301_late\n";
  // The run of "#" is as long as the limit by itself, so the line after it lies beyond the limit
  // wherever the run begins.
  ASSERT_FALSE(testing::WriteChecksums(origin(), "20240301", false, late));
  auto sums = fetchChecksums(ctx_, remote_, "20240301");
  ASSERT_TRUE(sums);
  // The four real entries survive. The cut run of "#" is a line of one field, which parseChecksums
  // ignores.
  EXPECT_EQ(sums->size(), 4u);
  EXPECT_FALSE(sums->count("discogs_20240301_late"));
}

TEST_F(DumpsTest, LatestRemoteVersion) {
  // Early January: the new year has only part of its first set.
  publish("20231201");
  // With artists alone, 20240101 is incomplete, so the listing of 2024 gives an empty date and the
  // search moves on to 2023.
  touch(origin() + "/discogs_20240101_artists.xml.gz");
  auto got = latestRemoteVersion(ctx_, remote_, 2024);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->date, "20231201");
  EXPECT_EQ(got->files.at("artists"),
            fake_->origin() + "?download=data%2F2023%2Fdiscogs_20231201_artists.xml.gz");
  // These counts are the baseline for the later steps, which check whether a listing was asked
  // again.
  EXPECT_EQ(fake_->Requests(ListingKey(2024)), 1);
  EXPECT_EQ(fake_->Requests(ListingKey(2023)), 1);

  // The current year's set comes first; the year before is not asked.
  publish("20240101");
  got = latestRemoteVersion(ctx_, remote_, 2024);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->date, "20240101");
  // Still 1 from the first call: a complete set in the first year ends the loop before the older
  // listing is requested.
  EXPECT_EQ(fake_->Requests(ListingKey(2023)), 1);

  // Asks for 2030 and then 2029. Both answer without a set, which is the one way to reach this
  // message.
  auto none = latestRemoteVersion(ctx_, remote_, 2030);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "discogs listing: no complete dump set found");

  // A failed listing ends the search.
  fake_->SetFault(ListingKey(2025), Fault{.status = 500});
  auto failed = latestRemoteVersion(ctx_, remote_, 2025);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "discogs listing: http 500");
  // The two requests are those of the first two calls. After the failure of 2025 the year before
  // was not asked, so the count has not moved.
  EXPECT_EQ(fake_->Requests(ListingKey(2024)), 2);
}

TEST_F(DumpsTest, FetchChecksums) {
  publish("20240301");
  auto sums = fetchChecksums(ctx_, remote_, "20240301");
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->at("discogs_20240301_labels.xml.gz"),
            testing::FileSHA256(origin() + "/discogs_20240301_labels.xml.gz"));
  EXPECT_FALSE(fetchChecksums(ctx_, remote_, "20240401"));  // none published
  fake_->SetFault("discogs_20240301_CHECKSUM.txt", Fault{.status = 500});
  // A server error looks the same to the caller as a list that was not published: no value, and no
  // reason given.
  EXPECT_FALSE(fetchChecksums(ctx_, remote_, "20240301"));
}

TEST_F(DumpsTest, DownloadFile) {
  publish("20240301");
  const std::string name = "discogs_20240301_releases.xml.gz";
  const std::string url = fake_->origin() + "?download=data%2F2024%2F" + name;
  const std::string digest = testing::FileSHA256(origin() + "/" + name);
  // Half of this size puts each cut, flip or stall well inside the body, after the first bytes
  // have been written.
  const auto size = static_cast<int64_t>(fs::file_size(origin() + "/" + name));
  fs::create_directories(dumps());
  const std::string dest = dumps() + "/" + name;

  // The digest computed by downloadFile is in lower case, so this passes only because the expected
  // one is lowered before they are compared.
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_FALSE(downloadFile(ctx_, *client_, url, dest, upper));
  EXPECT_EQ(testing::ReadFile(dest), testing::ReadFile(origin() + "/" + name));
  // The side file was renamed, not copied, so the folder holds the final name alone.
  EXPECT_EQ(FolderNames(dumps()), std::vector<std::string>{name});
  // The failure cases below expect an empty folder, which would not hold with this file still in
  // it.
  fs::remove(dest);

  struct Case {
    std::string name;
    Fault fault;
    std::string expected;
    std::string err;  // "" for any error
  };
  // With its length still announced, a cut body fails in the transfer, and the wording of that
  // error is left open. Without a length the short body passes for a complete one, and the digest
  // alone gives it away, as it does for the flipped byte.
  std::vector<Case> cases = {
      {"missing", Fault{.status = 404}, digest, "http 404"},
      {"cut short", Fault{.cutAfter = size / 2}, digest, ""},
      {"cut short without a length", Fault{.cutAfter = size / 2, .cutKeepsLength = false}, digest,
       "sha256 mismatch"},
      {"a flipped byte", Fault{.flipAt = size / 2}, digest, "sha256 mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetFault(name, c.fault);
    // A leftover from an earlier try must neither be appended to nor survive the failure.
    touch(dest + ".part", "left by an earlier try");
    base::Error err = downloadFile(ctx_, *client_, url, dest, c.expected);
    ASSERT_TRUE(err);
    if (!c.err.empty()) EXPECT_EQ(err.message(), c.err);
    if (c.err == "sha256 mismatch") EXPECT_TRUE(base::Is(err, kErrSHA256Mismatch));
    // Neither the file nor a ".part" (not even the earlier one).
    EXPECT_TRUE(FolderNames(dumps()).empty());
  }

  // Cancelled while the body streams.
  fake_->SetFault(name, Fault{.stallAfter = size / 2});
  auto cancel = base::WithCancel(ctx_);
  base::Error err;
  // The thread writes err, and the test reads it only after the join, so no lock is needed.
  std::thread t([&] { err = downloadFile(cancel.ctx, *client_, url, dest, digest); });
  // Waiting for the stall ensures that the cancellation hits a body in flight and not a request
  // that has yet to start.
  ASSERT_TRUE(fake_->WaitStalled());
  cancel.cancel();
  t.join();
  // Lets the stalled answer of the fake go on. The download has already returned by then, so it
  // ended through the cancellation and not through the end of the stall.
  fake_->Release();
  EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.message();
  EXPECT_TRUE(FolderNames(dumps()).empty());
}

TEST_F(DumpsTest, DownloadSetVerifiesWhatIsThere) {
  publish("20240301");
  auto listed = listYear(ctx_, remote_, 2024);
  ASSERT_TRUE(listed);
  fs::create_directories(dumps());
  // artists is complete already, labels damaged, masters not named by the
  // checksum list.
  for (std::string_view kind : {"artists", "masters"}) {
    // Both copies are byte for byte those of the origin. They differ in that the list will name
    // artists but not masters.
    fs::copy_file(origin() + "/" + dumpFileName("20240301", kind),
                  dumps() + "/" + dumpFileName("20240301", kind));
  }
  // The name is right and the content wrong, so the digest is what tells this file from a good
  // one.
  touch(dumps() + "/discogs_20240301_labels.xml.gz", "damaged");
  const std::string sums = testing::ReadFile(origin() + "/discogs_20240301_CHECKSUM.txt");
  std::string without;
  // Copies the list line by line, newline included, and leaves out the line that names masters.
  for (size_t at = 0; at < sums.size();) {
    size_t nl = sums.find('\n', at);
    std::string line = sums.substr(at, nl - at + 1);
    if (line.find("masters") == std::string::npos) without += line;
    at = nl + 1;
  }
  touch(origin() + "/discogs_20240301_CHECKSUM.txt", without);

  // Must exist before the call whose log lines it is to collect. It also keeps counting through
  // the second download below.
  testing::LogCapture logs;
  auto got = downloadSet(ctx_, remote_, dumps(), *listed);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->date, "20240301");
  for (std::string_view kind : kKinds) {
    const std::string n = dumpFileName("20240301", kind);
    EXPECT_EQ(got->files.at(std::string(kind)), dumps() + "/" + n);
    EXPECT_EQ(testing::ReadFile(dumps() + "/" + n), testing::ReadFile(origin() + "/" + n)) << n;
  }
  // Artists matched its digest and masters had none to compare with, so neither was requested.
  // Labels was replaced and releases was missing, at one request each.
  EXPECT_EQ(fake_->Requests("discogs_20240301_artists.xml.gz"), 0);
  EXPECT_EQ(fake_->Requests("discogs_20240301_labels.xml.gz"), 1);
  EXPECT_EQ(fake_->Requests("discogs_20240301_masters.xml.gz"), 0);
  EXPECT_EQ(fake_->Requests("discogs_20240301_releases.xml.gz"), 1);
  EXPECT_TRUE(
      logs.Has("discogsds: discogs_20240301_masters.xml.gz not verified (no checksum list)"));
  EXPECT_TRUE(logs.Has("discogsds: downloading discogs_20240301_releases.xml.gz\u2026"));
  // Masters is the one file without a digest. The other three were compared with theirs.
  EXPECT_EQ(logs.Count("not verified"), 1);

  // Without a checksum list every file is used unverified.
  fs::remove_all(dumps());
  fs::remove(origin() + "/discogs_20240301_CHECKSUM.txt");
  got = downloadSet(ctx_, remote_, dumps(), *listed);
  ASSERT_TRUE(got) << got.error().message();
  // One line from the first run plus four from this one, where every kind lacks a digest.
  EXPECT_EQ(logs.Count("not verified (no checksum list)"), 5);
  // The folder was removed above, so downloadSet made it again before the first file.
  EXPECT_EQ(FolderNames(dumps()), setNames("20240301"));
}

TEST_F(DumpsTest, RefreshSetSameDateDownloadsNothing) {
  publish("20240301");
  fs::create_directories(dumps());
  // The same date as the set on the origin, so "newer" is false and downloadSet is not entered.
  ASSERT_FALSE(testing::WriteDumpSet(dumps(), "20240301"));
  auto got = refreshSet(ctx_, remote_, dumps(), 2024);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->date, "20240301");
  EXPECT_EQ(got->files.at("labels"), dumps() + "/discogs_20240301_labels.xml.gz");
  for (const std::string& n : setNames("20240301")) EXPECT_EQ(fake_->Requests(n), 0) << n;
  // Not even the checksum list is fetched: a local set of the same date is used without comparing
  // digests.
  EXPECT_EQ(fake_->Requests("discogs_20240301_CHECKSUM.txt"), 0);
}

TEST_F(DumpsTest, RefreshSetFallsBackToTheLocalSet) {
  publish("20240401");
  fs::create_directories(dumps());
  ASSERT_FALSE(testing::WriteDumpSet(dumps(), "20240301"));
  // Releases is the last of kKinds, so the other three are complete by the time this one fails.
  fake_->SetFault("discogs_20240401_releases.xml.gz", Fault{.status = 500});
  {
    testing::LogCapture logs;
    auto got = refreshSet(ctx_, remote_, dumps(), 2024);
    ASSERT_TRUE(got) << got.error().message();
    // The call succeeds with the older date. The failure shows in the log alone.
    EXPECT_EQ(got->date, "20240301");
    EXPECT_TRUE(
        logs.Has("discogsds: download 20240401 failed "
                 "(discogs_20240401_releases.xml.gz: http 500); building from local "
                 "20240301"));
  }
  // The three completed files of the newer set stay; no ".part".
  std::vector<std::string> want = setNames("20240301");
  // These files already bear their final names, but without releases their date is incomplete, so
  // newestLocalSet still answers 20240301.
  for (std::string_view kind : {"artists", "labels", "masters"}) {
    want.push_back(dumpFileName("20240401", kind));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(FolderNames(dumps()), want);

  // The next try downloads only what is missing.
  fake_->SetFault("discogs_20240401_releases.xml.gz", Fault{});
  // The three files kept from the failed try are hashed, match the list, and are skipped.
  auto got = refreshSet(ctx_, remote_, dumps(), 2024);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->date, "20240401");
  for (std::string_view kind : {"artists", "labels", "masters"}) {
    EXPECT_EQ(fake_->Requests(dumpFileName("20240401", kind)), 1) << kind;
  }
  // One request for the refused try and one for the successful one.
  EXPECT_EQ(fake_->Requests("discogs_20240401_releases.xml.gz"), 2);
  // With the fourth file in place, the folder scan now finds the newer set by itself.
  EXPECT_EQ(newestLocalSet(dumps())->date, "20240401");
}

TEST_F(DumpsTest, RefreshSetFailures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string err;
  };
  // The cases run in order on one fixture and build on each other: the second lifts the fault of
  // the first, and the third publishes the set that the first two had to do without.
  std::vector<Case> cases = {
      {"no local set and the listing fails",
       [&] { fake_->SetFault(ListingKey(2024), Fault{.status = 503}); },
       "discogs: no local dumps and listing unreachable: discogs listing: http 503"},
      {"no local set and no remote set", [&] { fake_->SetFault(ListingKey(2024), Fault{}); },
       "discogs: no local dumps and listing unreachable: discogs listing: no complete dump set "
       "found"},
      {"no local set and a damaged download",
       [&] {
         publish("20240401");
         // The altered file keeps its length, so the transfer succeeds and the digest fails. With
         // no local set to fall back on, the error comes back with the date and then the file name
         // in front.
         fake_->SetFault("discogs_20240401_masters.xml.gz", Fault{.flipAt = 20});
       },
       "discogs download 20240401: discogs_20240401_masters.xml.gz: sha256 mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto got = refreshSet(ctx_, remote_, dumps(), 2024);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
    // Artists and labels may remain after the last case, since they were completed before masters
    // failed. What must not remain is a side file.
    std::vector<std::string> left = FolderNames(dumps());
    EXPECT_TRUE(std::none_of(left.begin(), left.end(),
                             [](const std::string& n) { return n.ends_with(".part"); }));
  }
}

}  // namespace
}  // namespace orvane::discogsds
