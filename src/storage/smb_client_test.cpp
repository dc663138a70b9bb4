// The SMB provider over libsmbclient against a real smbd on loopback.
// Skipped only when smbd is not installed.
#include "storage/smb_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "storage/fs_errors.h"
#include "storage/smb_provider.h"
#include "storage/testutil/smbd_server.h"
#include "testsupport/wait_until.h"

namespace orvane::storage {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace smb_client {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::SmbdServer;

// The folder and file names are stored decomposed, with the accent as a combining character after
// the letter. kNFCPath spells the same two names with composed letters, so its bytes differ from
// the ones on disk.
const std::string kNFDFolder = "Cafe\u0301";
const std::string kNFDFile = "E\u0301te\u0301.flac";
const std::string kNFCPath = "Caf\u00e9/\u00c9t\u00e9.flac";

// Builds n bytes from (i * 7 + seed) % 251. With seed 1 the first bytes are 1, 8 and 15. The
// sequence repeats only after 251 bytes, so a read that starts a few bytes off does not compare
// equal.
std::string pattern(std::size_t n, int seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + seed) % 251);
  return out;
}

void writeFile(const fs::path& p, const std::string& content) {
  // The parent folders must exist before the stream opens. The stream is a temporary, so it is
  // flushed and closed before the function returns.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Reads from the current position up to the first read of zero bytes. A read error is recorded as
// a test failure without stopping the test, and the bytes read so far are returned, so the
// caller's comparison still runs.
std::string readAll(core::ReadSeekCloser& r) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) {
      ADD_FAILURE() << n.error().message();
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// One smbd and one seeded share serve the whole suite, while each test builds its own provider.
// The tests only read the share, so their order does not matter.
class SMBServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SmbdServer::Available()) return;
    auto server = SmbdServer::Start();
    if (!server) {
      // A failure here is kept as text instead of being reported. SetUp then fails each test with
      // it.
      startError_ = new std::string(server.error().message());
      return;
    }
    server_ = server->release();
    fs::path share = server_->sharePath();
    writeFile(share / "hello.txt", "hello world\n");
    writeFile(share / "bin" / "data.bin", pattern(4096, 1));
    writeFile(share / kNFDFolder / kNFDFile, "nfd");
    // Eight files of 70000 to 77000 bytes, each with its own seed, so that neither length nor
    // content of one file can pass for another.
    for (int i = 0; i < 8; ++i) {
      writeFile(share / "many" / fmt::format("f{}.bin", i), pattern(70000 + i * 1000, i));
    }
    fs::create_directories(share / "Music" / "Album");
    // The guest share has its own folder on disk, apart from the share that needs a user.
    writeFile(fs::path(server_->guestPath()) / "open.txt", "guest");
  }

  static void TearDownTestSuite() {
    delete server_;
    // The pointers go back to null so that a repeated run of the suite starts from the same state.
    server_ = nullptr;
    delete startError_;
    startError_ = nullptr;
  }

  void SetUp() override {
    if (!SmbdServer::Available()) GTEST_SKIP() << "smbd is not installed; SMB tests skipped";
    // The message is evaluated only when the assertion fails, which is when startError_ is not
    // null, so the dereference never meets a null pointer.
    ASSERT_EQ(startError_, nullptr) << *startError_;
    ASSERT_NE(server_, nullptr);
  }

  // Builds a provider with two credentials: the user's share with the given password, and the
  // guest share with neither user nor password. A test passes another password to make the login
  // fail.
  std::unique_ptr<SMBProvider> makeProvider(std::string password = SmbdServer::kPassword) {
    SMBProviderOptions opts;
    std::string host = server_->hostPort();
    opts.shares = [host, password] {
      return std::vector<core::SMBShare>{
          {host, SmbdServer::kShare, SmbdServer::kUser, password, ""},
          {host, SmbdServer::kGuestShare, "", "", ""},
      };
    };
    // Counts each wait before a retry and then really sleeps. The callback holds the fixture's
    // pointer, so the provider must not outlive the test.
    opts.retryWait = [this](const base::Context& ctx, base::Duration d) {
      ++retryWaits_;
      return base::SleepContext(ctx, d);
    };
    return std::make_unique<SMBProvider>(std::move(opts));
  }

  // An empty rel gives the share root without a trailing slash.
  std::string uri(const std::string& rel = "") const {
    std::string base = server_->uri(SmbdServer::kShare);
    return rel.empty() ? base : base + "/" + rel;
  }

  static SmbdServer* server_;
  static std::string* startError_;
  // Each test gets a new fixture object, so the count starts at zero. It is atomic because the
  // callback may run on a reader thread.
  std::atomic<int> retryWaits_{0};
};

