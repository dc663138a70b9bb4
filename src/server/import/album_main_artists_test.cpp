// The album main-artist backfill against a fake MusicBrainz dataset and a
// fake catalogue that keeps albums the way the catalogue does (dates only
// where blank, nameless artists dropped, conflicting release groups
// refused), plus the catalogue-backed implementation end to end on a real
// store.
#include "server/import/album_main_artists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "graph/scan/group_commit.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using import::BackfillMusicAlbumMainArtists;
using import::backfillMusicAlbumMainArtistsOnce;
using import::cleanMusicIdentityID;
using import::kMusicMainArtistBackfillVersion;
using import::LocalReleaseGroupIdentityWrite;
using import::MusicAlbumArtistCredit;
using import::MusicAlbumMainArtistCandidate;
using import::MusicAlbumReleaseGroupClaim;
using import::MusicAlbumTrackHint;
using import::MusicMainArtist;
using import::MusicMainArtistBackfillOutcome;
using import::MusicMainArtistBackfillReport;
using import::MusicMainArtistBackfillRun;
using import::MusicMainArtistCatalog;
using import::StoreMusicMainArtistCatalog;
using import::unusableMainArtistCredit;
using maintenance::ArtistNameMatch;
using maintenance::MusicBrainzArtist;
using maintenance::MusicBrainzArtistCredit;
using maintenance::MusicBrainzLookup;
using maintenance::MusicBrainzReleaseGroup;
using maintenance::MusicBrainzTrackHint;

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- the dataset ---

struct KnownArtist {
  // ArtistNameMatchesMBID reports this as datasetName even when it was an alias that matched.
  std::string name{};
  std::vector<std::string> aliases{};
};

// Answers lookups from maps and lists that a test fills in directly. The methods ignore their
// context, so they give the same answers after a cancel; a test that expects a cancellation error
// therefore exercises the backfill's own handling of the context.
class FakeMusicBrainz final : public MusicBrainzLookup {
 public:
  bool ready = true;
  // The key is what lookups use, and the stored group carries its own mbid, which may be spelled
  // differently. A test can store a group "RG-M " under "rg-m" to see which of the two spellings
  // the backfill records.
  std::map<std::string, MusicBrainzReleaseGroup> groups;  // by MBID
  std::map<std::string, std::string> releases;            // release MBID -> group MBID
  // The matcher's answers by "credit|title".
  std::map<std::string, std::string> matches;
  std::vector<MusicBrainzArtist> artists;    // searched by folded name
  std::map<std::string, KnownArtist> known;  // by MBID
  // Filled on every matcher call, hit or miss, so a test can also prove that the matcher was not
  // asked.
  std::vector<std::string> matchCalls;       // "credit|title|year|tracks"

  bool Ready() override { return ready; }
  dumpingest::Status Status() override { return {}; }
  std::optional<MusicBrainzReleaseGroup> ReleaseGroupByMBID(const base::Context&,
                                                            std::string_view mbid) override {
    // Trims the identifier before the search, so this lookup cannot show whether the caller
    // cleaned it. ReleaseGroupByReleaseMBID below is stricter.
    auto it = groups.find(std::string(base::TrimSpace(mbid)));
    if (it == groups.end()) return std::nullopt;
    return it->second;
  }
  std::optional<MusicBrainzReleaseGroup> ReleaseGroupByReleaseMBID(
      const base::Context& ctx, std::string_view releaseMbid) override {
    // Searches with the identifier exactly as given. A release of " rel-2\t" is found under
    // "rel-2" only if the caller has cleaned it first, which is what the first fixture test relies
    // on.
    auto it = releases.find(std::string(releaseMbid));
    if (it == releases.end()) return std::nullopt;
    return ReleaseGroupByMBID(ctx, it->second);
  }
  std::optional<MusicBrainzReleaseGroup> MatchReleaseGroupWithTracks(
      const base::Context& ctx, std::string_view credit, std::string_view title, int64_t year,
      int64_t trackCount, const std::vector<MusicBrainzTrackHint>& tracks) override {
    // Flattens the track hints into one comparable string: disc 1 with tracks "One" and "Two"
    // becomes "1.1:One;1.2:Two;".
    std::string hints;
    for (const auto& t : tracks) hints += fmt::format("{}.{}:{};", t.disc, t.pos, t.title);
    matchCalls.push_back(fmt::format("{}|{}|{}|{}|{}", credit, title, year, trackCount, hints));
    // The key is compared byte for byte, so an entry has to spell credit and title just as the
    // backfill passes them on, including letter case.
    auto it = matches.find(fmt::format("{}|{}", credit, title));
    if (it == matches.end()) return std::nullopt;
    return ReleaseGroupByMBID(ctx, it->second);
  }
  std::optional<MusicBrainzArtist> ArtistByName(const base::Context&,
                                                std::string_view name) override {
    for (const auto& a : artists) {
      // Returns the first artist with this name and does not signal that there are others. Telling
      // one from several is the job of ArtistCandidateCount, so the "Echo" case depends on the
      // backfill consulting the count as well.
      if (base::EqualFold(a.name, name)) return a;
    }
    return std::nullopt;
  }
  int64_t ArtistCandidateCount(const base::Context&, std::string_view name,
                               int64_t limit) override {
    // A limit of zero or less becomes 2, which is just enough to tell a unique name from an
    // ambiguous one. The count below stops growing at the limit: three artists of one name with
    // limit 2 give 2.
    if (limit <= 0) limit = 2;
    int64_t n = 0;
    for (const auto& a : artists) {
      if (base::EqualFold(a.name, name) && n < limit) ++n;
    }
    return n;
  }
  ArtistNameMatch ArtistNameMatchesMBID(const base::Context&, std::string_view name,
                                        std::string_view mbid) override {
    auto it = known.find(std::string(base::TrimSpace(mbid)));
    // An MBID without an entry gives the default answer, which the backfill must treat as not
    // confirmed: the credit keeps its name but loses the identifier.
    if (it == known.end()) return {};
    ArtistNameMatch m{.matches = base::EqualFold(it->second.name, name),
                      .datasetName = it->second.name,
                      .known = true};
    // One matching alias is enough. For an artist named "Gamma" with the alias "G.", the credited
    // name "G." confirms the MBID although it differs from the main name.
    for (const auto& alias : it->second.aliases)
      m.matches = m.matches || base::EqualFold(alias, name);
    return m;
  }
  std::vector<MusicBrainzReleaseGroup> ArtistReleaseGroups(const base::Context&,
                                                           std::string_view) override {
    return {};
  }
};

