// The SMB provider against a fake client: parsing and joining, credential
// choice, the pool (one dial per key, eight open slots, sessions taken out of
// service), the retry rules and name resolution.
#include "storage/smb_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "storage/fs_errors.h"

namespace orvane::storage {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace smb_provider {

using ::testing::ElementsAre;

// ---------------------------------------------------------------------------
// A fake SMB server: one tree of folders and files shared by every session.

struct FakeNode {
  bool isDir = false;
  std::string content;
};

// One tree serves every host and share, so a test that names two shares sees the same files in
// both. The mutex guards the tree and the recorded requests. The hooks are called outside it, so a
// hook may block without stopping other sessions, and tests set a hook while no call is running.
class FakeServer {
 public:
  FakeServer() { nodes_[""] = FakeNode{true, ""}; }

  void AddFile(const std::string& path, const std::string& content) {
    std::lock_guard lock(mu_);
    addParents(path);
    nodes_[path] = FakeNode{false, content};
  }
  void AddDir(const std::string& path) {
    std::lock_guard lock(mu_);
    addParents(path);
    nodes_[path] = FakeNode{true, ""};
  }

  // Returns an errno (0: none) to fail a call with: op is "readdir", "stat"
  // or "open".
  std::function<int(std::string_view op, std::string_view path)> fail;
  // Runs inside every dial; an error fails the dial.
  std::function<base::Error(const SMBDialRequest&)> onDial;
  // Runs inside every ReadDir (after fail).
  std::function<void()> onReadDir;

  // Both counters are atomic because sessions and clients raise them from the callers' threads
  // without taking the mutex.
  std::atomic<int> dials{0};
  std::atomic<int> sessionsClosed{0};

  // Returns a copy taken under the lock, so the test can inspect it while other dials are still
  // being recorded.
  std::vector<SMBDialRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  base::Result<std::vector<core::DirEntry>> readDir(std::string_view path) {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(std::string(path));
    // The lookup compares bytes, with no case folding and no normalisation. A path spelled
    // differently from the stored one therefore fails with ENOENT, which is what makes the
    // provider's own name resolution visible to the tests.
    if (it == nodes_.end()) return PathError("readdir", path, ENOENT);
    if (!it->second.isDir) return PathError("readdir", path, ENOTDIR);
    std::vector<core::DirEntry> out;
    std::string prefix = path.empty() ? "" : std::string(path) + "/";
    for (const auto& [p, node] : nodes_) {
      // Keeps direct children. For "Music" the prefix is "Music/": the node "Music" fails the
      // prefix test, "Music/a.flac" leaves "a.flac" and is listed, and "Music/A/x" leaves "A/x",
      // whose slash rules it out. The map is sorted, so the entries come out ordered by name.
      if (p.empty() || !p.starts_with(prefix)) continue;
      std::string rest = p.substr(prefix.size());
      if (rest.empty() || rest.find('/') != std::string::npos) continue;
      out.push_back(core::DirEntry{rest, node.isDir, static_cast<int64_t>(node.content.size())});
    }
    return out;
  }

  // Hands back a copy of the node, so the caller can use its content after the lock is gone.
  base::Result<FakeNode> node(std::string_view op, std::string_view path) {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(std::string(path));
    if (it == nodes_.end()) return PathError(op, path, ENOENT);
    return it->second;
  }

  void recordDial(const SMBDialRequest& req) {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }

 private:
  // Creates a folder for every prefix that ends before a slash: "Music/A/x.flac" gives "Music" and
  // then "Music/A". The last element is left to the caller. Call it with the mutex held, since it
  // writes the tree without locking.
  void addParents(const std::string& path) {
    std::size_t slash = 0;
    while ((slash = path.find('/', slash)) != std::string::npos) {
      nodes_[path.substr(0, slash)] = FakeNode{true, ""};
      // Steps past the slash just found; without this the search would find the same one for ever.
      ++slash;
    }
  }