SmbdServer* SMBServerTest::server_ = nullptr;
std::string* SMBServerTest::startError_ = nullptr;

TEST_F(SMBServerTest, ListsAndStats) {
  auto provider = makeProvider();
  auto list = provider->List(bg(), uri());
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  // The expected order is by bytes, with capitals before small letters. The positions used below
  // depend on it: 1 is Music and 3 is hello.txt.
  EXPECT_THAT(names, ::testing::ElementsAre(kNFDFolder, "Music", "bin", "hello.txt", "many"));
  EXPECT_TRUE(list->at(1).isDir);
  EXPECT_FALSE(list->at(3).isDir);
  // "hello world" and its newline make 12 bytes.
  EXPECT_EQ(list->at(3).size, 12);

  auto st = provider->Stat(bg(), uri("hello.txt"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, 12);
  EXPECT_FALSE(st->isDir);
  EXPECT_TRUE(st->readonly);
  struct stat local {};
  ASSERT_EQ(::stat((fs::path(server_->sharePath()) / "hello.txt").c_str(), &local), 0);
  // The file's time is read from the server's own disk and compared in whole seconds.
  EXPECT_EQ(st->modTime.Unix(), local.st_mtim.tv_sec);

  auto dir = provider->Stat(bg(), uri("Music/Album"));
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(dir->isDir);
  // An empty folder must list successfully with no entries, not fail.
  auto empty = provider->List(bg(), uri("Music/Album"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SMBServerTest, OpensAndReadsRanges) {
  auto provider = makeProvider();
  const std::string want = pattern(4096, 1);
  auto f = provider->Open(bg(), uri("bin/data.bin"));
  ASSERT_TRUE(f) << f.error().message();
  core::ReadSeekCloser& r = **f;

  auto pos = r.Seek(1000, core::SeekOrigin::kStart);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, 1000);
  char buf[64];
  auto n = r.Read(buf, 16);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), want.substr(1000, 16));

  // The first read went from 1000 to 1016, so 5 more bytes lead to 1021. This shows that a read
  // moves the position that a relative seek starts from.
  pos = r.Seek(5, core::SeekOrigin::kCurrent);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, 1021);
  n = r.Read(buf, 8);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), want.substr(1021, 8));

  pos = r.Seek(-10, core::SeekOrigin::kEnd);
  ASSERT_TRUE(pos);
  // The file has 4096 bytes, and 10 before its end is 4086.
  EXPECT_EQ(*pos, 4086);
  EXPECT_EQ(readAll(r), want.substr(4086));
  n = r.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // end of file

  // A stream that has reached its end can be rewound and read again in full.
  ASSERT_TRUE(r.Seek(0, core::SeekOrigin::kStart));
  EXPECT_EQ(readAll(r), want);
  EXPECT_FALSE(r.Close());
  // Only the first Close succeeds. The second reports kErrClosed.
  EXPECT_TRUE(base::Is(r.Close(), kErrClosed));
}

TEST_F(SMBServerTest, NFDNamesAreReachedByTheirNFCNames) {
  auto provider = makeProvider();
  // Both the folder and the file are asked for in composed form, so the lookup has to match at two
  // levels of the path.
  auto st = provider->Stat(bg(), uri(kNFCPath));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, 3);
  auto f = provider->Open(bg(), uri(kNFCPath));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(readAll(**f), "nfd");
  EXPECT_FALSE((*f)->Close());
  auto list = provider->List(bg(), uri("Caf\u00e9"));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  // The listing gives back the name as it is stored, decomposed, even though the folder was asked
  // for in composed form.
  EXPECT_EQ(list->at(0).name, kNFDFile);
}

TEST_F(SMBServerTest, MissingPathsFailAtOnceAsNotFound) {
  auto provider = makeProvider();
  auto st = provider->Stat(bg(), uri("no/such/file.flac"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrNotExist)) << st.error().message();
  auto f = provider->Open(bg(), uri("nothing.flac"));
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), kErrNotExist)) << f.error().message();
  auto share = provider->List(bg(), server_->uri("nosuchshare"));
  ASSERT_FALSE(share);  // no credential for it
  EXPECT_TRUE(base::Is(share.error(), kErrNoSMBCredentials));
  // None of the three failures above may have gone through a retry wait.
  EXPECT_EQ(retryWaits_, 0);
}

