/*
 * Exercises the mode registry with fake modes that carry little more than an id, a name and entity
 * types. The plain tests register, replace and remove modes and then compare Installed, which
 * keeps registration order, with IDs, which sorts. RolesTest fills a registry with two modes whose
 * entity types mix declared, invalid and missing roles, and queries it by role. Everything runs on
 * one thread, so locking is not tested here.
 */
#include "modes/registry.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::modes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A mode that only declares an id, a name and entity types.
class FakeMode : public core::ServerMode {
 public:
  // Name and types default to empty, so tests about order need to pass just an id.
  explicit FakeMode(std::string id, std::string name = "",
                    std::vector<core::EntityTypeDef> types = {})
      : id_(std::move(id)), name_(std::move(name)), types_(std::move(types)) {}

  std::vector<core::EntityTypeDef> EntityTypes() const override { return types_; }
  base::Result<std::vector<core::HomeCard>> HomeCards(const base::Context&,
                                                      const core::HomeContext&) override {
    return std::vector<core::HomeCard>{};
  }
  std::string ID() const override { return id_; }
  std::vector<core::LibraryTypeDef> LibraryTypes() const override { return {}; }
  std::string Name() const override { return name_; }
  std::vector<core::NavSection> Nav() const override { return {}; }
  bool Recognize(const core::File&) const override { return false; }
  std::vector<core::RelationshipTypeDef> RelationshipTypes() const override { return {}; }
  base::Error Scan(const base::Context&, const core::ScanContext&) override {
    return base::Error();
  }
  base::Result<std::vector<core::Collection>> SmartCollections(const base::Context&) override {
    return std::vector<core::Collection>{};
  }

 private:
  std::string id_;
  std::string name_;
  std::vector<core::EntityTypeDef> types_;
};

// Reads the ids off the modes Installed returns. IDs would not do here, because its sorting hides
// the registration order.
std::vector<std::string> installedIds(const Registry& r) {
  std::vector<std::string> ids;
  for (const auto& m : r.Installed()) ids.push_back(m->ID());
  return ids;
}

TEST(RegistryTest, BuiltInOrderAndSortedIds) {
  Registry r;
  // The ids are deliberately not in alphabetical order, so the two expectations below differ and
  // neither list can stand in for the other.
  for (const char* id : {"music", "movies", "tv", "games", "comics", "audiobooks", "podcasts"}) {
    r.Register(std::make_shared<FakeMode>(id));
  }
  EXPECT_THAT(installedIds(r),
              ElementsAre("music", "movies", "tv", "games", "comics", "audiobooks", "podcasts"));
  EXPECT_THAT(r.IDs(),
              ElementsAre("audiobooks", "comics", "games", "movies", "music", "podcasts", "tv"));
}

TEST(RegistryTest, EmptyRegistry) {
  Registry r;
  EXPECT_THAT(r.Installed(), IsEmpty());
  EXPECT_THAT(r.IDs(), IsEmpty());
  EXPECT_EQ(r.Get("music"), nullptr);
}

TEST(RegistryTest, ReplacingKeepsPosition) {
  Registry r;
  r.Register(std::make_shared<FakeMode>("music", "Old"));
  r.Register(std::make_shared<FakeMode>("tv"));
  // Same id as the first mode but another name, so the test can tell replacement from a
  // registration that was ignored.
  r.Register(std::make_shared<FakeMode>("music", "New"));
  EXPECT_THAT(installedIds(r), ElementsAre("music", "tv"));
  // ASSERT stops the test here on null, before the next line dereferences the pointer.
  ASSERT_NE(r.Get("music"), nullptr);
  EXPECT_EQ(r.Get("music")->Name(), "New");
}

TEST(RegistryTest, UnregisterKeepsOthersInOrder) {
  Registry r;
  for (const char* id : {"a", "b", "c"}) r.Register(std::make_shared<FakeMode>(id));

  // An id that was never registered must leave the list as it was.
  r.Unregister("zzz");
  EXPECT_THAT(installedIds(r), ElementsAre("a", "b", "c"));

  r.Unregister("b");
  EXPECT_THAT(installedIds(r), ElementsAre("a", "c"));
  EXPECT_EQ(r.Get("b"), nullptr);

  // Registered again, it goes to the end.
  r.Register(std::make_shared<FakeMode>("b"));
  EXPECT_THAT(installedIds(r), ElementsAre("a", "c", "b"));
}

TEST(RegistryTest, ReadersReturnTheirOwnLists) {
  Registry r;
  r.Register(std::make_shared<FakeMode>("music"));
  // Both lists are taken before the second registration and must still hold one entry after it.
  auto installed = r.Installed();
  auto ids = r.IDs();
  r.Register(std::make_shared<FakeMode>("tv"));
  EXPECT_EQ(installed.size(), 1u);
  EXPECT_EQ(ids.size(), 1u);
}

// SetUp runs before each test of the fixture, so each one starts from a fresh registry with the
// same two modes.
class RolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.Register(std::make_shared<FakeMode>(
        "music", "Music",
        std::vector<core::EntityTypeDef>{
            {.id = "music.artist", .name = "Artist"},                       // inferred: agent
            {.id = "music.album", .name = "Album"},                         // inferred: release
            {.id = "music.track", .name = "Track"},                         // inferred: asset
            {.id = "music.genre", .name = "Genre", .catalogRole = "Work"},  // invalid: concept
            {.id = "music.conductor", .name = "Conductor", .isPerson = true},
            {.id = "music.mix", .name = "Mix", .catalogRole = "container"},
        }));
    // music.genre appears in both modes to show that a shared id is reported once. In either mode
    // its role comes from inference, because the "Work" declared by music is not valid.
    r_.Register(std::make_shared<FakeMode>(
        "tv", "TV",
        std::vector<core::EntityTypeDef>{
            {.id = "tv.show", .name = "Show"},
            {.id = "tv.season", .name = "Season"},
            {.id = "music.genre", .name = "Genre"},  // shared with music
            {.id = "tv.network", .name = "Network", .catalogRole = "concept"},
        }));
  }
  Registry r_;
};

TEST_F(RolesTest, EntityTypesForCatalogRoles) {
  struct Case {
    std::string name;
    std::vector<core::CatalogRole> roles;
    std::vector<std::string> want;
  };
  // Roles are case-sensitive: "work" finds tv.show, while "Work" is dropped like any unknown role.
  // In the mixed request "bogus" is dropped and the two valid roles still count. The result is
  // ordered by id, not by requested role, so music.album precedes tv.show although "work" is named
  // first.
  const std::vector<Case> cases = {
      {"agent by kind and by person flag", {"agent"}, {"music.artist", "music.conductor"}},
      {"declared role wins over the kind", {"concept"}, {"music.genre", "tv.network"}},
      {"declared container and inferred season", {"container"}, {"music.mix", "tv.season"}},
      {"several roles, sorted", {"work", "release", "bogus"}, {"music.album", "tv.show"}},
      {"only invalid roles", {"unknown", "Work", ""}, {}},
      {"no roles", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r_.EntityTypesForCatalogRoles(c.roles), c.want);
  }
}

}  // namespace
}  // namespace orvane::modes