  std::mutex mu_;
  std::map<std::string, FakeNode> nodes_;
  std::vector<SMBDialRequest> requests_;
};

// An open file with its own copy of the content. It shares the closed flag of its session instead
// of pointing at the session, so it can still tell that the session ended after the session object
// is gone.
class FakeFile final : public SMBFile {
 public:
  FakeFile(std::string content, std::shared_ptr<std::atomic<bool>> sessionClosed)
      : content_(std::move(content)), sessionClosed_(std::move(sessionClosed)) {}

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (base::Error err = usable("read")) return err;
    // Reads what is left, up to n bytes: with 5 bytes of content and the position at 3, a 64-byte
    // request returns 2 and the next one 0, which means end of file. The inner min keeps the
    // unsigned subtraction from wrapping.
    std::size_t got = std::min(n, content_.size() - std::min(content_.size(), pos_));
    std::copy_n(content_.data() + pos_, got, buf);
    pos_ += got;
    return got;
  }
  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    if (base::Error err = usable("seek")) return err;
    int64_t base = origin == core::SeekOrigin::kStart     ? 0
                   : origin == core::SeekOrigin::kCurrent ? static_cast<int64_t>(pos_)
                                                          : static_cast<int64_t>(content_.size());
    // A target before the start is refused and leaves the position as it was.
    if (base + offset < 0) return PathError("seek", "fake", EINVAL);
    pos_ = static_cast<std::size_t>(base + offset);
    return static_cast<int64_t>(pos_);
  }
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t offset) override {
    // Borrows the read position and puts it back afterwards, also when the read fails, so
    // sequential reads carry on where they were. The position is not locked, so one file must not
    // be used by two threads at once.
    std::size_t saved = pos_;
    pos_ = static_cast<std::size_t>(offset);
    auto r = Read(buf, n);
    pos_ = saved;
    return r;
  }
  base::Result<core::FileStat> Stat() override {
    return core::FileStat{static_cast<int64_t>(content_.size()), {}, false, false};
  }
  base::Error Close() override {
    // A repeated close reports kErrClosed instead of passing silently, which lets a test tell a
    // second close from the first.
    if (closed_) return PathError("close", "fake", kErrClosed);
    closed_ = true;
    return base::Error();
  }

 private:
  base::Error usable(std::string_view op) const {
    // The file's own close is checked before the session's, so a file closed by its user reports
    // kErrClosed even if its session has ended too.
    if (closed_) return PathError(op, "fake", kErrClosed);
    // A file whose session has ended cannot read any more.
    if (*sessionClosed_) return PathError(op, "fake", EBADF);
    return base::Error();
  }

  std::string content_;
  std::shared_ptr<std::atomic<bool>> sessionClosed_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

class FakeSession final : public SMBSession {
 public:
  FakeSession(FakeServer& server, int id) : server_(server), id_(id) {}

  base::Result<std::vector<core::DirEntry>> ReadDir(const base::Context& ctx,
                                                    std::string_view path) override {
    // The three operations check in the same order: the context first, then the closed flag and
    // the injected failure, and the tree last. An injected errno therefore wins over what the tree
    // would have answered.
    if (ctx.Done()) return ctx.Err();
    if (int err = failFor("readdir", path)) return PathError("readdir", path, err);
    // Runs before readDir takes the server's mutex. A hook that blocks here leaves the tree free,
    // so a second listing can enter the hook as well; the test of the metadata limit depends on
    // that.
    if (server_.onReadDir) server_.onReadDir();
    return server_.readDir(path);
  }
  base::Result<core::FileStat> Stat(const base::Context& ctx, std::string_view path) override {
    if (ctx.Done()) return ctx.Err();
    if (int err = failFor("stat", path)) return PathError("stat", path, err);
    auto node = server_.node("stat", path);
    if (!node) return node.error();
    // The last field, readonly, is false here, so a true value seen through the provider was set
    // by the provider.
    return core::FileStat{static_cast<int64_t>(node->content.size()), base::Time::FromUnix(1000),
                          node->isDir, false};
  }
  base::Result<std::unique_ptr<SMBFile>> Open(const base::Context& ctx,
                                              std::string_view path) override {
    if (ctx.Done()) return ctx.Err();
    if (int err = failFor("open", path)) return PathError("open", path, err);
    auto node = server_.node("open", path);
    if (!node) return node.error();
    if (node->isDir) return PathError("open", path, EISDIR);
    return std::unique_ptr<SMBFile>(std::make_unique<FakeFile>(node->content, closed_));
  }
  void Close() override {
    // The exchange lets the first close alone raise the counter, so sessionsClosed counts sessions
    // and not calls to Close.
    if (!closed_->exchange(true)) ++server_.sessionsClosed;
  }

  int id() const { return id_; }

 private:
  int failFor(std::string_view op, std::string_view path) {
    // A closed session answers EBADF whatever the hook says. The provider treats that errno as a
    // broken session, so handing out a closed session would show up as an extra dial.
    if (*closed_) return EBADF;
    return server_.fail ? server_.fail(op, path) : 0;
  }

  FakeServer& server_;
  int id_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

class FakeClient final : public SMBClient {
 public:
  explicit FakeClient(FakeServer& server) : server_(server) {}

  base::Result<std::unique_ptr<SMBSession>> Dial(const base::Context& ctx,
                                                 const SMBDialRequest& req) override {
    if (ctx.Done()) return ctx.Err();
    // Counted after the context check and before onDial: a dial that the hook fails is included,
    // while one made under an ended context is not. The request is recorded at the same point, so
    // failed dials can be inspected too.
    int id = ++server_.dials;
    server_.recordDial(req);
    if (server_.onDial) {
      if (base::Error err = server_.onDial(req)) return err;
    }
    return std::unique_ptr<SMBSession>(std::make_unique<FakeSession>(server_, id));
  }