TEST_F(SMBServerTest, WrongPasswordIsAccessDeniedWithoutRetries) {
  auto provider = makeProvider("definitely-wrong");
  auto list = provider->List(bg(), uri());
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), kErrPermission)) << list.error().message();
  EXPECT_FALSE(IsRetryableSMBError(list.error()));
  // The message must tell which server refused the login, but must not contain the password.
  EXPECT_THAT(list.error().message(), HasSubstr(server_->hostPort()));
  EXPECT_THAT(list.error().message(), Not(HasSubstr("definitely-wrong")));
  EXPECT_EQ(retryWaits_, 0);
}

TEST_F(SMBServerTest, GuestShareNeedsNoUser) {
  auto provider = makeProvider();
  auto list = provider->List(bg(), server_->uri(SmbdServer::kGuestShare));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  // The entry is a file, not a folder, and "guest" is 5 bytes long.
  EXPECT_EQ(list->at(0), (core::DirEntry{"open.txt", false, 5}));
}

TEST_F(SMBServerTest, JoinsThatClimbAboveTheShareAreRefused) {
  auto provider = makeProvider();
  // Two steps up from Music/Album end exactly at the share root, which is still allowed. The
  // result is bin, with its single file.
  std::string inside = provider->Join(uri("Music/Album"), {"..", "..", "bin"});
  auto ok = provider->List(bg(), inside);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 1u);

  // Music lies one level deep, so the second step up leaves the share. Join itself returns only a
  // string, and the refusal comes when List or Open uses it.
  std::string above = provider->Join(uri("Music"), {"..", "..", "etc"});
  auto list = provider->List(bg(), above);
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), kErrSMBPathEscapes));
  auto f = provider->Open(bg(), provider->Join(uri(), {"..", "hello.txt"}));
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), kErrSMBPathEscapes));
}

TEST_F(SMBServerTest, ReadsStopWhenTheOpenContextEnds) {
  auto provider = makeProvider();
  auto ctx = base::WithCancel(base::Context::Background());
  auto f = provider->Open(ctx.ctx, uri("bin/data.bin"));
  ASSERT_TRUE(f) << f.error().message();
  char buf[16];
  ASSERT_TRUE((*f)->Read(buf, sizeof buf));
  // Read takes no context of its own, so the one given to Open also governs later reads. The read
  // before the cancel shows that the stream worked until then.
  ctx.cancel();
  auto n = (*f)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::kErrCanceled));
  // Closing still succeeds after the context has ended.
  EXPECT_FALSE((*f)->Close());
}

TEST_F(SMBServerTest, ConcurrentReadersShareThePool) {
  auto provider = makeProvider();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  constexpr int kRounds = 4;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each thread starts at another file and moves on by one per round: thread 6 reads files
        // 6, 7, 0 and 1. Every file is thus read four times in all.
        int i = (t + round) % 8;
        auto f = provider->Open(bg(), uri(fmt::format("many/f{}.bin", i)));
        // A failed open is not reported here. It leaves good below the 32 expected at the end.
        if (!f) continue;
        if (readAll(**f) == pattern(70000 + i * 1000, i)) ++good;
        (void)(*f)->Close();
        (void)provider->Stat(bg(), uri(fmt::format("many/f{}.bin", i)));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8 * kRounds);
}

TEST_F(SMBServerTest, ClientDialRefusesUnknownShare) {
  // Uses the client directly, without the provider's lookup of credentials, so the server itself
  // has to refuse the unknown share.
  auto client = NewLibSMBClient();
  SMBDialRequest req;
  req.host = "127.0.0.1";
  req.port = static_cast<uint16_t>(server_->port());
  req.share = "nosuchshare";
  req.user = SmbdServer::kUser;
  req.password = SmbdServer::kPassword;
  auto session = client->Dial(bg(), req);
  ASSERT_FALSE(session);
  EXPECT_TRUE(base::Is(session.error(), kErrNotExist)) << session.error().message();

  req.share = SmbdServer::kShare;
  session = client->Dial(bg(), req);
  ASSERT_TRUE(session) << session.error().message();
  auto file = (*session)->Open(bg(), "hello.txt");
  ASSERT_TRUE(file);
  char buf[5];
  // Reads 5 bytes at offset 6 of "hello world", which is the second word.
  auto n = (*file)->ReadAt(buf, sizeof buf, 6);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "world");
  auto st = (*file)->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 12);
  // Closing the session first leaves the file failing cleanly.
  (*session)->Close();
  EXPECT_FALSE((*file)->Read(buf, sizeof buf));
  // After its session is gone a read fails, but closing the file still reports no error.
  EXPECT_FALSE((*file)->Close());
}

