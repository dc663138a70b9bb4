/*
 * Checks scheme lookup through stub providers whose only state is the scheme they report. Each
 * test declares its stubs before the resolver that borrows them, so they outlive it, then compares
 * the returned pointer or the exact error text.
 */
#include "storage/resolver.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::storage {
namespace {

class SchemeOnly final : public core::StorageProvider {
 public:
  explicit SchemeOnly(std::string scheme) : scheme_(std::move(scheme)) {}
  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }
  std::string Join(std::string_view, const std::vector<std::string>&) const override { return ""; }
  base::Result<std::vector<core::DirEntry>> List(const base::Context&, std::string_view) override {
    return std::vector<core::DirEntry>{};
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context&,
                                                           std::string_view) override {
    return base::Error::New("unused");
  }
  std::string Scheme() const override { return scheme_; }
  base::Result<core::FileStat> Stat(const base::Context&, std::string_view) override {
    return core::FileStat{};
  }

 private:
  std::string scheme_;
};

TEST(ResolverTest, PicksProviderByExactScheme) {
  SchemeOnly local("file"), smb("smb");
  Resolver r = NewResolver({&local, &smb});
  // A drive path such as D:\Media\x.mkv has a colon but no "://", so it goes to the file provider
  // and not to a scheme named D.
  struct {
    std::string uri;
    core::StorageProvider* want;
  } cases[] = {
      {"D:\\Media\\x.mkv", &local}, {"/srv/x", &local},        {"file:///srv/x", &local},
      {"smb://nas/share", &smb},    {"relative/path", &local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto got = r.For(c.uri);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    auto viaGet = r.Get(c.uri);
    ASSERT_TRUE(viaGet);
    EXPECT_EQ(*viaGet, c.want);
  }
}

TEST(ResolverTest, UnknownSchemesFail) {
  SchemeOnly local("file"), smb("smb");
  Resolver r = NewResolver({&local, &smb});
  // Upper-case SMB misses the smb entry, an empty scheme fails as well, and a quote inside the
  // scheme comes back escaped in the message.
  const std::pair<std::string, std::string> cases[] = {
      {"SMB://nas/share", "no storage provider for scheme \"SMB\""},
      {"FILE:///x", "no storage provider for scheme \"FILE\""},
      {"://x", "no storage provider for scheme \"\""},
      {"we\"ird://x", "no storage provider for scheme \"we\\\"ird\""},
  };
  for (const auto& [uri, want] : cases) {
    SCOPED_TRACE(uri);
    auto got = r.For(uri);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(ResolverTest, LaterProviderReplacesEarlierOfSameScheme) {
  SchemeOnly first("file"), second("file");
  Resolver r = NewResolver({&first, &second});
  auto got = r.For("/x");
  ASSERT_TRUE(got);
  // Both stubs report "file", so only the pointer shows which one was kept.
  EXPECT_EQ(*got, &second);
  // A default-constructed resolver has an empty map, so even the "file" fallback finds nothing.
  EXPECT_FALSE(Resolver().For("/x"));
}

}  // namespace
}  // namespace orvane::storage