 private:
  FakeServer& server_;
};

// A latch the test opens once.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    // Notifying after the lock is released spares the woken threads a wait for it. A thread that
    // calls Wait later returns at once, because the flag stays set.
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts events and lets a test wait until a number is reached.
class Counter {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    // The condition is "at least n", so events that came before the call count as well and the
    // test cannot miss one that was early.
    cv_.wait(lock, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

const base::Context& bg() {
  // An opened file reads under the context it was opened with, so that context must live as long
  // as the file. A static one outlives every file in these tests.
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

std::string readAll(core::ReadSeekCloser& r) {
  std::string out;
  char buf[64];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    // An error ends the loop just like end of file. A file that broke midway yields a shorter
    // string, and the comparison with the expected content then fails.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// An empty mount table: no shortcut is ever taken.
MountInfoReader noMounts() {
  return [] { return base::Result<std::string>(std::string()); };
}

// The server is a member of the fixture and providers are locals of the test body, so a provider,
// whose sessions refer to the server, is destroyed first. A hook that captures test locals needs
// those locals declared before the provider for the same reason.
class SMBProviderTest : public ::testing::Test {
 protected:
  std::unique_ptr<SMBProvider> makeProvider(int metadataLimit = 2) {
    SMBProviderOptions opts;
    // Read on the dialling thread without a lock. A test may change shares_ between calls, but not
    // while one is running.
    opts.shares = [this] { return shares_; };
    opts.client = std::make_shared<FakeClient>(server_);
    opts.metadataLimit = metadataLimit;
    // Records the delay and returns immediately, so the retry tests take no real time. The hook
    // retryWaitErr_ runs with mu_ held and must not call waits(), which takes the same mutex.
    opts.retryWait = [this](const base::Context& ctx, base::Duration d) {
      std::lock_guard lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return retryWaitErr_ ? retryWaitErr_(ctx) : base::Error();
    };
    // Without this the default reader would consult the mount table of the machine the tests run
    // on, and a real mount could answer in place of the fake server.
    opts.mountInfo = noMounts();
    opts.onDialWait = [this](std::string_view) { dialWaiters_.Add(); };
    return std::make_unique<SMBProvider>(std::move(opts));
  }

  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  FakeServer server_;
  std::vector<core::SMBShare> shares_{{"nas", "", "user", "secret-pw", "WG"}};
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
  std::function<base::Error(const base::Context&)> retryWaitErr_;
  Counter dialWaiters_;
};

// ---------------------------------------------------------------------------
// Parsing, joining, containment

TEST(ParseSMBTest, ParsesLocations) {
  struct Case {
    std::string uri;
    SMBLoc want;
  };
  // Cleaning happens after the share is split off, so "Music/../Films/x.mkv" becomes "Films/x.mkv"
  // while the share stays "Media". A missing port becomes 445, and only the host is lower-cased.
  const Case cases[] = {
      {"smb://NAS/Media/Music/../Films/x.mkv", {"nas:445", "Media", "Films/x.mkv"}},
      {"smb://nas/Media", {"nas:445", "Media", ""}},
      {"smb://nas/Media/", {"nas:445", "Media", ""}},
      {"smb://nas:4450/Media", {"nas:4450", "Media", ""}},
      {"smb://nas/Media/a/./b//c/", {"nas:445", "Media", "a/b/c"}},
      {"smb://nas/Media//x", {"nas:445", "Media", "x"}},
      {"smb://nas/Media/Music/..", {"nas:445", "Media", ""}},
      // Share and path keep case and are not percent-decoded.
      {"smb://nas/MeDia/A%20B/Été.flac", {"nas:445", "MeDia", "A%20B/Été.flac"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto loc = ParseSMB(c.uri);
    ASSERT_TRUE(loc) << loc.error().message();
    EXPECT_EQ(*loc, c.want);
  }
}

TEST(ParseSMBTest, RejectsMalformedURIs) {
  struct Case {
    std::string uri;
    const base::Error* want;
    std::string text;
  };
  const Case cases[] = {
      {"smb://nas/Media/../x", &kErrSMBPathEscapes, "smb path escapes share root"},
      {"smb://nas/Media/a/../../x", &kErrSMBPathEscapes, "smb path escapes share root"},
      {"smb://nas", &kErrSMBMissingShare, "smb uri missing share"},
      {"smb://nas/", &kErrSMBMissingShare, "smb uri missing share"},
      {"smb://nas//x", &kErrSMBMissingShare, "smb uri missing share"},
      {"smb:///Media", &kErrSMBMissingHost, "smb uri missing host"},
      {"SMB://nas/Media", &kErrNotSMBURI, "not an smb:// uri"},
      {"/srv/media", &kErrNotSMBURI, "not an smb:// uri"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto loc = ParseSMB(c.uri);
    ASSERT_FALSE(loc);
    EXPECT_TRUE(base::Is(loc.error(), *c.want));
    EXPECT_EQ(loc.error().message(), c.text);
  }
}

TEST(SMBJoinTest, JoinsAndCleans) {
  // An empty credential list is enough, because joining is pure text work and never dials.
  auto provider = NewSMB([] { return std::vector<core::SMBShare>{}; });
  struct Case {
    std::string base;
    std::vector<std::string> elems;
    std::string want;
  };
  // Empty elements vanish, and an element may hold several path parts, such as "A/B". A ".."
  // removes the part before it: "Music/A" with ".." and "Films" gives "Music/Films".
  const Case cases[] = {
      {"smb://NAS/Media", {"Music", "a.flac"}, "smb://nas:445/Media/Music/a.flac"},
      {"smb://nas/Media/Music", {"", "A/B", "c"}, "smb://nas:445/Media/Music/A/B/c"},
      {"smb://nas/Media/Music/A", {"..", "Films"}, "smb://nas:445/Media/Music/Films"},
      {"smb://nas/Media", {}, "smb://nas:445/Media"},
      {"smb://nas/Media/Music", {".."}, "smb://nas:445/Media"},
      // Climbing above the share gives a URI the provider refuses.
      {"smb://nas/Media/Music", {"..", "..", "x"}, "smb://nas:445/Media/../x"},
      {"not a uri", {"x"}, "not a uri"},
      {"smb://nas", {"x"}, "smb://nas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(provider->Join(c.base, c.elems), c.want);
  }
}

TEST_F(SMBProviderTest, JoinAboveShareRootIsRefusedWithoutNetwork) {
  auto provider = makeProvider();
  std::string escaped = provider->Join("smb://nas/Media/Music", {"..", "..", "etc", "passwd"});
  auto list = provider->List(bg(), escaped);
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), kErrSMBPathEscapes));
  auto st = provider->Stat(bg(), escaped);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrSMBPathEscapes));
  auto file = provider->Open(bg(), escaped);
  ASSERT_FALSE(file);
  EXPECT_TRUE(base::Is(file.error(), kErrSMBPathEscapes));
  EXPECT_EQ(server_.dials, 0);
}

TEST(SMBUnderTest, Containment) {
  struct Case {
    SMBLoc loc, root;
    bool want;
  };
  // The same visible name in two spellings: one code point for the accented letter (5 bytes in
  // all), or a plain "e" followed by a combining accent (6 bytes).
  const std::string nfc = "Caf\u00e9";
  const std::string nfd = "Cafe\u0301";
  // "Mus" is a textual prefix of "Music/A" but does not end at a slash, so it is no parent. The
  // share ignores letter case and the path does not, hence "MEDIA" matches "Media" while "music"
  // does not match "Music".
  const Case cases[] = {
      {{"nas:445", "Media", "Music/A"}, {"NAS:445", "media", "Music"}, true},
      {{"nas:445", "Media", "Music/A"}, {"nas:445", "Media", "Mus"}, false},
      {{"nas:445", "Media", "Music"}, {"nas:445", "Media", "Music"}, true},
      {{"nas:445", "Media", "anything/at/all"}, {"nas:445", "MEDIA", ""}, true},
      {{"nas:445", "Media", "Music/A"}, {"nas:445", "Media", "music"}, false},  // path case
      {{"nas:445", "Media", "Music"}, {"nas:445", "Films", ""}, false},
      {{"nas:445", "Media", "Music"}, {"other:445", "Media", ""}, false},
      {{"nas:445", nfd, nfd + "/x"}, {"nas:445", nfc, nfc}, true},  // NFC on both sides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loc.share + "/" + c.loc.path + " under " + c.root.share + "/" + c.root.path);
    EXPECT_EQ(SMBUnder(c.loc, c.root), c.want);
  }
}

TEST(IsRetryableSMBErrorTest, Classification) {
  auto ctx = base::WithCancel(base::Context::Background());
  ctx.cancel();
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  };
  // A time-out of the network (ETIMEDOUT) may be retried, while the caller's own deadline may not,
  // since no time is left to retry in. The wrapped cases show that the class is found through
  // added context, and an error without an errno is not retried.
  const Case cases[] = {
      {"none", base::Error(), false},
      {"canceled", ctx.ctx.Err(), false},
      {"wrapped deadline", base::wrap(base::kErrDeadlineExceeded, "list"), false},
      {"not found", PathError("stat", "x", ENOENT), false},
      {"not a directory", PathError("readdir", "x", ENOTDIR), false},
      {"access denied", PathError("readdir", "x", EACCES), false},
      {"permission", PathError("readdir", "x", EPERM), false},
      {"reset", PathError("readdir", "x", ECONNRESET), true},
      {"refused", PathError("dial", "x", ECONNREFUSED), true},
      {"broken pipe", PathError("readdir", "x", EPIPE), true},
      {"timeout", PathError("stat", "x", ETIMEDOUT), true},
      {"network name deleted (EINVAL)", PathError("readdir", "x", EINVAL), true},
      {"connection disconnected", PathError("readdir", "x", ECONNABORTED), true},
      {"invalid handle", PathError("readdir", "x", EBADF), true},
      {"io", base::wrap(PathError("readdir", "x", EIO), "list"), true},
      {"closed", PathError("read", "x", kErrClosed), true},
      {"exists", PathError("stat", "x", EEXIST), false},
      {"no credentials",
       base::wrapf(kErrNoSMBCredentials, "no SMB credentials configured for a:445/b"), false},
      {"component", base::wrapf(kErrSMBComponentNotFound, "SMB path component \"a\" not found"),
       false},
      {"plain", base::errorf("something else"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRetryableSMBError(c.err), c.want);
  }
}

TEST(SMBOpenSlotTest, HashOfNFCPathModuloEight) {
  // Modulo 8 keeps the low three bits: the basis ends in hex 5, so the empty path has slot 5, and
  // the hash of "a" ends in hex C, which gives slot 4.
  EXPECT_EQ(SMBOpenSlot(""), 2166136261u % 8);  // the FNV-1a offset basis
  EXPECT_EQ(SMBOpenSlot("a"), 0xE40C292Cu % 8);
  EXPECT_EQ(SMBOpenSlot("Music/Cafe\u0301.flac"), SMBOpenSlot("Music/Caf\u00e9.flac"));
  for (int i = 0; i < 64; ++i) EXPECT_LT(SMBOpenSlot("f" + std::to_string(i)), 8u);
}

// ---------------------------------------------------------------------------
// Credentials and dials

TEST_F(SMBProviderTest, ShareEntryWinsOverHostWideEntry) {
  // The host-wide entry comes first, so taking the first match would choose user "A" for both
  // shares. The second entry also differs from the URI in letter case and in its explicit port,
  // and must still match.
  shares_ = {{"nas", "", "A", "pa", ""}, {"NAS:445", "media", "B", "pb", "DOM"}};
  server_.AddDir("x");
  auto provider = makeProvider();
  ASSERT_TRUE(provider->List(bg(), "smb://nas/Media"));
  ASSERT_TRUE(provider->List(bg(), "smb://nas/Films"));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].user, "B");
  EXPECT_EQ(reqs[0].domain, "DOM");
  EXPECT_EQ(reqs[0].share, "Media");  // as written in the URI
  EXPECT_EQ(reqs[0].host, "nas");
  EXPECT_EQ(reqs[0].port, 445);
  EXPECT_EQ(reqs[0].timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(reqs[1].user, "A");
}

TEST_F(SMBProviderTest, MissingCredentialNamesHostAndShareOnly) {
  auto provider = makeProvider();
  auto list = provider->List(bg(), "smb://other:1445/Stuff/x");
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), kErrNoSMBCredentials));
  // The path element "x" of the request stays out of the message, which names the host with its
  // port and the share.
  EXPECT_EQ(list.error().message(), "no SMB credentials configured for other:1445/Stuff");
  EXPECT_EQ(server_.dials, 0);
  EXPECT_TRUE(waits().empty());  // not retryable
}