// --- the catalogue ---

struct FakeAlbum {
  std::string title{};
  std::string credit{};
  int64_t year = 0;
  // Set directly by the test and not derived from tracks. Listings for main artists, candidates
  // and credits skip inactive albums, as does the identity setter; the release-date listing does
  // not look at it.
  bool active = true;  // has a track with a live file
  std::string releaseDate{};
  std::vector<MusicMainArtist> mainArtists{};
  // The agreed identity of its live claims and external identifiers.
  std::string releaseGroup{};
  std::string release{};
  // More than one distinct value, or a single one that differs from the matched group, makes the
  // identity setter refuse the match. Pass 1 does not see these; it gets releaseGroup and release.
  std::vector<std::string> embeddedGroups{};  // live "embedded_tag" claims
  std::string localGroup{};                   // the live "local_dataset" claim
  std::vector<MusicAlbumTrackHint> tracks{};
};

// Keeps its whole state in plain values, so a test can copy the catalogue, let a run change it and
// assign the copy back. The album map is ordered by ID, which fixes the order of every listing and
// thus of the matcher calls.
class FakeCatalog final : public MusicMainArtistCatalog {
 public:
  std::map<std::string, FakeAlbum> albums;
  // Empty until a run has been marked finished; this differs from holding another version only in
  // what a test can see, since both read as not complete.
  std::optional<std::string> marker;
  // Reading a name with operator[] inserts it with a count of 0. Checks that this map is empty
  // must therefore come before the first lookup by name or call to writes().
  std::map<std::string, int> calls;
  // An entry makes its operation fail on every call until the test removes it, not just once.
  std::map<std::string, base::Error> failures;  // by operation name

  // Counts calls and not changed albums, so a setter that ran and changed nothing still shows up
  // here. The marker counts as a write too.
  int writes() {
    return calls["SetMusicAlbumMainArtists"] + calls["SetMusicAlbumReleaseDates"] +
           calls["SetMusicAlbumLocalReleaseGroupIdentities"] +
           calls["MarkMusicMainArtistBackfillComplete"];
  }

