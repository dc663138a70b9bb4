/*
 * Exercises the dump folder functions against scratch folders, a local fake origin and the real xz
 * and tar programs. The fixtures build on each other: the base one skips when a program is
 * missing, the next adds an origin with a client, and the last adds packed versions and an old
 * dump folder. A download test seeds a folder, runs one download and then compares bytes, names
 * and request counts. A reading test packs an archive, sometimes damages it, and streams one
 * member through either program. Error texts are compared as whole messages or prefixes, so
 * rewording a message in the code breaks tests here.
 */
#include "mbds/dumps.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"
#include "dumpingest/tar.h"
#include "dumpingest/testing/index_testing.h"
#include "httpclient/testing/test_server.h"
#include "mbds/testing/fake_mb_dumps.h"
#include "proc/process.h"

namespace orvane::mbds {
namespace {

namespace fs = std::filesystem;
using dumpingest::testing::Fault;
using dumpingest::testing::ScratchDir;
using testing::FakeMBOrigin;
using testing::PackOptions;
using testing::SystemTools;
using testing::WriteArchive;
using testing::WriteArchiveAt;

using dumpingest::testing::FolderNames;
using dumpingest::testing::LogCapture;
using dumpingest::testing::ReadFile;
using dumpingest::testing::WriteFile;

// Looks at names directly inside dir and does not descend into subfolders. A file such as
// "VERSION.next" does not count, so tests that care about it compare the full listing.
bool hasPart(const std::string& dir) {
  auto all = FolderNames(dir);
  return std::any_of(all.begin(), all.end(),
                     [](const std::string& n) { return n.ends_with(".part"); });
}

// The indexes of texts in the order the log's lines hold them.
std::vector<size_t> logOrder(LogCapture& log, const std::vector<std::string>& texts) {
  // A text found in two lines appears twice in the result, and a text never logged is absent.
  // Comparing with {0, 1, 2, 3} therefore proves that each message was logged exactly once and in
  // that order.
  std::vector<size_t> out;
  for (const std::string& line : log.Lines()) {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (line.find(texts[i]) != std::string::npos) out.push_back(i);
    }
  }
  return out;
}

// n JSON lines, about 90 bytes each, all different.
std::vector<std::string> jsonLines(int n, std::string_view tag = "artist") {
  // The id is an int product, which limits n: the largest n used here is 100000, whose last id is
  // 99999 * 7919 = 791892081, still inside a 32-bit int. A count above roughly 271000 would
  // overflow.
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    lines.push_back("{\"id\":\"" + std::to_string(i * 7919) + "\",\"type\":\"" + std::string(tag) +
                    "\",\"name\":\"Name number " + std::to_string(i) + "\",\"sort\":\"x\"}");
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  // The last line gets its line feed too, since the result is compared byte for byte with the
  // content of a packed member.
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Runs a program to its end and answers its standard output.
std::string runOK(const std::string& program, std::vector<std::string> args) {
  // A failure is recorded without ending the test, because a helper that returns a string cannot
  // use the ASSERT macros. A program that could not be run gives "", while one that exited with an
  // error still gives whatever it printed, so callers go on with that text.
  proc::SpawnSpec spec;
  spec.path = program;
  spec.args = std::move(args);
  auto ran = proc::Run(base::Context::Background(), spec, {.stdoutBytes = 256 << 20});
  if (!ran) {
    ADD_FAILURE() << ran.error().message();
    return "";
  }
  if (ran->exit) ADD_FAILURE() << program << ": " << ran->exit.message() << ": " << ran->err;
  return ran->out;
}

// Rewrites the archive at path: decompressed, changed by edit, compressed
// again by xz with xzArgs.
void repack(const std::string& path, const std::function<void(std::string& tar)>& edit,
            std::vector<std::string> xzArgs = {"-T0", "-1"}) {
  // Needs the real xz whatever Tools the calling test reads with. The edit works on the plain tar
  // bytes, so the xz container written afterwards is sound and any damage lies in the tar alone.
  const Tools tools = SystemTools();
  std::string tar = runOK(tools.xz, {"-dc", path});
  edit(tar);
  ScratchDir dir;
  const std::string tarPath = dir.file("x.tar");
  WriteFile(tarPath, tar);
  // The options go before the file name, and -f lets xz overwrite an existing output. Without -c
  // or -k, xz replaces x.tar by x.tar.xz, which is why the copy below takes its source from that
  // name.
  xzArgs.push_back("-f");
  xzArgs.push_back(tarPath);
  runOK(tools.xz, xzArgs);
  // The archive at path already exists, and copy_file refuses an existing target unless told to
  // overwrite it.
  fs::copy_file(tarPath + ".xz", path, fs::copy_options::overwrite_existing);
}

// The number of blocks of an xz file.
int xzBlocks(const std::string& path) {
  // In its robot format xz prints tab-separated fields, and the line starting with "totals" gives
  // the stream count and then the block count. Without such a line the answer is -1, which fails a
  // caller's lower bound instead of passing unnoticed.
  const std::string out = runOK(SystemTools().xz, {"--robot", "--list", path});
  size_t at = out.find("\ntotals\t");
  if (at == std::string::npos) return -1;
  // The 8 skips the searched text itself: a line feed, the six letters of "totals" and a tab. From
  // "1\t25\t..." the next step drops "1\t", and the number up to the following tab, 25, is the
  // result.
  std::string_view rest = std::string_view(out).substr(at + 8);
  rest.remove_prefix(rest.find('\t') + 1);  // the streams
  return std::atoi(std::string(rest.substr(0, rest.find('\t'))).c_str());
}

// Content and error are independent: a read that fails midway keeps the bytes delivered before the
// failure, so a test has to check err before it relies on content.
struct Read {
  base::Error err;
  std::string content;
};

// The whole member as openTarEntry and Stream give it.
Read readMember(const Tools& tools, const std::string& path,
                const std::string& member = "mbdump/artist",
                const base::Context& ctx = base::Context::Background()) {
  // A failed start and a failed read land in the same err field. Tests that must tell them apart
  // call openTarEntry themselves.
  Read out;
  auto entry = openTarEntry(ctx, tools, path, member);
  if (!entry) {
    out.err = entry.error();
    return out;
  }
  // The bytes have to be copied here: on the tar path the view points into the buffer Stream reads
  // through, and the next read overwrites it.
  out.err = (*entry)->Stream([&](std::string_view bytes) {
    out.content.append(bytes);
    return base::Error();
  });
  return out;
}

// openTarEntry picks xz whenever its path is not empty, so blanking the xz path is what forces the
// tar branch. Blanking tar here shows that the xz branch does not depend on it.
Tools xzOnly() { return Tools{.xz = SystemTools().xz, .tar = ""}; }
Tools tarOnly() { return Tools{.xz = "", .tar = SystemTools().tar}; }

class DumpsTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running. Constructors of derived fixtures run
  // before SetUp, so they must not rely on either program being there.
  void SetUp() override {
    const Tools tools = SystemTools();
    if (tools.xz.empty() || tools.tar.empty()) GTEST_SKIP() << "needs xz and tar on PATH";
  }
  ScratchDir scratch_;
};

// --- The dump folder -----------------------------------------------------

TEST(LocalFiles, CompleteArchivesWithTheArtistOne) {
  // 62 + 2 = 64 bytes, the smallest size xzComplete accepts. Dropping the first byte leaves 63
  // bytes that still end in "YZ", so that case fails on length alone, while the "ZY" case has the
  // right length and fails on its ending.
  const std::string complete = std::string(62, 'x') + "YZ";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // file name to content
    std::vector<std::string> want;             // entities; empty: no set
  };
  // The wanted entities are listed in the key order of a std::map, where "release" comes before
  // "release-group" because it is a prefix of it. That differs from the order of kEntities, which
  // downloads follow.
  const std::vector<Case> cases = {
      {"all four",
       {{"artist.tar.xz", complete},
        {"label.tar.xz", complete},
        {"release-group.tar.xz", complete},
        {"release.tar.xz", complete}},
       {"artist", "label", "release", "release-group"}},
      {"no artist archive",
       {{"label.tar.xz", complete},
        {"release-group.tar.xz", complete},
        {"release.tar.xz", complete}},
       {}},
      {"a 63-byte artist archive", {{"artist.tar.xz", complete.substr(1)}}, {}},
      {"an artist archive ending otherwise",
       {{"artist.tar.xz", std::string(62, 'x') + "ZY"}, {"label.tar.xz", complete}},
       {}},
      {"the artist archive alone", {{"artist.tar.xz", complete}}, {"artist"}},
      {"an incomplete label archive is left out",
       {{"artist.tar.xz", complete},
        {"label.tar.xz", std::string(62, 'x') + "Y"},
        {"release.tar.xz", complete}},
       {"artist", "release"}},
      {"a part file never counts",
       {{"artist.tar.xz.part", complete}, {"release.tar.xz", complete}},
       {}},
      {"other names never count",
       {{"artist.tar.xz", complete}, {"artist-2.tar.xz", complete}, {"recording.tar.xz", complete}},
       {"artist"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const auto& [name, content] : c.files) WriteFile(dir.file(name), content);
    auto got = localFiles(dir.file(""));
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
      // A case without a set ends here, since got must not be dereferenced when it holds no value.
      continue;
    }
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> entities;
    for (const auto& [entity, path] : *got) {
      entities.push_back(entity);
      EXPECT_EQ(path, dir.file(archiveName(entity)));
    }
    EXPECT_EQ(entities, c.want);
  }
}