TEST_F(SMBProviderTest, CredentialSourceIsReadOnEveryDial) {
  auto provider = makeProvider();
  shares_.clear();
  // No session is pooled by the failed call, so the next one dials again and sees the new entry
  // without a new provider.
  EXPECT_FALSE(provider->List(bg(), "smb://nas/Media"));
  shares_ = {{"nas", "Media", "u", "p", ""}};
  EXPECT_TRUE(provider->List(bg(), "smb://nas/Media"));
}

// ---------------------------------------------------------------------------
// The pool

TEST_F(SMBProviderTest, ListAndStatShareOneSessionPerHostAndShare) {
  server_.AddFile("Music/a.flac", "aaaa");
  auto provider = makeProvider();
  ASSERT_TRUE(provider->List(bg(), "smb://nas/Media/Music"));
  // "NAS:445/MEDIA" and "nas/Media" must lead to the same pool key. A key that kept the letter
  // case would dial a second time here.
  ASSERT_TRUE(provider->Stat(bg(), "smb://NAS:445/MEDIA/Music/a.flac"));
  ASSERT_TRUE(provider->List(bg(), "smb://nas/media"));
  EXPECT_EQ(server_.dials, 1);
  ASSERT_TRUE(provider->List(bg(), "smb://nas/Films"));
  EXPECT_EQ(server_.dials, 2);
}