TEST(SMBClientTest, DialToAClosedPortIsRefusedAndRetryable) {
  // A port bound but not listening: a dial to it is refused, and no other
  // process can take the port while the dial runs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, so the kernel picks a free one at bind. getsockname then reads back which
  // one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  SMBDialRequest req;
  req.host = "127.0.0.1";
  req.port = ntohs(addr.sin_port);
  req.share = "media";
  req.user = "u";
  req.password = "secret-pw";
  auto session = NewLibSMBClient()->Dial(bg(), req);
  ::close(fd);
  ASSERT_FALSE(session);
  // The original error number must still be found in the error that Dial returns.
  EXPECT_EQ(ErrnoOf(session.error()), ECONNREFUSED) << session.error().message();
  EXPECT_TRUE(IsRetryableSMBError(session.error()));
  EXPECT_THAT(session.error().message(), HasSubstr("127.0.0.1"));
  EXPECT_THAT(session.error().message(), Not(HasSubstr("secret-pw")));
}

// A server of its own, stopped while a walk lists its folders: the walk ends
// with an error instead of hanging.
TEST(SMBServerGoneTest, WalkEndsWithAnErrorWhenTheServerStops) {
  if (!SmbdServer::Available()) GTEST_SKIP() << "smbd is not installed; SMB tests skipped";
  auto started = SmbdServer::Start();
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<SmbdServer> server = std::move(*started);
  // Twenty folders d0 to d19 with one small file each, which the walker lists in turn.
  for (int i = 0; i < 20; ++i) {
    writeFile(fs::path(server->sharePath()) / fmt::format("d{}", i) / "x.flac", "x");
  }
  std::string host = server->hostPort();
  auto provider = NewSMB([host] {
    return std::vector<core::SMBShare>{
        {host, SmbdServer::kShare, SmbdServer::kUser, SmbdServer::kPassword, ""}};
  });
  std::string root = server->uri(SmbdServer::kShare);

  // This stream is opened while the server still runs, so that its behaviour after the stop can be
  // tested at the end.
  auto f = provider->Open(bg(), root + "/d0/x.flac");
  ASSERT_TRUE(f) << f.error().message();

  std::atomic<int> listed{0};
  std::atomic<bool> walkEnded{false};
  base::Error walkErr;
  std::thread walker([&] {
    // The walk goes round the twenty folders until a listing fails. The large bound makes the
    // thread end even if no error ever comes.
    for (int i = 0; i < 1000000; ++i) {
      auto list = provider->List(bg(), fmt::format("{}/d{}", root, i % 20));
      if (!list) {
        walkErr = list.error();
        break;
      }
      ++listed;
    }
    // Set after walkErr is written, so a thread that sees walkEnded as true may read walkErr.
    walkEnded = true;
  });
  // The deadline only guards a hang.
  testsupport::WaitUntil([&] { return listed >= 3 || walkEnded; }, std::chrono::seconds(120));
  // This must not be an assertion that returns: the walker would still be joinable, and destroying
  // a joinable thread ends the process.
  EXPECT_GE(listed.load(), 3) << "the walk did not list three folders before the stop: "
                              << (walkEnded ? walkErr.message() : std::string());
  server->Stop();
  // walkErr may be read freely only after the join.
  walker.join();
  ASSERT_TRUE(walkErr);
  EXPECT_TRUE(IsRetryableSMBError(walkErr)) << walkErr.message();

  // The open stream fails as well.
  char buf[4];
  EXPECT_FALSE((*f)->Read(buf, sizeof buf));
  (void)(*f)->Close();
  // A new request on the same provider must fail too, and not answer from an earlier listing.
  auto again = provider->Stat(bg(), root + "/d1");
  EXPECT_FALSE(again);
}

}  // namespace smb_client
}  // namespace
}  // namespace orvane::storage