TEST(LocalFiles, NoFolderAndAFolderNamedLikeAnArchive) {
  ScratchDir dir;
  EXPECT_FALSE(localFiles(dir.file("missing")).has_value());
  fs::create_directory(dir.file("artist.tar.xz"));
  // Opening a folder read-only succeeds, so it is the regular-file check after fstat that refuses
  // it, not the open.
  EXPECT_FALSE(xzComplete(dir.file("artist.tar.xz")));
  EXPECT_FALSE(localFiles(dir.file("")).has_value());
}

TEST_F(DumpsTest, PackedArchiveIsCompleteAndACutOneIsNot) {
  ASSERT_FALSE(WriteArchive(scratch_.file(""), "artist", jsonLines(50)));
  EXPECT_TRUE(xzComplete(scratch_.file("artist.tar.xz")));
  const std::string bytes = ReadFile(scratch_.file("artist.tar.xz"));
  // One byte less is enough: an xz stream ends in "YZ", so the cut copy ends in some other byte
  // followed by "Y". Its size is still far above the minimum, which leaves the ending as the only
  // reason to refuse it.
  WriteFile(scratch_.file("cut.tar.xz"), bytes.substr(0, bytes.size() - 1));
  EXPECT_FALSE(xzComplete(scratch_.file("cut.tar.xz")));
}