TEST_F(SMBProviderTest, OpensUseTheSlotSessionOfTheirPath) {
  server_.AddFile("a.flac", "A");
  server_.AddFile("b.flac", "B");
  auto provider = makeProvider();
  // Two paths in different slots and one more path in the first one's slot.
  std::string p1 = "a.flac", p2 = "b.flac";
  // With this hash "a.flac" falls in slot 4 and "b.flac" in slot 7. If the names were changed to
  // two that share a slot, the third dial expected below would not happen.
  ASSERT_NE(SMBOpenSlot(p1), SMBOpenSlot(p2));
  ASSERT_TRUE(provider->List(bg(), "smb://nas/Media"));
  EXPECT_EQ(server_.dials, 1);
  auto f1 = provider->Open(bg(), "smb://nas/Media/" + p1);
  ASSERT_TRUE(f1);
  EXPECT_EQ(server_.dials, 2);  // the open slot is not the listing session
  auto f1again = provider->Open(bg(), "smb://nas/Media/" + p1);
  ASSERT_TRUE(f1again);
  EXPECT_EQ(server_.dials, 2);
  auto f2 = provider->Open(bg(), "smb://nas/Media/" + p2);
  ASSERT_TRUE(f2);
  EXPECT_EQ(server_.dials, 3);
  EXPECT_EQ(readAll(**f1), "A");
  EXPECT_EQ(readAll(**f2), "B");
  // Close returns an error that tests true when set, so a false value means the close succeeded.
  for (auto* f : {&f1, &f1again, &f2}) EXPECT_FALSE((**f)->Close());
}