  base::Result<bool> MusicMainArtistBackfillComplete(const base::Context&,
                                                     std::string_view version) override {
    // Each operation goes through enter() first, so an injected failure is answered before any
    // state is read or changed. A failing setter thus leaves the albums exactly as they were.
    if (auto e = enter("MusicMainArtistBackfillComplete")) return e;
    return marker && *marker == version;
  }
  base::Error MarkMusicMainArtistBackfillComplete(const base::Context&,
                                                  std::string_view version) override {
    if (auto e = enter("MarkMusicMainArtistBackfillComplete")) return e;
    marker = std::string(version);
    return {};
  }
  base::Result<std::vector<MusicAlbumReleaseGroupClaim>> MusicAlbumsMissingReleaseDates(
      const base::Context&) override {
    if (auto e = enter("MusicAlbumsMissingReleaseDates")) return e;
    // There is no check of active here, in contrast to the main-artist listing below: an album
    // without live files can still be given a date from its identity.
    return claims([](const FakeAlbum& a) { return blank(a.releaseDate); });
  }
  base::Result<std::vector<MusicAlbumReleaseGroupClaim>> MusicAlbumsMissingMainArtists(
      const base::Context&) override {
    if (auto e = enter("MusicAlbumsMissingMainArtists")) return e;
    return claims([](const FakeAlbum& a) { return a.active && !named(a); });
  }
  base::Result<std::vector<MusicAlbumMainArtistCandidate>> MusicAlbumIdentityCandidates(
      const base::Context&) override {
    if (auto e = enter("MusicAlbumIdentityCandidates")) return e;
    std::vector<MusicAlbumMainArtistCandidate> out;
    for (const auto& [id, a] : albums) {
      // Albums without tracks never reach the matcher, which is why tests that leave tracks out
      // see a candidate count of 0 and exercise passes 1 and 3 alone.
      if (!a.active || a.tracks.empty()) continue;
      // The fifth value tells the backfill whether the album still needs main artists. Albums that
      // have them are listed as well, because a match also gives an identity and a date.
      out.push_back({id, a.title, a.credit, a.year, !named(a), a.tracks});
    }
    return out;
  }
  base::Result<std::vector<MusicAlbumArtistCredit>> MusicAlbumsMissingMainArtistCredits(
      const base::Context&) override {
    if (auto e = enter("MusicAlbumsMissingMainArtistCredits")) return e;
    std::vector<MusicAlbumArtistCredit> out;
    for (const auto& [id, a] : albums) {
      if (a.active && !blank(a.credit) && !named(a)) {
        // Hands out the credit trimmed, so " foxtrot " reaches pass 3 as "foxtrot" and appears in
        // that form as the credited name.
        out.push_back({id, std::string(base::TrimSpace(a.credit))});
      }
    }
    return out;
  }
  base::Result<int64_t> SetMusicAlbumMainArtists(
      const base::Context&,
      const std::map<std::string, std::vector<MusicMainArtist>>& mainArtists) override {
    if (auto e = enter("SetMusicAlbumMainArtists")) return e;
    int64_t n = 0;
    // Replaces an existing list without asking, unlike the date setter, so the caller has to pass
    // only albums that need main artists. If no named artist is left after filtering, the album
    // keeps what it had and is not counted.
    for (const auto& [id, list] : mainArtists) {
      std::vector<MusicMainArtist> kept;
      for (const auto& m : list) {
        if (!blank(m.name)) kept.push_back(m);
      }
      auto it = albums.find(id);
      if (kept.empty() || it == albums.end()) continue;
      it->second.mainArtists = kept;
      ++n;
    }
    return n;
  }
  base::Result<int64_t> SetMusicAlbumReleaseDates(
      const base::Context&, const std::map<std::string, std::string>& dates) override {
    if (auto e = enter("SetMusicAlbumReleaseDates")) return e;
    int64_t n = 0;
    for (const auto& [id, date] : dates) {
      auto it = albums.find(id);
      // Skips a blank date, an unknown album and an album that already has a date. None of these
      // is an error; they are just absent from the count.
      if (blank(date) || it == albums.end() || !blank(it->second.releaseDate)) continue;
      it->second.releaseDate = date;
      ++n;
    }
    return n;
  }
  base::Result<LocalReleaseGroupIdentityWrite> SetMusicAlbumLocalReleaseGroupIdentities(
      const base::Context&, const std::map<std::string, std::string>& groups) override {
    if (auto e = enter("SetMusicAlbumLocalReleaseGroupIdentities")) return e;
    LocalReleaseGroupIdentityWrite out;
    for (const auto& [id, mbid] : groups) {
      auto it = albums.find(id);
      // An unknown or inactive album is passed over without counting as a conflict or as written.
      if (it == albums.end() || !it->second.active) continue;
      FakeAlbum& a = it->second;
      // The set folds repeated tags into one, so two files that both say "rg-a" agree with each
      // other, while "rg-a" and "rg-b" together count as two.
      std::set<std::string> embedded(a.embeddedGroups.begin(), a.embeddedGroups.end());
      // With mbid "rg-b": no tags is fine, {"rg-b"} is fine, {"rg-a"} conflicts, and {"rg-a",
      // "rg-b"} conflicts as well, because tags that disagree among themselves cannot support any
      // group.
      const bool tagConflict =
          embedded.size() > 1 || (embedded.size() == 1 && !embedded.count(mbid));
      // An earlier local claim is not overwritten by a different group. The refused album's ID is
      // handed back, since the backfill needs it to withhold the date and the main artists of the
      // same match.
      if (tagConflict || (!a.localGroup.empty() && a.localGroup != mbid)) {
        ++out.conflicts;
        out.conflictingAlbumIds.push_back(id);
        continue;
      }
      // Repeating the claim already held is neither a write nor a conflict, which lets a second
      // run report 0 identities written.
      if (a.localGroup == mbid) continue;
      a.localGroup = mbid;
      ++out.written;
    }
    return out;
  }

 private:
  static bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }
  // An album whose main artists all have blank names counts as having none, so the backfill will
  // still fill it.
  static bool named(const FakeAlbum& a) {
    for (const auto& m : a.mainArtists) {
      if (!blank(m.name)) return true;
    }
    return false;
  }
  base::Error enter(const std::string& op) {
    // Counts the call before looking for a failure, so calls that fail are included.
    ++calls[op];
    auto it = failures.find(op);
    return it == failures.end() ? base::Error() : it->second;
  }
  template <typename Pred>
  std::vector<MusicAlbumReleaseGroupClaim> claims(Pred pred) {
    std::vector<MusicAlbumReleaseGroupClaim> out;
    for (const auto& [id, a] : albums) {
      // An album needs at least one of the two identifiers to be listed; without either, pass 1
      // would have nothing to look up.
      if (pred(a) && (!a.releaseGroup.empty() || !a.release.empty())) {
        out.push_back({id, a.releaseGroup, a.release});
      }
    }
    return out;
  }
};

MusicBrainzArtistCredit credit(std::string mbid, std::string name, std::string creditedName = "",
                               std::string joinPhrase = "") {
  return {std::move(mbid), std::move(name), std::move(creditedName), std::move(joinPhrase)};
}

// Stores mbid and date untouched, so a test can pass surrounding white space and check that the
// backfill removes it.
MusicBrainzReleaseGroup group(std::string mbid, std::string date,
                              std::vector<MusicBrainzArtistCredit> credits) {
  MusicBrainzReleaseGroup g;
  g.mbid = std::move(mbid);
  g.firstReleaseDate = std::move(date);
  g.artistCredits = std::move(credits);
  return g;
}