TEST(DumpVersion, VersionFilesAndTheArchiveDate) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // besides artist.tar.xz
    std::string want;
    bool ownOlder = false;  // the archive's own version file predates it
  };
  // The cases follow the order of the lookup: the archive's own version file unless it is older
  // than the archive, then VERSION, then the date. An empty or blank VERSION is still an answer,
  // so it yields "" and does not fall through to the date.
  const std::vector<Case> cases = {
      {"VERSION trimmed", {{"VERSION", "20240501-001001  \n\n \t"}}, "20240501-001001"},
      {"VERSION with leading space", {{"VERSION", "\n  v7\n"}}, "v7"},
      {"an empty VERSION", {{"VERSION", ""}}, ""},
      {"a blank VERSION", {{"VERSION", " \n\n"}}, ""},
      {"the single download's file first",
       {{"VERSION", "v1\n"}, {"artist.tar.xz.version", "v2 \n"}},
       "v2"},
      // An archive put there after the single download that wrote it.
      {"the single download's file older than its archive",
       {{"VERSION", "v1\n"}, {"artist.tar.xz.version", "v2\n"}},
       "v1",
       true},
      {"another archive's file does not count",
       {{"VERSION", "v1\n"}, {"release-group.tar.xz.version", "v2\n"}},
       "v1"},
      {"no VERSION: the archive's UTC date", {}, "20210304-local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string archive = dir.file("artist.tar.xz");
    WriteFile(archive, "xz");
    // 2021-03-04T23:59:59Z.
    const struct timeval times[2] = {{1614902399, 0}, {1614902399, 0}};
    // The archive is dated back before the version files are written, so those get the current
    // time and count as newer. The chosen second is the last of its day in UTC: a conversion to
    // local time in a zone ahead of UTC would give 20210305 instead of 20210304.
    ASSERT_EQ(::utimes(archive.c_str(), times), 0);
    for (const auto& [name, content] : c.files) WriteFile(dir.file(name), content);
    if (c.ownOlder) {
      const struct timeval before[2] = {{1614902000, 0}, {1614902000, 0}};
      // 399 seconds before the archive's own time. The comparison accepts equal times, so the
      // version file has to be strictly older to be passed over in favour of VERSION.
      ASSERT_EQ(::utimes((archive + ".version").c_str(), before), 0);
    }
    EXPECT_EQ(dumpVersion(archive), c.want);
  }
}

TEST(DumpVersion, NothingToGoBy) {
  ScratchDir dir;
  // Neither a version file, a VERSION nor the archive exists, so each lookup fails in turn and the
  // final stat leaves "".
  EXPECT_EQ(dumpVersion(dir.file("artist.tar.xz")), "");
  // A VERSION that cannot be read is passed over.
  fs::create_directory(dir.file("VERSION"));
  // VERSION is a folder here, which readSmallFile refuses as not a regular file. The lookup then
  // reaches the archive's date, and time 0 gives the first day of the Unix era.
  WriteFile(dir.file("artist.tar.xz"), "xz");
  const struct timeval times[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimes(dir.file("artist.tar.xz").c_str(), times), 0);
  EXPECT_EQ(dumpVersion(dir.file("artist.tar.xz")), "19700101-local");
}