TEST_F(SMBProviderTest, ConcurrentCallersOfOneKeyShareOneDial) {
  server_.AddFile("a.flac", "content");
  Gate release;
  server_.onDial = [&](const SMBDialRequest&) {
    release.Wait();
    return base::Error();
  };
  auto provider = makeProvider();
  constexpr int kCallers = 5;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      auto f = provider->Open(bg(), "smb://nas/Media/a.flac");
      if (f && readAll(**f) == "content") ++ok;
      if (f) (void)(*f)->Close();
    });
  }
  // Four waiters out of five callers prove that all of them arrived during the one dial. If the
  // gate opened earlier, a late caller could simply find the finished session, and the test would
  // no longer exercise the sharing.
  dialWaiters_.WaitFor(kCallers - 1);  // everyone but the dialler waits on its dial
  release.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kCallers);
  EXPECT_EQ(server_.dials, 1);
}

TEST_F(SMBProviderTest, FailedDialReachesEveryWaiterAndIsNotCached) {
  server_.AddFile("a.flac", "content");
  Gate release;
  std::atomic<bool> failDials{true};
  server_.onDial = [&](const SMBDialRequest&) -> base::Error {
    if (!failDials) return base::Error();
    release.Wait();
    return PathError("dial", "//nas:445/Media", ECONNREFUSED);
  };
  auto provider = makeProvider();
  constexpr int kCallers = 4;
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      auto f = provider->Open(bg(), "smb://nas/Media/a.flac");
      if (!f && ErrnoOf(f.error()) == ECONNREFUSED) ++refused;
    });
  }
  dialWaiters_.WaitFor(kCallers - 1);
  release.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, kCallers);
  // One dial for four failures: the waiters receive the dialler's error instead of dialling in
  // turn, and opens are not retried.
  EXPECT_EQ(server_.dials, 1);

  failDials = false;
  auto f = provider->Open(bg(), "smb://nas/Media/a.flac");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(server_.dials, 2);
  EXPECT_FALSE((*f)->Close());
}

TEST_F(SMBProviderTest, WaiterWhoseContextEndsStopsWaiting) {
  Gate release;
  Counter dialStarted;
  server_.onDial = [&](const SMBDialRequest&) {
    dialStarted.Add();
    release.Wait();
    return base::Error();
  };
  auto provider = makeProvider();
  std::thread dialler([&] { (void)provider->List(bg(), "smb://nas/Media"); });
  // Starting the second caller before this point could make it the dialler. It would then sit in
  // the gate, which ignores its context, and the join after the cancel would never return.
  dialStarted.WaitFor(1);  // the dial in progress is the background caller's
  auto waiter = base::WithCancel(base::Context::Background());
  base::Error waiterErr;
  std::thread t([&] {
    auto r = provider->List(waiter.ctx, "smb://nas/Media");
    waiterErr = r ? base::Error() : r.error();
  });
  dialWaiters_.WaitFor(1);
  waiter.cancel();
  // The join comes before the gate opens, so the waiter must have returned while the dial was
  // still in progress.
  t.join();
  EXPECT_TRUE(base::Is(waiterErr, base::kErrCanceled));
  release.Open();
  dialler.join();
  EXPECT_EQ(server_.dials, 1);
}

TEST_F(SMBProviderTest, AtMostTwoMetadataOperationsRunAtOnce) {
  for (int i = 0; i < 6; ++i) server_.AddDir("d" + std::to_string(i));
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, maxRunning = 0, entered = 0;
  bool go = false;
  server_.onReadDir = [&] {
    std::unique_lock lock(mu);
    ++running;
    ++entered;
    maxRunning = std::max(maxRunning, running);
    cv.notify_all();
    // Waiting releases the local mutex, so a further listing can enter the hook and be counted
    // while the earlier ones are held here. Once go is set it stays set, and the remaining
    // listings pass straight through.
    cv.wait(lock, [&] { return go; });
    --running;
  };
  auto provider = makeProvider(/*metadataLimit=*/2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back(
        [&, i] { EXPECT_TRUE(provider->List(bg(), "smb://nas/Media/d" + std::to_string(i))); });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= 2; });
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(entered, 6);
  EXPECT_LE(maxRunning, 2);
}

// ---------------------------------------------------------------------------
// Retries

TEST_F(SMBProviderTest, BrokenSessionIsReplacedAndListRetried) {
  server_.AddFile("Music/a.flac", "a");
  std::atomic<int> failures{1};
  server_.fail = [&](std::string_view op, std::string_view) {
    // STATUS_NETWORK_NAME_DELETED arrives from libsmbclient as EINVAL.
    return op == "readdir" && failures-- > 0 ? EINVAL : 0;
  };
  auto provider = makeProvider();
  auto list = provider->List(bg(), "smb://nas/Media/Music");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_THAT(*list, ElementsAre(core::DirEntry{"a.flac", false, 1}));
  EXPECT_THAT(waits(), ElementsAre(std::chrono::milliseconds(100)));
  EXPECT_EQ(server_.dials, 2);           // a fresh session for the retry
  EXPECT_EQ(server_.sessionsClosed, 1);  // the broken one was closed
}

