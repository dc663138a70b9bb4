/*
 * Runs the profile calls of Household on a new catalogue and checks both what they return and the
 * row they leave. States that the calls do not produce, such as an empty stored verifier, a time
 * in another form or equal creation times, are written by plain SQL and then read back through the
 * calls. The catalogue starts with the default profile in it, so lists and counts include that
 * one. A base::Error tests true on failure, so EXPECT_FALSE on a call means that it succeeded.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "graph/household/household_test_fixture.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;

using ProfilesTest = HouseholdFixture;

TEST_F(ProfilesTest, FreshCatalogueHasTheDefaultProfile) {
  auto list = hh().ListProfiles(ctx());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const core::Profile& p = list->front();
  EXPECT_EQ(p.id, "default");
  EXPECT_EQ(p.userId, "owner");
  EXPECT_EQ(p.name, "Default");
  EXPECT_FALSE(p.hasPin);
  // A stored time that is not in the nine-digit form would read as zero, so this also checks the
  // form in which the default profile is written.
  EXPECT_FALSE(p.createdAt.IsZero());
}

TEST_F(ProfilesTest, ReopeningKeepsOneRenamedDefault) {
  exec("UPDATE profiles SET name='Family' WHERE id='default'");
  // Opening the store again must neither add a second default profile nor put the old name back.
  reopen();
  auto list = hh().ListProfiles(ctx());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().name, "Family");
}

TEST_F(ProfilesTest, ListOrderIsDefaultThenNamesByByte) {
  for (const char* name : {"Zoe", "anna", "Bob"}) {
    ASSERT_TRUE(hh().CreateProfileForUser(ctx(), "owner", name, ""));
  }
  auto list = hh().ListProfiles(ctx());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p.name);
  // By byte value B is 66, Z is 90 and a is 97, so "anna" comes last. "Default" leads by its id;
  // by name it would follow "Bob".
  EXPECT_EQ(names, (std::vector<std::string>{"Default", "Bob", "Zoe", "anna"}));
}

TEST_F(ProfilesTest, CreateAndReadBack) {
  auto withPin = hh().CreateProfileForUser(ctx(), "owner", "  Kids  ", "verifier");
  ASSERT_TRUE(withPin) << withPin.error().message();
  EXPECT_EQ(withPin->id.size(), 32u);
  EXPECT_EQ(withPin->name, "  Kids  ");  // names are taken as given
  EXPECT_TRUE(withPin->hasPin);
  auto got = hh().GetProfile(ctx(), withPin->id);
  ASSERT_TRUE(got && got->has_value());
  // The whole values are equal because creation returns the time parsed back from the stored text,
  // not the clock's own reading.
  EXPECT_EQ(**got, *withPin);
  // Nineteen characters of date and time, a point, nine digits and the Z make 30.
  EXPECT_EQ(one("SELECT length(created_at) FROM profiles WHERE id=?", {withPin->id}), "30");
  auto pin = hh().ProfilePinHash(ctx(), withPin->id);
  ASSERT_TRUE(pin);
  EXPECT_EQ(*pin, "verifier");

  auto noPin = hh().CreateProfileForUser(ctx(), "owner", "Guest", "");
  ASSERT_TRUE(noPin);
  EXPECT_FALSE(noPin->hasPin);
  // An empty verifier is stored as NULL, not as empty text.
  EXPECT_EQ(one("SELECT pin_hash IS NULL FROM profiles WHERE id=?", {noPin->id}), "1");
  // An empty stored verifier is no PIN either.
  exec("UPDATE profiles SET pin_hash='' WHERE id=?", {withPin->id});
  got = hh().GetProfile(ctx(), withPin->id);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_FALSE((*got)->hasPin);

  // An unknown profile and one without a PIN give the same answer, an empty string and no error,
  // so a caller cannot tell them apart by this call.
  for (const std::string& id : {std::string("missing"), noPin->id}) {
    auto none = hh().ProfilePinHash(ctx(), id);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, "");
  }
  auto missing = hh().GetProfile(ctx(), "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // A created time in another form reads as the zero time.
  exec("UPDATE profiles SET created_at='2025-01-31T08:00:00Z' WHERE id=?", {noPin->id});
  // The text written above is a valid time but has no fraction, which is enough for the strict
  // form to refuse it.
  got = hh().GetProfile(ctx(), noPin->id);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE((*got)->createdAt.IsZero());
}

TEST_F(ProfilesTest, CreateForUnknownUserFailsOnTheForeignKey) {
  auto res = hh().CreateProfileForUser(ctx(), "nobody", "X", "");
  ASSERT_FALSE(res);
  // 19 is SQLite's code for a violated constraint; the error of the insert reaches the caller with
  // its code intact.
  EXPECT_EQ(sql::ResultCode(res.error()), 19) << res.error().message();
  EXPECT_EQ(one("SELECT COUNT(*) FROM profiles"), "1");
}

TEST_F(ProfilesTest, ProfileForUserTakesTheEarliestThenSmallestID) {
  core::User ann = user("Ann");
  // Creating the user has already given it a profile, so the rows added below compete with that
  // one too.
  auto first = hh().ProfileForUser(ctx(), ann.id);
  ASSERT_TRUE(first && first->has_value());
  // '000' has the smallest id but a later time, so it loses on time. 'aaa' and 'bbb' share the
  // earliest time, and the id decides between them.
  exec(
      "INSERT INTO profiles(id,user_id,name,created_at) VALUES "
      "('bbb',?,'B','2024-01-01T00:00:00.000000000Z'),"
      "('aaa',?,'A','2024-01-01T00:00:00.000000000Z'),"
      "('000',?,'Z','2024-06-01T00:00:00.000000000Z')",
      {ann.id, ann.id, ann.id});
  auto p = hh().ProfileForUser(ctx(), ann.id);
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->id, "aaa");

  auto none = hh().ProfileForUser(ctx(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(ProfilesTest, DeleteProfile) {
  EXPECT_EQ(hh().DeleteProfile(ctx(), "default").message(),
            "the default profile cannot be deleted");
  // The padded id is not the protected one and matches no row either, so the call succeeds and
  // deletes nothing, as it does for "missing".
  EXPECT_FALSE(hh().DeleteProfile(ctx(), " default"));
  EXPECT_FALSE(hh().DeleteProfile(ctx(), "missing"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM profiles WHERE id='default'"), "1");

  auto kids = hh().CreateProfileForUser(ctx(), "owner", "Kids", "");
  ASSERT_TRUE(kids);
  entity("ep1", "tv.episode", "Pilot");
  // Both profiles get the same four kinds of row for the same entity, so the check below shows
  // that the cascade removes one profile's rows and spares the other's.
  for (const std::string& pid : {kids->id, std::string("default")}) {
    exec(
        "INSERT INTO playback_progress(id,entity_id,profile_id,position_sec,updated_at) "
        "VALUES(?,'ep1',?,12,'x')",
        {"pp-" + pid, pid});
    exec("INSERT INTO favorites(entity_id,profile_id,created_at) VALUES('ep1',?,'x')", {pid});
    exec("INSERT INTO watched_rollups(profile_id,entity_id,updated_at) VALUES(?,'ep1','x')", {pid});
    exec(
        "INSERT INTO play_events(id,entity_id,profile_id,event_type,created_at) "
        "VALUES(?,'ep1',?,'play','x')",
        {"pe-" + pid, pid});
  }
  ASSERT_FALSE(hh().DeleteProfile(ctx(), kids->id));
  for (const char* table : {"playback_progress", "favorites", "watched_rollups", "play_events"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(rows(std::string("SELECT profile_id FROM ") + table),
              (std::vector<std::string>{"default"}));
  }
}

TEST_F(ProfilesTest, SetProfilePinHashReplacesAndRemoves) {
  auto kids = hh().CreateProfileForUser(ctx(), "owner", "Kids", "old");
  ASSERT_TRUE(kids);
  ASSERT_FALSE(hh().SetProfilePinHash(ctx(), kids->id, "new"));
  auto pin = hh().ProfilePinHash(ctx(), kids->id);
  ASSERT_TRUE(pin);
  EXPECT_EQ(*pin, "new");

  ASSERT_FALSE(hh().SetProfilePinHash(ctx(), kids->id, ""));
  EXPECT_EQ(one("SELECT pin_hash IS NULL FROM profiles WHERE id=?", {kids->id}), "1");
  auto got = hh().GetProfile(ctx(), kids->id);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_FALSE((*got)->hasPin);

  // Unlike DeleteProfile, this call reports an id that matches no row, and the update does not
  // create one.
  EXPECT_TRUE(base::Is(hh().SetProfilePinHash(ctx(), "missing", "x"), sql::kErrNoRows));
  EXPECT_EQ(one("SELECT COUNT(*) FROM profiles WHERE id='missing'"), "0");
}

}  // namespace
}  // namespace orvane::graph