TEST(ValidVersion, Cases) {
  struct Case {
    std::string version;
    bool want;
  };
  // 64 and 65 characters sit on both sides of the length limit. "." and ".." consist of allowed
  // characters and are refused by the separate check for names made of dots alone. The last case
  // passes its length explicitly, because a plain literal would end at the zero byte and become
  // the valid version "a".
  const std::vector<Case> cases = {
      {"20240501-001001", true},
      {"v1.2_3-X", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"../x", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a b", false},
      {"a\n", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(validVersion(c.version), c.want);
  }
}

// --- The origin ------------------------------------------------------------

class OriginTest : public DumpsTest {
 protected:
  // Relies on the order of construction: scratch_ belongs to the base class and exists first, then
  // origin_ serves from it, then client_ is made from origin_. remote_ only borrows the raw
  // pointer, so client_ must stay alive as long as remote_ is used. Reordering the members would
  // break this.
  OriginTest() : origin_(scratch_.file("")), client_(origin_.Client()) {
    remote_ = Remote{.root = origin_.Root(), .client = client_.get()};
  }
  FakeMBOrigin origin_;
  std::shared_ptr<httpclient::Client> client_;
  Remote remote_;
};

TEST_F(OriginTest, LatestRemoteVersion) {
  struct Case {
    std::string name;
    std::string body;
    Fault fault;
    std::string want;     // the version, when err is empty
    std::string wantErr;  // the whole message
  };
  // In the 1024-byte case 1020 spaces leave room for four more bytes, so "abcdefghij" is cut to
  // "abcd" and trimming then removes the spaces. Trimming first would have given all ten letters.
  // The 2000-byte body is cut without an error too, and fails only because 1024 characters exceed
  // the version limit. An empty body is a success with an empty version.
  const std::vector<Case> cases = {
      {"a version and a line feed", "20240501-001001\n", {}, "20240501-001001", ""},
      {"surrounding white space", " \t v1.2 \r\n\n", {}, "v1.2", ""},
      {"an empty body", "", {}, "", ""},
      {"cut to 1024 bytes before trimming", std::string(1020, ' ') + "abcdefghij", {}, "abcd", ""},
      {"a long version cut", std::string(2000, 'a'), {}, "", "musicbrainz LATEST: invalid version"},
      {"a path", "../x\n", {}, "", "musicbrainz LATEST: invalid version"},
      {"65 characters", std::string(65, 'v'), {}, "", "musicbrainz LATEST: invalid version"},
      {"status 404", "v1", {.status = 404}, "", "musicbrainz LATEST: http 404"},
      {"status 500", "v1", {.status = 500}, "", "musicbrainz LATEST: http 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    origin_.SetLatest(c.body);
    // Set for each case, the empty fault included, since the origin is shared by the whole loop.
    origin_.faults().SetFault("LATEST", c.fault);
    auto got = latestRemoteVersion(base::Context::Background(), remote_);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
  // One request per case, so neither the error statuses nor the body limit led to a second try.
  EXPECT_EQ(origin_.Requests("LATEST"), static_cast<int>(cases.size()));
}

TEST_F(OriginTest, LatestCutInTransferIsTheTransfersError) {
  origin_.SetLatest("20240501-001001\n");
  // The first four bytes, "2024", would pass validVersion, so a cut body taken as complete would
  // silently give a wrong version. The transfer's error must win, and it is returned without the
  // "musicbrainz LATEST" prefix that the function puts on its own errors.
  origin_.faults().SetFault("LATEST", {.cutAfter = 4});
  auto got = latestRemoteVersion(base::Context::Background(), remote_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().find("musicbrainz LATEST"), std::string::npos)
      << got.error().message();
}

TEST(Requests, CarryTheUserAgentAndThePaths) {
  // Guards seen, which the server's handler fills while requests run and the checks at the end
  // read.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // target, User-Agent
  httpclient::testing::TestServer server([&](const httpclient::testing::ServerRequest& req) {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(req.target, req.Header("User-Agent"));
    }
    httpclient::testing::ServerResponse resp;
    // LATEST, else a body that ends like a whole xz stream.
    resp.body = req.target.ends_with("/LATEST") ? "v7\n" : std::string(62, 'x') + "YZ";
    return resp;
  });
  // A client of its own default User-Agent: the requests set theirs.
  httpclient::Client client;
  // The root has to end in "/", because kDumpPath starts without one and the two are simply
  // joined.
  const Remote remote{.root = server.URL("/"), .client = &client};
  ScratchDir dir;
  auto latest = latestRemoteVersion(base::Context::Background(), remote);
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, "v7");
  // Into a folder made with its parent.
  const std::string dumps = dir.file("data/musicbrainz");
  // An Error converts to true when something went wrong, so ASSERT_FALSE means success here. The
  // served body is just long enough, with the right ending, to pass the completeness check made
  // before the rename.
  ASSERT_FALSE(downloadReleaseGroup(base::Context::Background(), remote, dumps, "v7"));
  EXPECT_EQ(ReadFile(dumps + "/release-group.tar.xz"), std::string(62, 'x') + "YZ");
  struct stat st {};
  ASSERT_EQ(::stat(dumps.c_str(), &st), 0);
  // The process's mask can only be read by setting it, so it is set to 0 and put back at once.
  // mkdir clears the mask's bits from 0755, and the expected mode has to do the same to hold under
  // any mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  std::lock_guard lock(mu);
  const std::string ua(kUserAgent);
  // The whole list is compared, so an extra request, another order or a missing header would fail
  // as well.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"/pub/musicbrainz/data/json-dumps/LATEST", ua},
                      {"/pub/musicbrainz/data/json-dumps/v7/release-group.tar.xz", ua}}));
  EXPECT_EQ(downloadClientOptions().user_agent, ua);
  EXPECT_EQ(downloadClientOptions().timeout, std::chrono::hours(12));
  EXPECT_EQ(downloadClientOptions().max_redirects, 10);
}