TEST_F(SMBProviderTest, RetryableFailureGivesUpAfterThreeAttempts) {
  std::atomic<int> attempts{0};
  server_.fail = [&](std::string_view op, std::string_view) {
    // Only stats are counted, so a listing made to resolve a name would not change the number.
    // Three attempts are the first one plus one for each of the two delays; no wait follows the
    // last.
    if (op == "stat") ++attempts;
    return ECONNRESET;
  };
  auto provider = makeProvider();
  auto st = provider->Stat(bg(), "smb://nas/Media/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), ECONNRESET);
  EXPECT_EQ(attempts, 3);
  EXPECT_THAT(waits(), ElementsAre(std::chrono::milliseconds(100), std::chrono::milliseconds(400)));
  EXPECT_EQ(server_.dials, 3);
}

TEST_F(SMBProviderTest, DenialsAndMissingPathsAreReturnedAtOnce) {
  server_.AddDir("Music");
  for (int errnum : {EACCES, ENOENT}) {
    SCOPED_TRACE(errnum);
    // The failure is tied to "Music", so the share root can still be listed afterwards to show
    // that the session works.
    server_.fail = [&](std::string_view op, std::string_view path) {
      return op == "readdir" && path == "Music" ? errnum : 0;
    };
    auto provider = makeProvider();
    // The server's counters run on through both rounds, and the first round's provider closes its
    // session when it goes out of scope. Each round therefore compares with its own starting
    // values.
    int dialsBefore = server_.dials;
    int closedBefore = server_.sessionsClosed;
    auto list = provider->List(bg(), "smb://nas/Media/Music");
    ASSERT_FALSE(list);
    EXPECT_EQ(ErrnoOf(list.error()), errnum);
    EXPECT_TRUE(waits().empty());
    // The session stays in service.
    EXPECT_TRUE(provider->List(bg(), "smb://nas/Media"));
    EXPECT_EQ(server_.dials, dialsBefore + 1);
    EXPECT_EQ(server_.sessionsClosed, closedBefore);
  }
}

TEST_F(SMBProviderTest, ContextEndingDuringRetryWaitEndsTheCall) {
  server_.fail = [](std::string_view, std::string_view) { return ETIMEDOUT; };
  auto ctx = base::WithCancel(base::Context::Background());
  retryWaitErr_ = [&](const base::Context& c) {
    // Ends the context in the middle of the wait. The caller must then see the cancellation, not
    // the ETIMEDOUT that led to the retry, and no second wait may be recorded.
    ctx.cancel();
    return c.Err();
  };
  auto provider = makeProvider();
  auto list = provider->List(ctx.ctx, "smb://nas/Media");
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), base::kErrCanceled));
  EXPECT_EQ(waits().size(), 1u);
}

TEST_F(SMBProviderTest, CancelledContextFailsBeforeAnyWork) {
  auto ctx = base::WithCancel(base::Context::Background());
  ctx.cancel();
  auto provider = makeProvider();
  EXPECT_TRUE(base::Is(provider->List(ctx.ctx, "smb://nas/Media").error(), base::kErrCanceled));
  EXPECT_TRUE(base::Is(provider->Stat(ctx.ctx, "smb://nas/Media").error(), base::kErrCanceled));
  EXPECT_TRUE(base::Is(provider->Open(ctx.ctx, "smb://nas/Media/a").error(), base::kErrCanceled));
  EXPECT_EQ(server_.dials, 0);
}

// ---------------------------------------------------------------------------
// Opens and their sessions

TEST_F(SMBProviderTest, FailedOpenRetiresTheSlotSessionAfterItsOpenFiles) {
  server_.AddFile("kept.flac", "still readable");
  // A missing name in the same open slot as the kept file.
  std::string missing;
  // Ends by i = 7 at the latest: the digits 0 to 7 differ in their low three bits, and the hash
  // carries such a difference through to the slot, so these eight names fall in eight different
  // slots.
  for (int i = 0; missing.empty(); ++i) {
    std::string candidate = "missing" + std::to_string(i) + ".flac";
    if (SMBOpenSlot(candidate) == SMBOpenSlot("kept.flac")) missing = candidate;
  }
  auto provider = makeProvider();
  auto kept = provider->Open(bg(), "smb://nas/Media/kept.flac");
  ASSERT_TRUE(kept);
  auto bad = provider->Open(bg(), "smb://nas/Media/" + missing);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), kErrNotExist));
  EXPECT_EQ(server_.sessionsClosed, 0);  // the kept file still uses it
  // The fake file checks its session's closed flag on every read, so this fails if the failed open
  // closed the session instead of only retiring it.
  EXPECT_EQ(readAll(**kept), "still readable");
  EXPECT_FALSE((*kept)->Close());
  EXPECT_EQ(server_.sessionsClosed, 1);  // the last close ended the session

  auto again = provider->Open(bg(), "smb://nas/Media/kept.flac");
  ASSERT_TRUE(again);
  EXPECT_EQ(server_.dials, 2);  // the slot dialled afresh
  EXPECT_FALSE((*again)->Close());
}