// Enough to make an album a pass 2 candidate. The tests expect it to reach the matcher as a count
// of 2 and the hints "1.1:One;1.2:Two;".
std::vector<MusicAlbumTrackHint> twoTracks() {
  return {{.disc = 1, .pos = 1, .title = "One"}, {.disc = 1, .pos = 2, .title = "Two"}};
}

class AlbumMainArtistsTest : public ::testing::Test {
 protected:
  MusicMainArtistBackfillRun run() {
    return BackfillMusicAlbumMainArtists(ctx_, &catalog_, &dataset_);
  }
  MusicMainArtistBackfillOutcome once() {
    return backfillMusicAlbumMainArtistsOnce(ctx_, &catalog_, &dataset_);
  }
  // Creates the album when the ID is new, so the same call serves for setup and for checks. A
  // mistyped ID in a check reads as a blank album instead of failing. References stay valid while
  // other albums are added, as std::map does not move its elements.
  FakeAlbum& album(const std::string& id) { return catalog_.albums[id]; }

  base::Context ctx_ = base::Context::Background();
  FakeMusicBrainz dataset_;
  FakeCatalog catalog_;
};

TEST_F(AlbumMainArtistsTest, ExactGroupGivesArtistsWithConfirmedMBIDsAndItsDate) {
  // The three credits cover the three outcomes: " art-1 " is trimmed and confirmed, "art-unknown"
  // is dropped while the name Beta stays, and the third is left out entirely because its name is
  // blank, even though its MBID is known.
  dataset_.groups["rg-1"] = group("rg-1", " 1999-05-01 ",
                                  {credit(" art-1 ", "Alpha", "", " & "),
                                   credit("art-unknown", "Beta"), credit("art-1", "  ")});
  dataset_.known["art-1"] = {.name = "Alpha"};
  // A release identifier alone leads to its group.
  dataset_.groups["rg-2"] = group("rg-2", "2001", {credit("art-2", "Gamma", "G.")});
  dataset_.releases["rel-2"] = "rg-2";
  dataset_.known["art-2"] = {.name = "Gamma", .aliases = {"G."}};
  album("a1") = {.title = "First", .credit = "Alpha & Beta", .releaseGroup = "rg-1"};
  album("a2") = {.title = "Second", .credit = "G.", .release = " rel-2\t"};
  // An unknown group with a known release falls back to the release.
  album("a3") = {
      .title = "Third", .releaseDate = "1980", .releaseGroup = "rg-missing", .release = "rel-2"};

  MusicMainArtistBackfillRun r = run();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_THAT(album("a1").mainArtists,
              ElementsAre(MusicMainArtist{.mbid = "art-1", .name = "Alpha", .joinPhrase = " & "},
                          MusicMainArtist{.name = "Beta"}));
  EXPECT_THAT(album("a2").mainArtists,
              ElementsAre(MusicMainArtist{.mbid = "art-2", .name = "Gamma", .creditedName = "G."}));
  EXPECT_EQ(album("a3").mainArtists, album("a2").mainArtists);
  EXPECT_EQ(album("a1").releaseDate, "1999-05-01");
  EXPECT_EQ(album("a2").releaseDate, "2001");
  EXPECT_EQ(album("a3").releaseDate, "1980");  // a date is never replaced

  const MusicMainArtistBackfillReport& rep = r.report;
  EXPECT_EQ(rep.albumsMissingMainArtists, 3);
  EXPECT_EQ(rep.exactMainArtistsFound, 3);
  // a1 and a2 only; a3 came with its 1980 date.
  EXPECT_EQ(rep.releaseDatesWritten, 2);
  EXPECT_EQ(rep.mainArtistsWritten, 3);
  EXPECT_EQ(rep.candidates, 0);  // no album has tracks to match
}

TEST_F(AlbumMainArtistsTest, MatchRecordsIdentityDateAndArtistsOnlyForAlbumsThatNeedThem) {
  // Key and mbid differ on purpose. The identity recorded must be the group's own identifier,
  // trimmed but with its letter case left alone: "RG-M", neither "RG-M " nor "rg-m".
  dataset_.groups["rg-m"] = group("RG-M ", "2010-02-03", {credit("art-m", "Mu")});
  dataset_.known["art-m"] = {.name = "Mu"};
  dataset_.matches["Mu|Match"] = "rg-m";
  dataset_.matches["Mu|Has Artists"] = "rg-m";
  album("a1") = {.title = "Match", .credit = "Mu", .year = 2010, .tracks = twoTracks()};
  // Complete already, yet still asked about, because pass 2 takes every active album with tracks
  // in order to record the identity. Its year is unset and reaches the matcher as 0.
  album("a2") = {.title = "Has Artists",
                 .credit = "Mu",
                 .releaseDate = "2011",
                 .mainArtists = {{.name = "Someone"}},
                 .tracks = twoTracks()};

  MusicMainArtistBackfillRun r = run();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_THAT(dataset_.matchCalls, ElementsAre("Mu|Match|2010|2|1.1:One;1.2:Two;",
                                               "Mu|Has Artists|0|2|1.1:One;1.2:Two;"));
  // The cleaned identifier is recorded for both; the date only where blank.
  EXPECT_EQ(album("a1").localGroup, "RG-M");
  EXPECT_EQ(album("a2").localGroup, "RG-M");
  EXPECT_EQ(album("a1").releaseDate, "2010-02-03");
  EXPECT_EQ(album("a2").releaseDate, "2011");
  EXPECT_THAT(album("a1").mainArtists, ElementsAre(MusicMainArtist{.mbid = "art-m", .name = "Mu"}));
  EXPECT_THAT(album("a2").mainArtists, ElementsAre(MusicMainArtist{.name = "Someone"}));

  const MusicMainArtistBackfillReport& rep = r.report;
  EXPECT_EQ(rep.candidates, 2);
  // Counts a1 alone, while candidates above counts both albums.
  EXPECT_EQ(rep.candidatesMissingMainArtists, 1);
  EXPECT_EQ(rep.releaseGroupsMatched, 2);
  EXPECT_EQ(rep.identitiesWritten, 2);
  EXPECT_EQ(rep.matchedMainArtists, 1);
  EXPECT_EQ(rep.releaseDatesWritten, 1);
  EXPECT_EQ(rep.mainArtistsWritten, 1);
}