// Packs the four archives of a version into served/<version>/ and serves
// them; each member's lines are tagged with the version.
class SetTest : public OriginTest {
 protected:
  // The ASSERT below returns only from this helper when it fails, and the calling test goes on.
  // The tag joins entity and version, such as "releasev2", so archives of different versions or
  // entities never hold the same lines.
  void serve(const std::string& version) {
    const std::string dir = scratch_.file("served-" + version);
    fs::create_directories(dir);
    for (std::string_view entity : kEntities) {
      ASSERT_FALSE(WriteArchive(dir, entity, jsonLines(20, std::string(entity) + version)));
      origin_.SetFile(version, entity, dir + "/" + archiveName(entity));
    }
  }
  std::string served(const std::string& version, std::string_view entity) {
    return ReadFile(scratch_.file("served-" + version) + "/" + archiveName(entity));
  }
  // A dump folder holding the four archives of v1 and VERSION.
  std::string oldFolder() {
    // The old archives are short plain texts and not xz files, which is enough because tests only
    // check whether those bytes survived or were replaced. The folder ends up with five names, the
    // four archives and VERSION, and a later test counts on that number.
    const std::string dir = scratch_.file("dumps");
    fs::create_directories(dir);
    for (std::string_view entity : kEntities) {
      WriteFile(dir + "/" + archiveName(entity), "old " + std::string(entity));
    }
    WriteFile(dir + "/VERSION", "v1\n");
    return dir;
  }
};

TEST_F(SetTest, DownloadSetReplacesTheFourAndWritesVersion) {
  serve("v2");
  const std::string dir = scratch_.file("dumps");
  fs::create_directories(dir);
  // Left by an earlier download cut short: longer than the new archive.
  WriteFile(dir + "/artist.tar.xz.part", std::string(1 << 20, 'g'));
  // Belongs to an earlier single download. If it outlived the set, dumpVersion could go on
  // answering "v1b" for the release-group archive.
  WriteFile(dir + "/release-group.tar.xz.version", "v1b\n");
  LogCapture log;
  auto got = downloadSet(base::Context::Background(), remote_, dir, "v2");
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> want;
  for (std::string_view entity : kEntities) {
    const std::string path = dir + "/" + archiveName(entity);
    EXPECT_EQ(got->at(std::string(entity)), path);
    // The byte comparison also shows that the old 1 MiB part was truncated: otherwise the end of
    // the new artist archive would be followed by leftover "g" bytes.
    EXPECT_EQ(ReadFile(path), served("v2", entity)) << entity;
    EXPECT_EQ(origin_.Requests("v2/" + archiveName(entity)), 1);
    want.push_back("mbds: downloading v2 " + std::string(entity) + "\u2026");
  }
  EXPECT_EQ(ReadFile(dir + "/VERSION"), "v2\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/VERSION").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  // The exact listing proves that no ".part", no "VERSION.next" and no single version file is
  // left. The names are in byte order, where "-" sorts before ".", so release-group precedes
  // release, unlike in the map's keys.
  EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{"VERSION", "artist.tar.xz", "label.tar.xz",
                                                        "release-group.tar.xz", "release.tar.xz"}));
  EXPECT_EQ(logOrder(log, want), (std::vector<size_t>{0, 1, 2, 3}));

  // The folder now reads as a set of v2 whose members stream.
  auto local = localFiles(dir);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->size(), 4u);
  for (std::string_view entity : kEntities) {
    EXPECT_EQ(dumpVersion(local->at(std::string(entity))), "v2");
  }
  // The "releasev2" tag in the expected lines ties the content to both the entity and the version,
  // so a mixed-up archive would be noticed.
  Read read = readMember(xzOnly(), local->at("release"), "mbdump/release");
  EXPECT_FALSE(read.err) << read.err.message();
  EXPECT_EQ(read.content, joined(jsonLines(20, "releasev2")));
}

TEST_F(SetTest, AFailedArchiveLeavesTheOldSet) {
  struct Case {
    std::string name;
    std::string entity;
    Fault fault;
    bool served = true;
    std::string body;     // non-empty: served instead of the archive
    std::string wantErr;  // the whole message; "" for only its prefix below
    std::string wantPrefix;
  };
  // Each case stops the download at a different point: first, second or last of the four archives.
  // A cut transfer has a message of the transfer's own, so only its entity prefix is checked. The
  // 100-byte body arrives with status 200 and is refused by xzComplete.
  const std::vector<Case> cases = {
      {"release answered 503", "release", {.status = 503}, true, "", "release: http 503", ""},
      {"artist missing", "artist", {}, false, "", "artist: http 404", ""},
      {"label cut in transfer", "label", {.cutAfter = 100}, true, "", "", "label: "},
      // Cut before the origin answered, with no length to tell.
      {"release not a whole archive",
       "release",
       {},
       true,
       std::string(100, 'x'),
       "release: incomplete archive",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index plus 2, so the cases use v2 to v5 and none clashes with the old v1. A new
    // version for each case also gives request paths that were not asked for before, which the
    // zero counts below depend on.
    const std::string version = "v" + std::to_string(&c - cases.data() + 2);
    serve(version);
    // The entity is pointed at a file that does not exist, which the origin answers with 404.
    if (!c.served) origin_.SetFile(version, c.entity, scratch_.file("nothing"));
    if (!c.body.empty()) {
      WriteFile(scratch_.file("body"), c.body);
      origin_.SetFile(version, c.entity, scratch_.file("body"));
    }
    origin_.faults().SetFault(version + "/" + archiveName(c.entity), c.fault);
    const std::string dir = oldFolder();
    // A leftover of the last entity, present even when an earlier one fails and release is never
    // requested. It must go all the same, because a failure removes the parts of all four
    // archives.
    WriteFile(dir + "/release.tar.xz.part", "from a killed run");
    WriteFile(dir + "/release-group.tar.xz.version", "v1b\n");
    auto got = downloadSet(base::Context::Background(), remote_, dir, version);
    ASSERT_FALSE(got);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(got.error().message(), c.wantErr);
    } else {
      EXPECT_TRUE(got.error().message().starts_with(c.wantPrefix)) << got.error().message();
    }
    EXPECT_FALSE(hasPart(dir));
    for (std::string_view entity : kEntities) {
      EXPECT_EQ(ReadFile(dir + "/" + archiveName(entity)), "old " + std::string(entity));
    }
    EXPECT_EQ(ReadFile(dir + "/VERSION"), "v1\n");
    // downloadSet removes the single version files only after every rename succeeded, so a failed
    // download must leave this one, which still describes the old release-group archive.
    EXPECT_EQ(ReadFile(dir + "/release-group.tar.xz.version"), "v1b\n");
    // Nothing after the failed archive was asked for.
    bool after = false;
    for (std::string_view entity : kEntities) {
      // The flag is raised after the check, so the failed entity itself is exempt and only those
      // behind it in kEntities must have a count of 0. With label failing, that means
      // release-group and release.
      if (after) {
        EXPECT_EQ(origin_.Requests(version + "/" + archiveName(entity)), 0) << entity;
      }
      after = after || entity == c.entity;
    }
    fs::remove_all(dir);
  }
}