TEST_F(SMBProviderTest, SecondCloseDoesNotReleaseAgain) {
  server_.AddFile("a.flac", "a");
  std::string missing;
  for (int i = 0; missing.empty(); ++i) {
    std::string candidate = "m" + std::to_string(i);
    if (SMBOpenSlot(candidate) == SMBOpenSlot("a.flac")) missing = candidate;
  }
  auto provider = makeProvider();
  auto f = provider->Open(bg(), "smb://nas/Media/a.flac");
  ASSERT_TRUE(f);
  EXPECT_FALSE((*f)->Close());
  base::Error second = (*f)->Close();
  EXPECT_TRUE(base::Is(second, kErrClosed));
  // Were the session released twice, its count would not reach zero here
  // and the retired session would never close.
  auto g = provider->Open(bg(), "smb://nas/Media/a.flac");
  ASSERT_TRUE(g);
  // The failed open takes the session out of service while g still holds it, so the count of
  // closed sessions stays at 0 until g is closed.
  ASSERT_FALSE(provider->Open(bg(), "smb://nas/Media/" + missing));
  EXPECT_EQ(server_.sessionsClosed, 0);
  EXPECT_FALSE((*g)->Close());
  EXPECT_EQ(server_.sessionsClosed, 1);
}

TEST_F(SMBProviderTest, ClosedProviderRefusesNewWorkButOpenFilesFinish) {
  server_.AddFile("a.flac", "abc");
  auto provider = makeProvider();
  ASSERT_TRUE(provider->List(bg(), "smb://nas/Media"));
  auto f = provider->Open(bg(), "smb://nas/Media/a.flac");
  ASSERT_TRUE(f);
  // Two sessions exist here: the listing session with no user, which closes at once, and the slot
  // session held by the open file, which closes with that file.
  provider->Close();
  EXPECT_EQ(server_.sessionsClosed, 1);  // the idle listing session
  auto list = provider->List(bg(), "smb://nas/Media");
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), kErrSMBProviderClosed));
  EXPECT_EQ(list.error().message(), "SMB provider is closed");
  EXPECT_EQ(readAll(**f), "abc");
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(server_.sessionsClosed, 2);
}

TEST_F(SMBProviderTest, FileMayOutliveItsProvider) {
  server_.AddFile("a.flac", "abc");
  auto provider = makeProvider();
  auto f = provider->Open(bg(), "smb://nas/Media/a.flac");
  ASSERT_TRUE(f);
  // The destructor closes the provider, yet the file keeps its session alive. The final close of
  // that session reports to the server, which belongs to the fixture and is still there.
  provider.reset();
  EXPECT_EQ(readAll(**f), "abc");
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(server_.sessionsClosed, 1);
}

// ---------------------------------------------------------------------------
// Name resolution, stat facts

TEST_F(SMBProviderTest, NamesInAnotherNormalisationAreResolved) {
  const std::string nfdFolder = "Cafe\u0301 Album";
  const std::string nfdFile = "E\u0301te\u0301.flac";
  server_.AddFile(nfdFolder + "/" + nfdFile, "song");
  auto provider = makeProvider();
  const std::string nfcUri = "smb://nas/Media/Caf\u00e9 Album/\u00c9t\u00e9.flac";

  auto st = provider->Stat(bg(), nfcUri);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, 4);
  auto list = provider->List(bg(), "smb://nas/Media/Caf\u00e9 Album");
  ASSERT_TRUE(list) << list.error().message();
  // The entry keeps the share's own decomposed spelling; it is not rewritten to the form used in
  // the request.
  EXPECT_THAT(*list, ElementsAre(core::DirEntry{nfdFile, false, 4}));
  auto f = provider->Open(bg(), nfcUri);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(readAll(**f), "song");
  EXPECT_FALSE((*f)->Close());
}

TEST_F(SMBProviderTest, ResolutionNeverFoldsLetterCase) {
  server_.AddFile("Caf\u00e9.flac", "x");
  auto provider = makeProvider();
  // Normalising makes the accented letter equal, but "c" against "C" and "FLAC" against "flac"
  // still differ, so no entry matches.
  auto st = provider->Stat(bg(), "smb://nas/Media/cafe\u0301.FLAC");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrNotExist));  // the first error stands
  auto f = provider->Open(bg(), "smb://nas/Media/CAF\u00c9.flac");
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), kErrNotExist));
}

TEST_F(SMBProviderTest, StatIsAlwaysReadOnlyAndFSNeverOffersAView) {
  server_.AddFile("Music/a.flac", "12345");
  auto provider = makeProvider();
  auto st = provider->Stat(bg(), "smb://nas/Media/Music/a.flac");
  ASSERT_TRUE(st);
  // The fields are size, time, folder flag and readonly: 5 is the length of "12345", the time is
  // the fixed one from the fake session, and the final true comes from the provider, as the fake
  // reports false.
  EXPECT_EQ(*st, (core::FileStat{5, base::Time::FromUnix(1000), false, true}));
  auto dir = provider->Stat(bg(), "smb://nas/Media/Music");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->isDir);
  EXPECT_TRUE(dir->readonly);
  EXPECT_EQ(provider->FS("smb://nas/Media"), nullptr);
  EXPECT_EQ(provider->Scheme(), "smb");
}

}  // namespace smb_provider
}  // namespace
}  // namespace orvane::storage