TEST_F(AlbumMainArtistsTest, ConflictingIdentityTakesNothingFromTheMatch) {
  // The dataset artist is called "Bee" and the credit "Some Credit", and no artist can be found by
  // name, so pass 3 cannot fill in main artists and hide a leak from the refused match.
  dataset_.groups["rg-b"] = group("rg-b", "2005", {credit("art-b", "Bee")});
  dataset_.known["art-b"] = {.name = "Bee"};
  dataset_.matches["Some Credit|Album"] = "rg-b";
  dataset_.matches["Some Credit|Other"] = "rg-b";
  // Tagged with group A, matched to B.
  album("tagged") = {
      .title = "Album", .credit = "Some Credit", .embeddedGroups = {"rg-a"}, .tracks = twoTracks()};
  // An earlier local claim for another group.
  album("claimed") = {
      .title = "Other", .credit = "Some Credit", .localGroup = "rg-c", .tracks = twoTracks()};

  MusicMainArtistBackfillRun r = run();
  ASSERT_FALSE(r.err) << r.err.message();
  for (const std::string id : {"tagged", "claimed"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(album(id).mainArtists, IsEmpty());
    EXPECT_EQ(album(id).releaseDate, "");
  }
  EXPECT_EQ(album("tagged").localGroup, "");
  EXPECT_EQ(album("claimed").localGroup, "rg-c");
  // A match is counted before the catalogue judges it, so refused matches are included; the two
  // conflicts below are a subset of these two.
  EXPECT_EQ(r.report.releaseGroupsMatched, 2);
  EXPECT_EQ(r.report.identityConflicts, 2);
  EXPECT_EQ(r.report.identitiesWritten, 0);
  EXPECT_EQ(r.report.matchedMainArtists, 0);
  EXPECT_EQ(r.report.mainArtistsWritten, 0);
  // Nothing to write: the setters are not called for empty sets.
  EXPECT_EQ(catalog_.calls["SetMusicAlbumReleaseDates"], 0);
  EXPECT_EQ(catalog_.calls["SetMusicAlbumMainArtists"], 0);
}

TEST_F(AlbumMainArtistsTest, SingleArtistCreditsNeedOneConfirmedDatasetArtist) {
  // Each name stops at a different check: "Echo" has two candidates, "Golf" has no MBID, "Hotel"
  // has an MBID known under another name, and the last two are credits that name no particular
  // artist. "Foxtrot" alone passes them all.
  dataset_.artists = {{"mb-echo-1", "Echo"},       {"mb-echo-2", "Echo"},
                      {"mb-fox", "Foxtrot"},       {"", "Golf"},
                      {"mb-hotel", "Hotel"},       {"mb-va", "Various Artists"},
                      {"mb-unk", "Unknown Artist"}};
  dataset_.known["mb-echo-1"] = {.name = "Echo"};
  dataset_.known["mb-fox"] = {.name = "Foxtrot"};
  dataset_.known["mb-hotel"] = {.name = "Hotel California"};  // the name does not confirm
  dataset_.known["mb-va"] = {.name = "Various Artists"};
  dataset_.known["mb-unk"] = {.name = "Unknown Artist"};
  // A "Various Artists" album would match in pass 2 if it were asked.
  dataset_.groups["rg-va"] = group("rg-va", "1990", {credit("mb-va", "Various Artists")});
  dataset_.matches["vArIoUs ArTiStS|Hits"] = "rg-va";

  album("echo") = {.title = "E", .credit = "Echo"};
  album("fox") = {.title = "F", .credit = " foxtrot "};
  album("golf") = {.title = "G", .credit = "Golf"};
  album("hotel") = {.title = "H", .credit = "Hotel"};
  album("va") = {.title = "Hits", .credit = "vArIoUs ArTiStS", .tracks = twoTracks()};
  album("unknown") = {.title = "U", .credit = "unknown artist"};
  album("gone") = {.title = "X", .credit = "Foxtrot", .active = false};

  MusicMainArtistBackfillRun r = run();
  ASSERT_FALSE(r.err) << r.err.message();
  // The only candidate is "va", and its credit is rejected before the matcher is asked. The match
  // prepared above would otherwise have given it main artists.
  EXPECT_THAT(dataset_.matchCalls, IsEmpty());
  // The name comes from the dataset and the credited name from the album, trimmed but in the
  // album's own letter case.
  EXPECT_THAT(
      album("fox").mainArtists,
      ElementsAre(MusicMainArtist{.mbid = "mb-fox", .name = "Foxtrot", .creditedName = "foxtrot"}));
  for (const std::string id : {"echo", "golf", "hotel", "va", "unknown", "gone"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(album(id).mainArtists, IsEmpty());
  }
  // Seven albums minus the inactive "gone". Credits that pass 3 rejects are still part of its
  // input, so "va" and "unknown" are counted.
  EXPECT_EQ(r.report.albumsMissingCredits, 6);
  EXPECT_EQ(r.report.singleArtistMainArtists, 1);
  EXPECT_EQ(r.report.mainArtistsWritten, 1);
  // Candidates are counted before the credit is judged, so "va" counts although it was never
  // matched.
  EXPECT_EQ(r.report.candidates, 1);
  EXPECT_EQ(r.report.candidatesMissingMainArtists, 1);
}

TEST_F(AlbumMainArtistsTest, OnceRunsOnlyWithAReadyDatasetAndOncePerVersion) {
  dataset_.artists = {{"mb-fox", "Foxtrot"}};
  dataset_.known["mb-fox"] = {.name = "Foxtrot"};
  album("fox") = {.title = "F", .credit = "Foxtrot"};

  // Not ready: nothing is asked of the catalogue and nothing is marked.
  dataset_.ready = false;
  MusicMainArtistBackfillOutcome out = once();
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.mainArtistsWritten, 0);
  // Not even the marker is read, so readiness has to be checked before the first catalogue call.
  EXPECT_THAT(catalog_.calls, IsEmpty());
  // Neither without a catalogue or a MusicBrainz dataset.
  dataset_.ready = true;
  EXPECT_EQ(backfillMusicAlbumMainArtistsOnce(ctx_, nullptr, &dataset_).mainArtistsWritten, 0);
  EXPECT_EQ(backfillMusicAlbumMainArtistsOnce(ctx_, &catalog_, nullptr).mainArtistsWritten, 0);
  // A valid DatasetStore that is not a MusicBrainzLookup. The entry point accepts the base type
  // and must recognise for itself that this one cannot serve the backfill.
  struct OtherDataset final : DatasetStore {
    dumpingest::Status Status() override { return {}; }
  } other;
  EXPECT_EQ(backfillMusicAlbumMainArtistsOnce(ctx_, &catalog_, &other).mainArtistsWritten, 0);
  EXPECT_THAT(catalog_.calls, IsEmpty());

  // Ready: one run, then the marker.
  out = once();
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.mainArtistsWritten, 1);
  EXPECT_EQ(catalog_.marker, "main-artists-5");

  // A second call only reads the marker, even with new work waiting.
  album("fox2") = {.title = "F2", .credit = "Foxtrot"};
  // The baselines are taken after the first run because the counters add up over the whole test.
  const int writes = catalog_.writes();
  const int listings = catalog_.calls["MusicAlbumsMissingReleaseDates"];
  out = once();
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.mainArtistsWritten, 0);
  EXPECT_EQ(catalog_.writes(), writes);
  EXPECT_EQ(catalog_.calls["MusicAlbumsMissingReleaseDates"], listings);
  EXPECT_THAT(album("fox2").mainArtists, IsEmpty());
}