TEST_F(SetTest, AnInvalidVersionIsNotAskedFor) {
  const std::string dir = oldFolder();
  for (std::string version : {"../x", "", "a/b"}) {
    SCOPED_TRACE(version);
    // The two checks look opposite but both expect a failure: downloadSet gives a Result, which is
    // false on failure, while downloadReleaseGroup gives an Error, which is true on one.
    EXPECT_FALSE(downloadSet(base::Context::Background(), remote_, dir, version));
    EXPECT_TRUE(downloadReleaseGroup(base::Context::Background(), remote_, dir, version));
  }
  EXPECT_EQ(ReadFile(dir + "/VERSION"), "v1\n");
  // The same five names as before the calls, so a refused version left no part or version file
  // behind.
  EXPECT_EQ(FolderNames(dir).size(), 5u);
}

TEST_F(SetTest, ReleaseGroupDownloadWritesItsOwnVersion) {
  serve("v3");
  const std::string dir = oldFolder();
  LogCapture log;
  ASSERT_FALSE(downloadReleaseGroup(base::Context::Background(), remote_, dir, "v3"));
  EXPECT_EQ(ReadFile(dir + "/release-group.tar.xz"), served("v3", "release-group"));
  EXPECT_EQ(ReadFile(dir + "/release-group.tar.xz.version"), "v3\n");
  EXPECT_EQ(ReadFile(dir + "/VERSION"), "v1\n");
  // The version file is written after the archive was renamed into place, so it is not older and
  // decides the answer. The release archive has no such file and falls back to VERSION, which is
  // how one folder can hold archives of two versions.
  EXPECT_EQ(dumpVersion(dir + "/release-group.tar.xz"), "v3");
  EXPECT_EQ(dumpVersion(dir + "/release.tar.xz"), "v1");
  EXPECT_EQ(logOrder(log, {"mbds: downloading v3 release-group for release-date upgrade\u2026"}),
            std::vector<size_t>{0});
  EXPECT_EQ(origin_.Requests("v3/release.tar.xz"), 0);
  EXPECT_FALSE(hasPart(dir));

  // A later set download takes over the version of every archive.
  serve("v4");
  // The ".version" file written for v3 would otherwise still sit beside the new archive, so the
  // set download removes it and VERSION speaks for all four again.
  ASSERT_TRUE(downloadSet(base::Context::Background(), remote_, dir, "v4"));
  EXPECT_FALSE(fs::exists(dir + "/release-group.tar.xz.version"));
  EXPECT_EQ(dumpVersion(dir + "/release-group.tar.xz"), "v4");
}

TEST_F(SetTest, ReleaseGroupDownloadFailure) {
  serve("v3");
  const std::string dir = oldFolder();
  origin_.faults().SetFault("v3/release-group.tar.xz", {.status = 503});
  base::Error err = downloadReleaseGroup(base::Context::Background(), remote_, dir, "v3");
  EXPECT_EQ(err.message(), "release-group: http 503");
  EXPECT_EQ(ReadFile(dir + "/release-group.tar.xz"), "old release-group");
  // The version file is written only after a successful rename; one left beside the old archive
  // would claim v3 for bytes that are not from it.
  EXPECT_FALSE(fs::exists(dir + "/release-group.tar.xz.version"));
  EXPECT_FALSE(hasPart(dir));
}

TEST_F(SetTest, DownloadFileOverAnEarlierPart) {
  serve("v2");
  const std::string target = scratch_.file("one.tar.xz");
  WriteFile(target + ".part", std::string(1 << 20, 'p'));
  ASSERT_FALSE(downloadFile(base::Context::Background(), *client_,
                            origin_.Root() + std::string(kDumpPath) + "v2/label.tar.xz", target));
  EXPECT_EQ(ReadFile(target), served("v2", "label"));
  EXPECT_FALSE(fs::exists(target + ".part"));
  // v9 was never given to the origin. downloadFile passes the error on as it is, so the message
  // has no entity prefix like those of the set and release-group downloads.
  base::Error err = downloadFile(base::Context::Background(), *client_,
                                 origin_.Root() + std::string(kDumpPath) + "v9/label.tar.xz",
                                 scratch_.file("two.tar.xz"));
  EXPECT_EQ(err.message(), "http 404");
  EXPECT_FALSE(fs::exists(scratch_.file("two.tar.xz")));
  EXPECT_FALSE(fs::exists(scratch_.file("two.tar.xz.part")));
}

// --- Reading a member ---------------------------------------------------

TEST_F(DumpsTest, XzAndTarReadTheSameMember) {
  const std::vector<std::string> lines = jsonLines(3000);
  struct Case {
    std::string name;
    PackOptions opts;
    bool tarToo = true;  // tar alone reads it as well
  };
  // The "./" case sets tarToo to false because tar, asked for "mbdump/artist", does not match
  // "./mbdump/artist", while the project's own tar reader accepts both forms.
  const std::vector<Case> cases = {
      {"default", {}},
      {"member alone", {.memberName = "", .extraMembers = false}},
      {"after a long name", {.memberName = "", .longName = true}},
      // tar matches names as they are stored.
      {"stored with ./", {.memberName = "", .dotSlash = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch_.file("artist.tar.xz");
    ASSERT_FALSE(WriteArchiveAt(path, "artist", lines, c.opts));
    Read viaXz = readMember(xzOnly(), path);
    EXPECT_FALSE(viaXz.err) << viaXz.err.message();
    EXPECT_EQ(viaXz.content, joined(lines));
    // With both, xz is taken.
    Read viaBoth = readMember(SystemTools(), path);
    // The "./" case gives this check its force: tar alone does not read that archive, so a correct
    // result shows that xz was chosen with both programs available.
    EXPECT_FALSE(viaBoth.err) << viaBoth.err.message();
    EXPECT_EQ(viaBoth.content, viaXz.content);
    if (!c.tarToo) continue;
    Read viaTar = readMember(tarOnly(), path);
    EXPECT_FALSE(viaTar.err) << viaTar.err.message();
    EXPECT_EQ(viaTar.content, viaXz.content);
  }
}

TEST_F(DumpsTest, SeveralXzBlocks) {
  const std::vector<std::string> lines = jsonLines(20000);
  const std::string path = scratch_.file("release.tar.xz");
  ASSERT_FALSE(WriteArchiveAt(path, "release", lines));
  // The tar stays unchanged and only the compression differs. The lines come to more than 1 MiB,
  // so blocks of 64 KiB of input give well over a dozen.
  repack(path, [](std::string&) {}, {"-T0", "-1", "--block-size=64KiB"});
  // Makes sure that the archive really has several blocks; otherwise the reads below would pass
  // without testing that.
  ASSERT_GT(xzBlocks(path), 3);
  for (const Tools& tools : {xzOnly(), tarOnly()}) {
    SCOPED_TRACE(tools.xz.empty() ? "tar" : "xz");
    Read read = readMember(tools, path, "mbdump/release");
    EXPECT_FALSE(read.err) << read.err.message();
    EXPECT_EQ(read.content, joined(lines));
  }
}

TEST_F(DumpsTest, MissingMember) {
  const std::string path = scratch_.file("label.tar.xz");
  ASSERT_FALSE(WriteArchiveAt(path, "label", jsonLines(10)));
  // xz itself succeeds here, and the project's tar reader finds at its end that the member never
  // came. The added text wraps the sentinel error, so callers can still recognise it with
  // base::Is.
  Read viaXz = readMember(xzOnly(), path, "mbdump/artist");
  EXPECT_EQ(viaXz.err.message(), path + ": no mbdump/artist entry");
  EXPECT_TRUE(base::Is(viaXz.err, dumpingest::kErrTarNoMember));
  EXPECT_EQ(viaXz.content, "");
  // Here tar does the searching, so the failure is its exit status with the first line of its
  // error output. No sentinel is available on this path, and callers cannot test for
  // kErrTarNoMember.
  Read viaTar = readMember(tarOnly(), path, "mbdump/artist");
  EXPECT_TRUE(viaTar.err.message().starts_with(path + ": tar: exit status 2: "))
      << viaTar.err.message();
  EXPECT_NE(viaTar.err.message().find("mbdump/artist"), std::string::npos);
}

TEST_F(DumpsTest, NoProgramToReadWith) {
  const std::string path = scratch_.file("artist.tar.xz");
  ASSERT_FALSE(WriteArchiveAt(path, "artist", jsonLines(10)));
  auto none = openTarEntry(base::Context::Background(), Tools{}, path, "mbdump/artist");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "mbds: need xz or an xz-capable tar on PATH to read " + path);
  // A path that is set but leads nowhere is not caught by the check for empty paths. Starting the
  // program fails, so the error comes from openTarEntry before there is an entry to stream.
  auto missing =
      openTarEntry(base::Context::Background(), Tools{.xz = scratch_.file("no-xz"), .tar = ""},
                   path, "mbdump/artist");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("fork/exec " + scratch_.file("no-xz")))
      << missing.error().message();
}