TEST_F(AlbumMainArtistsTest, FailedRunKeepsItsWritesAndLeavesTheMarkerForTheNextCall) {
  // a1 gets its artist in pass 1 and a2 in pass 3, so the number written before a failure shows
  // how far the run got. The credit has no MBID, so a1 ends up with the bare name.
  dataset_.groups["rg-1"] = group("rg-1", "1999", {credit("", "Alpha")});
  album("a1") = {.title = "First", .releaseGroup = "rg-1"};
  album("a2") = {.title = "Second", .credit = "Foxtrot"};
  dataset_.artists = {{"mb-fox", "Foxtrot"}};
  dataset_.known["mb-fox"] = {.name = "Foxtrot"};
  const base::Error boom = base::Error::New("database is on fire");

  // The counts pin the order of work. A failing date setter still leaves 1, so pass 1 writes main
  // artists before dates; a failing credit listing also leaves 1, as a2 is not yet done; a failing
  // marker leaves 2, since both albums were written by then.
  struct Case {
    std::string failing;
    int64_t writtenBefore;  // main artists written before the failure
  } cases[] = {
      {"MusicAlbumsMissingReleaseDates", 0}, {"MusicAlbumIdentityCandidates", 1},
      {"SetMusicAlbumReleaseDates", 1},      {"MusicAlbumsMissingMainArtistCredits", 1},
      {"SetMusicAlbumMainArtists", 0},       {"MarkMusicMainArtistBackfillComplete", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // Taken before the failure is set, so assigning it back at the end of the loop also resets the
    // failures, the call counts and the marker, and each case starts from the same two unfilled
    // albums.
    FakeCatalog saved = catalog_;
    catalog_.failures[c.failing] = boom;
    MusicMainArtistBackfillOutcome out = once();
    EXPECT_TRUE(base::Is(out.err, boom));
    EXPECT_EQ(out.mainArtistsWritten, c.writtenBefore);
    EXPECT_FALSE(catalog_.marker);
    // The next call runs again and finishes.
    catalog_.failures.clear();
    out = once();
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(catalog_.marker, "main-artists-5");
    // The result is the same wherever the first call stopped: work it had finished is kept, and
    // the rest is added.
    EXPECT_THAT(album("a1").mainArtists, ElementsAre(MusicMainArtist{.name = "Alpha"}));
    EXPECT_EQ(album("a1").releaseDate, "1999");
    EXPECT_EQ(album("a2").mainArtists.size(), 1u);
    catalog_ = saved;
  }

  // A marker that cannot be read runs nothing.
  catalog_.failures["MusicMainArtistBackfillComplete"] = boom;
  MusicMainArtistBackfillOutcome out = once();
  EXPECT_TRUE(base::Is(out.err, boom));
  // The count starts from 0 here because the last loop step restored a copy made before any call.
  EXPECT_EQ(catalog_.calls["MusicAlbumsMissingReleaseDates"], 0);
}

TEST_F(AlbumMainArtistsTest, CancelledRunIsNotMarkedDone) {
  // Lookups on an ended context answer nothing; the run must not count as
  // finished because of that.
  dataset_.groups["rg-1"] = group("rg-1", "1999", {credit("", "Alpha")});
  album("a1") = {.title = "First", .releaseGroup = "rg-1"};
  // The context ends before the call, with an album waiting that would otherwise get an artist and
  // a date.
  auto cancelled = base::WithCancel(ctx_);
  cancelled.cancel();
  MusicMainArtistBackfillOutcome out =
      backfillMusicAlbumMainArtistsOnce(cancelled.ctx, &catalog_, &dataset_);
  EXPECT_TRUE(base::Is(out.err, base::kErrCanceled));
  EXPECT_FALSE(catalog_.marker);
  EXPECT_EQ(catalog_.writes(), 0);
}

TEST(AlbumMainArtistHelpersTest, CreditsAndIdentifiers) {
  using namespace std::string_literals;
  struct CreditCase {
    std::string credit;
    bool unusable;
  } credits[] = {
      {"", true},
      {" \t\u00a0", true},
      {"Unknown Artist", true},
      {"UNKNOWN artist", true},
      {" various artists ", true},
      {"Various Artists Band", false},
      {"Alpha", false},
  };
  for (const auto& c : credits) {
    SCOPED_TRACE(c.credit);
    EXPECT_EQ(unusableMainArtistCredit(c.credit), c.unusable);
  }
  // The s suffix is needed for the embedded NULs; a plain literal converted to a string would end
  // at the first one. Spaces and NULs are mixed at the front and the back, so removing one kind
  // and then the other once is not enough in every order.
  EXPECT_EQ(cleanMusicIdentityID(" \0abc-DEF\u3000\0"s), "abc-DEF");
  EXPECT_EQ(cleanMusicIdentityID("\0"s), "");
  EXPECT_EQ(cleanMusicIdentityID("a b"), "a b");
  EXPECT_EQ(cleanMusicIdentityID("\t\n"), "");
}

TEST(StoreMusicMainArtistCatalogTest, MarkerIsRealAndAnEmptyCatalogueHasNothingToDo) {
  testing::TempDir dir;
  auto store = graph::OpenTestStore((dir.path() / "library.db").string());
  ASSERT_TRUE(store) << store.error().message();
  // Without a batcher, each setter task runs in its own write transaction.
  StoreMusicMainArtistCatalog catalog(**store, nullptr);
  const base::Context ctx = base::Context::Background();

  auto done = catalog.MusicMainArtistBackfillComplete(ctx, kMusicMainArtistBackfillVersion);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(*done);
  // An Error is false when the call succeeded.
  ASSERT_FALSE(catalog.MarkMusicMainArtistBackfillComplete(ctx, kMusicMainArtistBackfillVersion));
  done = catalog.MusicMainArtistBackfillComplete(ctx, kMusicMainArtistBackfillVersion);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);

  auto dates = catalog.MusicAlbumsMissingReleaseDates(ctx);
  ASSERT_TRUE(dates) << dates.error().message();
  EXPECT_THAT(*dates, IsEmpty());
  auto candidates = catalog.MusicAlbumIdentityCandidates(ctx);
  ASSERT_TRUE(candidates) << candidates.error().message();
  EXPECT_THAT(*candidates, IsEmpty());
  // An ID that is not in the catalogue is passed over with a count of 0 and is no error.
  auto written = catalog.SetMusicAlbumReleaseDates(ctx, {{"no-such-album", "1999"}});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, 0);
  EXPECT_FALSE((*store)->Close());
}