TEST_F(DumpsTest, BrokenArchives) {
  const std::vector<std::string> lines = jsonLines(4000);
  using Edit = std::function<void(const std::string& path)>;
  struct Case {
    std::string name;
    Edit edit;
    Tools tools;
    std::string wantPrefix;  // after "<archive>: "
  };
  // Flips one bit and keeps the length and the final "YZ", so xzComplete would still accept the
  // file. Only decompressing it reveals the damage.
  auto flipMiddle = [](const std::string& path) {
    std::string bytes = ReadFile(path);
    bytes[bytes.size() / 2] ^= 0x01;
    WriteFile(path, bytes);
  };
  // Removes the end of the xz stream, so the program itself reports the failure.
  auto cutXz = [](const std::string& path) { fs::resize_file(path, fs::file_size(path) - 100); };
  // The tar itself ends inside the member; the xz around it is sound.
  auto cutTar = [](const std::string& path) {
    // Half of the tar falls inside the large member. xz decompresses this archive without
    // complaint, so the error has to come from the tar reader noticing that the member is shorter
    // than its header says.
    repack(path, [](std::string& tar) { tar.resize(tar.size() / 2); });
  };
  // The member's header (after TIMESTAMP's header and one block of
  // content) no longer adds up.
  auto corruptHeader = [](const std::string& path) {
    // 1024 is 512 bytes of header plus one 512-byte content block. Byte 3 lies in the name field,
    // which opens a tar header, so the stored checksum no longer matches.
    repack(path, [](std::string& tar) { tar[1024 + 3] ^= 0x20; });
  };
  // For a flipped byte or a cut xz file the program's exit error is expected even if the tar
  // reader failed first, because Stream reports the exit ahead of the walk error. The two
  // tar-level cases run with xz only, since their messages come from the project's own reader.
  const std::vector<Case> cases = {
      {"a flipped byte, xz", flipMiddle, xzOnly(), "xz: exit status 1: "},
      {"a flipped byte, tar", flipMiddle, tarOnly(), "tar: exit status 2: "},
      {"a cut xz file, xz", cutXz, xzOnly(), "xz: exit status 1: "},
      {"a cut xz file, tar", cutXz, tarOnly(), "tar: exit status 2: "},
      {"a tar cut inside the member", cutTar, xzOnly(), "tar: archive cut inside mbdump/artist ("},
      {"a corrupt member header", corruptHeader, xzOnly(), "tar: corrupt header at byte 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch_.file("artist.tar.xz");
    ASSERT_FALSE(WriteArchiveAt(path, "artist", lines));
    c.edit(path);
    Read read = readMember(c.tools, path);
    ASSERT_TRUE(read.err);
    const std::string want = path + ": " + c.wantPrefix;
    EXPECT_TRUE(read.err.message().starts_with(want)) << read.err.message();
    // A program's failure carries its first line of error output.
    if (want.ends_with(": ")) {
      // Only prefixes for a program's failure end in ": "; those of the tar reader end inside a
      // message. Something after the prefix means that a line of error output was captured.
      EXPECT_GT(read.err.message().size(), want.size());
    }
  }
}

TEST_F(DumpsTest, EarlyStopsEndTheProgram) {
  // Far more than the pipe holds, so the program would wait on it forever
  // if it were not ended.
  const std::string path = scratch_.file("release.tar.xz");
  ASSERT_FALSE(WriteArchiveAt(path, "release", jsonLines(100000)));
  const base::Error full = base::Error::New("sink full");
  for (const Tools& tools : {xzOnly(), tarOnly()}) {
    SCOPED_TRACE(tools.xz.empty() ? "tar" : "xz");
    {
      auto entry = openTarEntry(base::Context::Background(), tools, path, "mbdump/release");
      ASSERT_TRUE(entry) << entry.error().message();
      int calls = 0;
      base::Error err = (*entry)->Stream([&](std::string_view) {
        ++calls;
        return full;
      });
      // The sink's error comes back unchanged, without the archive's name, and outranks the exit
      // status caused by the kill. A single call shows that no further chunk was delivered after
      // the refusal.
      EXPECT_EQ(err, full);
      EXPECT_EQ(calls, 1);
    }
    {
      base::CancelableContext cc = base::WithCancel(base::Context::Background());
      auto entry = openTarEntry(cc.ctx, tools, path, "mbdump/release");
      ASSERT_TRUE(entry) << entry.error().message();
      base::Error err = (*entry)->Stream([&](std::string_view) {
        // The sink itself reports success, so the loop goes round once more and stops at its
        // context check. The context's error is answered ahead of the killed program's exit
        // status.
        cc.cancel();
        return base::Error();
      });
      EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.message();
    }
    {
      // Never read: dropping the entry ends the program.
      auto entry = openTarEntry(base::Context::Background(), tools, path, "mbdump/release");
      // The scope ends without a Stream call, so the destructor must kill the program before
      // waiting for it. Waiting alone would hang, as nobody empties the output pipe.
      ASSERT_TRUE(entry) << entry.error().message();
    }
  }
}

}  // namespace
}  // namespace orvane::mbds