// The backfill over a real catalogue: an album with a tagged release group,
// one the dataset matches, one whose credit names one artist, and one whose
// tags refuse the match; a second full run changes nothing.
TEST(StoreMusicMainArtistCatalogTest, BackfillWritesArtistsDatesAndIdentitiesOnce) {
  testing::TempDir dir;
  auto opened = graph::OpenTestStore((dir.path() / "library.db").string());
  ASSERT_TRUE(opened) << opened.error().message();
  graph::Store& store = **opened;
  const base::Context ctx = base::Context::Background();

  graph::MusicCatalogBuilder b;
  // One album for each way through the passes. tagGroup becomes a release-group claim of the
  // album's file; "rg-other" is not in the dataset, so pass 1 finds nothing for the last album and
  // its claim serves only to refuse the match.
  struct Album {
    std::string id, title, credit, tagGroup;
  } albums[] = {{"a-tagged", "Tagged", "Alpha", "rg-1"},
                {"b-matched", "Match", "Mu", ""},
                {"c-credit", "Fox Songs", "Foxtrot", ""},
                {"d-refused", "Refused", "Mu", "rg-other"}};
  for (const Album& a : albums) {
    b.addAlbum({.id = a.id, .title = a.title, .artist = a.credit, .attrs = {{"year", 2010}}});
    const std::string track = "t-" + a.id;
    b.addTrack({.id = track, .title = "One", .albumId = a.id, .disc = 1, .trackNo = 1});
    graph::MusicCatalogFile file{
        .id = "f-" + a.id, .path = "/music/" + a.id + "/01.flac", .trackId = track};
    if (!a.tagGroup.empty()) file.claims.releaseGroups = {a.tagGroup};
    b.addFile(std::move(file));
    b.addHasTrack({.albumId = a.id, .trackId = track, .role = "1 001 "});
  }
  ASSERT_FALSE(b.build(ctx, store));

  FakeMusicBrainz dataset;
  dataset.groups["rg-1"] = group("rg-1", "1999-05-01", {credit("art-1", "Alpha")});
  dataset.known["art-1"] = {.name = "Alpha"};
  dataset.groups["rg-m"] = group("RG-M", "2010-02-03", {credit("art-m", "Mu", "", " feat. ")});
  dataset.known["art-m"] = {.name = "Mu"};
  dataset.matches["Mu|Match"] = "rg-m";
  // The matcher does answer for the refused album; it is the album's own tag that keeps the result
  // out. "Mu" is not among the artists searched by name either, so pass 3 leaves it unfilled as
  // well.
  dataset.matches["Mu|Refused"] = "rg-m";
  dataset.artists = {{"mb-fox", "Foxtrot"}};
  dataset.known["mb-fox"] = {.name = "Foxtrot"};

  // Declared before the catalogue, which borrows it, so it is destroyed after it.
  graph::MetadataWriteBatcher writes(&store, ctx);
  StoreMusicMainArtistCatalog catalog(store, &writes);
  MusicMainArtistBackfillOutcome out = backfillMusicAlbumMainArtistsOnce(ctx, &catalog, &dataset);
  ASSERT_FALSE(out.err) << out.err.message();
  // One from each pass: a-tagged by its identity, b-matched by the matcher, c-credit by its
  // credit.
  EXPECT_EQ(out.mainArtistsWritten, 3);
  // Pass 2 asks about a-tagged too, although pass 1 has just filled it. Getting no match there
  // leaves its artists and date in place.
  EXPECT_THAT(dataset.matchCalls,
              ElementsAre("Alpha|Tagged|2010|1|1.1:One;", "Mu|Match|2010|1|1.1:One;",
                          "Foxtrot|Fox Songs|2010|1|1.1:One;", "Mu|Refused|2010|1|1.1:One;"));

  const auto text = [&](const std::string& query) {
    std::string value;
    base::Error err = store.DB().QueryRow(ctx, query, {}, [&](const base::sqlite::Row& r) {
      // Turns SQL NULL into the word "NULL", so an attribute that was never written can be told
      // from one stored as an empty string.
      value = r.IsNull(0) ? "NULL" : r.Text(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message() << "\n" << query;
    return value;
  };
  const auto member = [&](const std::string& id, const std::string& path) {
    // json_extract gives an array back as JSON text, so the checks below compare the exact stored
    // form: members in alphabetical order, with empty ones left out.
    return text("SELECT json_extract(attrs,'$." + path + "') FROM entities WHERE id='" + id + "'");
  };
  struct Want {
    std::string id, mainArtists, releaseDate;
  } wants[] = {
      {"a-tagged", R"([{"mbid":"art-1","name":"Alpha"}])", "1999-05-01"},
      {"b-matched", R"([{"joinPhrase":" feat. ","mbid":"art-m","name":"Mu"}])", "2010-02-03"},
      {"c-credit", R"([{"creditedName":"Foxtrot","mbid":"mb-fox","name":"Foxtrot"}])", "NULL"},
      {"d-refused", "NULL", "NULL"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    EXPECT_EQ(member(w.id, "mainArtists"), w.mainArtists);
    EXPECT_EQ(member(w.id, "releaseDate"), w.releaseDate);
  }
  // The match is recorded in stored form for the matched album only.
  EXPECT_EQ(text("SELECT group_concat(entity_id || ' ' || external_id || ' ' || status) "
                 "FROM identity_claims WHERE source='local_dataset'"),
            "b-matched rg-m active");
  auto done = catalog.MusicMainArtistBackfillComplete(ctx, kMusicMainArtistBackfillVersion);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);

  // Once more in full, without the version guard: nothing left to write.
  const std::string before = graph::musicCatalogDump(store.DB());
  MusicMainArtistBackfillRun again = BackfillMusicAlbumMainArtists(ctx, &catalog, &dataset);
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(again.report.mainArtistsWritten, 0);
  EXPECT_EQ(again.report.releaseDatesWritten, 0);
  EXPECT_EQ(again.report.identitiesWritten, 0);
  // The refusal is not remembered as a claim, so the matcher answers and the tag refuses again on
  // each full run; this count does not drop to 0 like the others.
  EXPECT_EQ(again.report.identityConflicts, 1);
  // Comparing dumps also catches changes that the counts do not report.
  EXPECT_EQ(graph::musicCatalogDump(store.DB()), before);
  EXPECT_FALSE(store.Close());
}

}  // namespace
}  // namespace orvane::server
