// The music title repairs on small catalogues written by the test catalogue
// builder: which titles, names and duplicate tracks each repair fixes, what
// it leaves alone, that a settled catalogue is left without a writer-lock
// take, and that a task reads its rows again after another writer.
#include "graph/music/title_repair.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "graph/music/music_store_test_fixture.h"
#include "graph/music/testing/music_catalog_builder.h"
#include "graph/music/testing/music_catalog_dump.h"
#include "graph/scan/group_commit.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {
namespace {
namespace title_repair_test {

namespace sql = base::sqlite;

// A title made up of 32 hex digits. The repairs are expected to find nothing readable in it: as an
// album title it counts as missing, and as a track title it costs the track rank.
const std::string kDigest = "0123456789abcdef0123456789abcdef";

// Flattens a report into a list so that two reports can be compared with one EXPECT_EQ. The checks
// in once() see only the fields listed here, so a counter left out of this list could move
// unnoticed.
std::vector<int64_t> counters(const MusicArtistRepairReport& r) {
  return {r.pollutedArtists,     r.collaborationArtists,  r.duplicateArtists,   r.deletedArtists,
          r.createdArtists,      r.createdComposers,      r.relationshipsAdded, r.collaboratorEdges,
          r.pollutedTrackTitles, r.pollutedAlbumTitles,   r.looseSingleAlbums,  r.duplicateTracks,
          r.duplicateAlbums,     r.collaborationComposers};
}

using Step = base::Error (*)(const base::Context&, const MusicRepairEnv&, MusicArtistRepairReport&);

// --- pure helpers ---

TEST(MusicTitleRepairHelpersTest, TitleFromTrackCanonical) {
  // The result is the text after the last slash, with its outer blanks trimmed: "a/b/ Last Part "
  // gives " Last Part " and then "Last Part". A name without a slash is taken whole, and one that
  // ends in a slash gives an empty title.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"album-1/001 Song", "001 Song"},
      {"a/b/ Last Part ", "Last Part"},
      {"  No Slash  ", "No Slash"},
      {"ends/", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(titleFromTrackCanonical(in), want);
  }
}

TEST(MusicTitleRepairHelpersTest, RepairedAlbumCanonicalName) {
  struct Case {
    const char* label;
    std::string old;
    base::JsonObject attrs;
    std::string want;
  };
  // The new name is the artist, an em dash and the new title. The artist is the trimmed attribute
  // if that is a text with something in it, else the part of the old name before its first em
  // dash, so "Alpha — Old — More" gives "Alpha". With neither, the title stands alone.
  const std::vector<Case> cases = {
      {"artist attribute wins", "Alpha \u2014 Old", {{"artist", "  Beta "}}, "Beta \u2014 New"},
      {"artist from the old name", "Alpha \u2014 Old \u2014 More", {}, "Alpha \u2014 New"},
      {"blank artist attribute", " Alpha  \u2014 Old", {{"artist", "  "}}, "Alpha \u2014 New"},
      {"non-text artist", "Alpha \u2014 Old", {{"artist", 7}}, "Alpha \u2014 New"},
      {"no artist anywhere", "Old", {}, "New"},
      {"hyphen is no separator", "Alpha - Old", {}, "New"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(repairedAlbumCanonicalName(c.old, c.attrs, "New"), c.want);
  }
}

TEST(MusicTitleRepairHelpersTest, AlbumTitleIsMissing) {
  // A title is missing when it is blank, when it reads "unknown album" whatever its case and
  // spacing, or when cleaning leaves nothing of it. The placeholder has to match as a whole, which
  // is why "Unknown Albums" counts as a real title.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"  \t", true},
      {"Unknown Album", true},
      {"  UNKNOWN   album ", true},
      {"Music", true},  // a container word cleans to nothing
      {kDigest, true},
      {"Unknown Albums", false},
      {"Song", false},
  };
  for (const auto& [title, want] : cases) {
    SCOPED_TRACE(title);
    EXPECT_EQ(repairAlbumTitleIsMissing(title), want);
  }
}

TEST(MusicTitleRepairHelpersTest, DuplicateTrackRank) {
  struct Case {
    const char* label;
    base::JsonObject attrs;
    std::string name;
    int64_t want;
  };
  // A lower rank is better, and the parts add up: 20 for an album that is missing, unknown or not
  // a text, 5 for a title that is absent or cleans to nothing, and minus 2 for a name that starts
  // with "file:". With no attributes and a file name that makes 20 + 5 - 2 = 23.
  const std::vector<Case> cases = {
      {"titled on a titled album", {{"title", "Song"}, {"album", "Record"}}, "track:1", 0},
      {"named from its file", {{"title", "Song"}, {"album", "Record"}}, "file:f1/", -2},
      {"untitled album", {{"title", "Song"}, {"album", " unknown album "}}, "track:1", 20},
      {"no album", {{"title", "Song"}}, "track:1", 20},
      {"digest title", {{"title", kDigest}, {"album", "Record"}}, "track:1", 5},
      {"nothing", {}, "file:f1", 23},
      {"non-text album", {{"title", "Song"}, {"album", 3}}, "track:1", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(duplicateTrackRank(c.attrs, c.name), c.want);
  }
}

TEST(MusicTitleRepairHelpersTest, IntMapAttr) {
  struct Case {
    const char* label;
    base::JsonValue value;
    int64_t want;
  };
  // Text counts only if all of it, apart from outer blanks, is one integer with at most one sign;
  // otherwise the answer is 0. Fractions are cut towards zero, so -3.9 gives -3. Overflow depends
  // on the type: a number too large is held at the int64 maximum, while a text too large gives 0.
  const std::vector<Case> cases = {
      {"integer", 12, 12},
      {"negative integer", -4, -4},
      {"text", "7", 7},
      {"text with blanks", " 05 ", 5},
      {"text with plus", "+3", 3},
      {"text with minus", "-3", -3},
      {"two signs", "+-3", 0},
      {"trailing letters", "5a", 0},
      {"inner blank", "1 2", 0},
      {"empty text", "", 0},
      {"fraction", 3.9, 3},
      {"negative fraction", -3.9, -3},
      {"huge fraction", 1e30, std::numeric_limits<int64_t>::max()},
      {"huge unsigned", std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::max()},
      {"text beyond 64 bits", "99999999999999999999", 0},
      {"boolean", true, 0},
      {"null", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(intMapAttr(base::JsonObject{{"n", c.value}}, "n"), c.want);
  }
  // An absent key reads as 0, the same as a null or an unreadable value, so callers can't tell
  // these apart.
  EXPECT_EQ(intMapAttr(base::JsonObject{}, "n"), 0);
}

TEST(MusicTitleRepairHelpersTest, NormalizedAlbumCanonicalName) {
  // Two things are cut: a year with its separator and a following blank, either at the very start
  // or right after an em dash, and a source mark at the very end. "Alpha — 1999 - Title
  // [source:abcd]" loses both and becomes "Alpha — Title". In "Alpha 1999 - Title" the year
  // follows a plain blank, so it stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Alpha \u2014 1999 - Title", "Alpha \u2014 Title"},
      {"1999 - Title", "Title"},
      {"Title [source:3fa9c2]", "Title"},
      {"Title  [source:3FA9]  ", "Title"},
      {"Title [source:3f]", "Title [source:3f]"},                    // fewer than four digits
      {"Title [source:3fa9c2] Live", "Title [source:3fa9c2] Live"},  // not at the end
      {"1750 - Title", "1750 - Title"},                              // year before 1800
      {"2100 - Title", "2100 - Title"},                              // year after 2099
      {"2001_ Title", "Title"},
      {"2001 \u2013 Title", "Title"},
      {"2001. Title", "Title"},
      {"2001 -Title", "2001 -Title"},                // no blank after the separator
      {"Alpha 1999 - Title", "Alpha 1999 - Title"},  // not after an em dash
      {"Alpha \u2014 1999 - Title [source:abcd]", "Alpha \u2014 Title"},
      {"Plain", "Plain"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalizedAlbumCanonicalName(in), want);
  }
}

// --- the repairs on a catalogue ---

class MusicTitleRepairTest : public MusicStoreTest {
 protected:
  // The batcher was given a raw pointer to store_, which belongs to the base fixture, so it has to
  // go before that fixture tears down.
  void TearDown() override {
    writes_.reset();
    MusicStoreTest::TearDown();
  }

  // Writes the builder's catalogue into the fixture's store. It returns void because gtest allows
  // its fatal assertions only in functions that return void.
  void build(const MusicCatalogBuilder& b) {
    base::Error err = b.build(ctx_, *store_);
    ASSERT_FALSE(err) << err.message();
  }

  // Makes the batcher on the first call and hands the same one to every later environment of the
  // test. The environment only borrows it; writes_ keeps the ownership.
  MusicRepairEnv env() {
    if (!writes_) writes_ = std::make_unique<MetadataWriteBatcher>(store_.get(), ctx_);
    return MusicRepairEnv{.store = *store_, .writes = writes_.get()};
  }

  std::string text(std::string_view query, const sql::Args& args = {}) {
    std::string out;
    base::Error err = store_->DB().QueryRow(ctx_, query, args, [&](const sql::Row& r) {
      out = r.IsNull(0) ? "NULL" : r.Text(0);
      return base::Error();
    });
    // No row is an answer here and not a failure: the merge test uses it to show that a losing
    // track is gone. Any other error fails the test but doesn't stop it.
    if (base::Is(err, sql::kErrNoRows)) return "<none>";
    EXPECT_FALSE(err) << err.message() << "\n" << query;
    return out;
  }

  // One entity's stored fields that the repairs write, as one line.
  std::string row(std::string_view id) {
    // In SQL a NULL operand makes the whole concatenation NULL, so the nullable columns are given
    // a text first. Otherwise one NULL sort name would hide the name and the attributes from the
    // comparison.
    return text(
        "SELECT canonical_name||' | '||COALESCE(sort_name,'NULL')||' | '||COALESCE(attrs,'NULL')"
        " FROM entities WHERE id=?",
        {id});
  }
  // Reads one top-level attribute: "title" becomes the JSON path "$.title". An absent key reads as
  // "NULL" and a JSON true as "1". The parameters are numbered because the path comes first in the
  // query but second in the argument list.
  std::string attr(std::string_view id, std::string_view key) {
    return text("SELECT json_extract(attrs,?2) FROM entities WHERE id=?1",
                {id, "$." + std::string(key)});
  }

  // The graph's revision number, from the table's single row. settled() compares two readings to
  // show that a run with nothing to repair doesn't move it.
  int64_t revision() {
    return std::stoll(text("SELECT revision FROM music_graph_revision WHERE singleton=1"));
  }
  // How often the store's writer lock has been taken so far. Only the difference between two
  // readings says something about the run between them.
  int64_t takes() { return store_->writerLockStats().takes; }

  // The catalogue dump without the repairs' skip markers.
  std::string dump() {
    std::istringstream in(musicCatalogDump(store_->DB()));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      // The markers are bookkeeping and not catalogue content. Dropping them lets settled()
      // compare two dumps without a marker written in between counting as a change.
      if (line.starts_with("meta: music_repair_clean:")) continue;
      out += line + "\n";
    }
    return out;
  }

  // Runs the step and answers its report; only counter may move.
  MusicArtistRepairReport once(Step step, int64_t MusicArtistRepairReport::*counter,
                               const MusicRepairEnv& e) {
    // A fresh report for each run, so the count answered is that of this run alone and not a sum
    // over earlier ones.
    MusicArtistRepairReport report;
    base::Error err = step(ctx_, e, report);
    EXPECT_FALSE(err) << err.message();
    // The one counter the step may move is zeroed in a copy, and the copy must then equal an
    // untouched report. The returned report still holds the real count.
    MusicArtistRepairReport others = report;
    others.*counter = 0;
    EXPECT_EQ(counters(others), counters(MusicArtistRepairReport{}));
    return report;
  }

  // Runs the step three times and answers the first count: the second run
  // changes nothing (revision and dump stay) and the third returns without
  // a writer-lock take.
  int64_t settled(Step step, int64_t MusicArtistRepairReport::*counter) {
    const int64_t first = once(step, counter, env()).*counter;
    // Read after the first run, so that the repairs of that run are not taken for changes made by
    // the second.
    const int64_t rev = revision();
    const std::string before = dump();
    EXPECT_EQ(once(step, counter, env()).*counter, 0);
    EXPECT_EQ(revision(), rev);
    EXPECT_EQ(dump(), before);
    // Read only after the second run, which is still allowed to take the lock. The promise of
    // going without it is checked for the third run alone.
    const int64_t held = takes();
    EXPECT_EQ(once(step, counter, env()).*counter, 0);
    EXPECT_EQ(takes(), held);
    return first;
  }

  // Null until env() is first called. A test that fills in its own environment without a batcher
  // never creates one.
  std::unique_ptr<MetadataWriteBatcher> writes_;
};

TEST_F(MusicTitleRepairTest, PollutedTrackTitles) {
  MusicCatalogBuilder b;
  // The returned id serves twice: as the albumId of tracks, and as the folder part of the track
  // names expected below, such as alpha + "/001 Song".
  const std::string alpha = b.addAlbum({.title = "Alpha"});
  const std::string beta = b.addAlbum({.title = "Beta"});
  // Holds the name the clashing track would take.
  b.addTrack({.id = "t-holder", .title = "Song", .canonicalName = beta + "/001 Song"});

  struct Case {
    const char* label;
    MusicCatalogTrack track;
    bool changes;
    // The sort name is built from the disc, the track number padded to three digits, and the clean
    // title. Track 1 without a disc gives "0 001 Song". Padding never cuts, so disc 2 with track
    // 1234 gives "2 1234 Other", and a negative number such as -4 is written as 000.
    std::string title{}, sort{}, name{};  // when it changes
  };
  // The new name is a folder part, a slash, the padded number and the title. The folder part is
  // the album id, or without one the part of the old name before its slash. A track with neither,
  // or whose new name is already held, keeps its old name but still gets the title and sort name.
  // A leading number is stripped only from a title that holds a path, so "01 - Song" stays.
  const std::vector<Case> cases = {
      {"path title on an album",
       {.id = "t-album",
        .title = "Music/01 - Song",
        .albumId = alpha,
        .album = "Alpha",
        .trackNo = 1},
       true,
       "Song",
       "0 001 Song",
       alpha + "/001 Song"},
      {"name another track holds",
       {.id = "t-clash", .title = "Music/01 - Song", .albumId = beta, .trackNo = 1},
       true,
       "Song",
       "0 001 Song",
       "track:t-clash"},
      {"no album id: the old name's folder part",
       {.id = "t-folder",
        .title = "Music/Other",
        .disc = 2,
        .trackNo = 1234,
        .canonicalName = "file:f9/old"},
       true,
       "Other",
       "2 1234 Other",
       "file:f9/1234 Other"},
      {"no album id and no slash",
       {.id = "t-plain",
        .title = "Music/Plain",
        .canonicalName = "plain-name",
        .attrs = {{"trackNo", -4}}},
       true,
       "Plain",
       "0 000 Plain",
       "plain-name"},
      {"numbers as text",
       {.id = "t-text",
        .title = "Downloads/Texted",
        .albumId = alpha,
        .attrs = {{"trackNo", " 7 "}, {"disc", "2"}}},
       true,
       "Texted",
       "2 007 Texted",
       alpha + "/007 Texted"},
      {"clean title", {.id = "t-clean", .title = "Clean", .albumId = alpha, .trackNo = 2}, false},
      {"numbered title without a path", {.id = "t-numbered", .title = "01 - Song"}, false},
      {"title of digests only", {.id = "t-digest", .title = "Music/" + kDigest}, false},
      {"title not a text", {.id = "t-number", .attrs = {{"title", 12}}}, false},
      {"no title", {.id = "t-none", .albumId = alpha}, false},
  };
  int64_t want = 0;
  for (const Case& c : cases) {
    b.addTrack(c.track);
    want += c.changes ? 1 : 0;
  }
  build(b);
  std::map<std::string, std::string> before;
  // Rows are recorded after the build and before the repair, so the unchanged cases are compared
  // with what was really stored and not with what the builder was asked for.
  for (const Case& c : cases) before[c.track.id] = row(c.track.id);
  const std::string holder = row("t-holder");

  // The digest title still looks polluted after the first run, since nothing usable can be made of
  // it. That settled() passes shows that such a leftover doesn't bring the work back on later
  // runs.
  EXPECT_EQ(settled(&repairPollutedTrackTitles, &MusicArtistRepairReport::pollutedTrackTitles),
            want);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.changes) {
      // Compares name, sort name and attributes together, so a partial rewrite of a track that
      // should be left alone shows up as well.
      EXPECT_EQ(row(c.track.id), before[c.track.id]);
      continue;
    }
    EXPECT_EQ(attr(c.track.id, "title"), c.title);
    EXPECT_EQ(text("SELECT sort_name FROM entities WHERE id=?", {c.track.id}), c.sort);
    EXPECT_EQ(text("SELECT canonical_name FROM entities WHERE id=?", {c.track.id}), c.name);
    // Only the presence of the lookup key is checked here; a rename must not leave the track
    // without one.
    EXPECT_EQ(text("SELECT lookup_key IS NOT NULL FROM entities WHERE id=?", {c.track.id}), "1");
  }
  // The track that already holds the name keeps its whole row. In a clash it is the track being
  // repaired that gives way.
  EXPECT_EQ(row("t-holder"), holder);
  // The other attributes stay.
  EXPECT_EQ(attr("t-album", "album"), "Alpha");
  // The number was read from this text for the sort name "2 007 Texted", but the attribute itself
  // is not rewritten as a number or trimmed.
  EXPECT_EQ(attr("t-text", "trackNo"), " 7 ");
}

// A rename that fails falls back to the title and sort name; a failure of
// that too ends the repair with the first error and changes nothing.
TEST_F(MusicTitleRepairTest, FailedTrackRenameKeepsTheOldName) {
  MusicCatalogBuilder b;
  const std::string alpha = b.addAlbum({.title = "Alpha"});
  b.addTrack({.id = "t-1", .title = "Music/01 - Song", .albumId = alpha, .trackNo = 1});
  build(b);
  const std::string before = row("t-1");

  // Makes a hook that fails each statement whose text contains the marker. The marker is captured
  // by value because the hook lives longer than this call. As the match is on the SQL text,
  // rewording the repair's updates would change which of them fail.
  auto failing = [](std::string marker) {
    return [marker](std::string_view query) {
      return query.find(marker) != std::string_view::npos ? base::errorf("disk on fire")
                                                          : base::Error();
    };
  };
  // The batcher from env() is bound to ctx_, while the faults below sit on contexts derived from
  // it, so this test goes without the batcher.
  MusicRepairEnv direct{.store = *store_};  // tasks run on ctx, so the fault reaches them

  MusicArtistRepairReport report;
  // This marker matches the update of the fallback as well as the rename, so both attempts fail
  // and the error reaches the caller.
  base::Error err = repairPollutedTrackTitles(
      sql::WithStatementFault(ctx_, failing("UPDATE entities SET ")), direct, report);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("disk on fire"), std::string::npos) << err.message();
  EXPECT_EQ(report.pollutedTrackTitles, 0);
  EXPECT_EQ(row("t-1"), before);

  // This narrower marker hits only an update that sets canonical_name first. The rename fails, and
  // the update of title and sort name goes through.
  err = repairPollutedTrackTitles(sql::WithStatementFault(ctx_, failing("SET canonical_name=")),
                                  direct, report);
  ASSERT_FALSE(err) << err.message();
  // The same report was passed to both runs, so a count of 1 also shows that the failed run added
  // nothing.
  EXPECT_EQ(report.pollutedTrackTitles, 1);
  EXPECT_EQ(attr("t-1", "title"), "Song");
  EXPECT_EQ(text("SELECT sort_name FROM entities WHERE id='t-1'"), "0 001 Song");
  // "track:" and the id is the name the builder gives a track that sets none, so this is the old
  // name and not a new one.
  EXPECT_EQ(text("SELECT canonical_name FROM entities WHERE id='t-1'"), "track:t-1");
}

TEST_F(MusicTitleRepairTest, PollutedAlbumTitles) {
  MusicCatalogBuilder b;
  struct Case {
    const char* label;
    MusicCatalogAlbum album;
    bool changes;
    std::string title{}, name{};  // when it changes
  };
  // The title is cleaned of folder and disc suffix: "Music/Record (Disc 2)" gives "Record". If the
  // title is absent or cleans to nothing, the part of the name after the em dash is cleaned
  // instead, so "Music/Live" gives "Live" and "001 - Record" gives "Record". If that yields no
  // real title either, the album is left as it is.
  const std::vector<Case> cases = {
      {"path and disc suffix",
       {.id = "a-disc",
        .title = "Music/Record (Disc 2)",
        .artist = "Alpha",
        .canonicalName = "Alpha \u2014 Music/Record (Disc 2)"},
       true,
       "Record",
       "Alpha \u2014 Record"},
      {"title from the name, artist from the name",
       {.id = "a-named", .canonicalName = "Beta \u2014 001 - Record"},
       true,
       "Record",
       "Beta \u2014 Record"},
      {"container word, cleaned from the name instead",
       {.id = "a-word", .title = "Music", .canonicalName = "Gamma \u2014 Music/Live"},
       true,
       "Live",
       "Gamma \u2014 Live"},
      // Another album already has the name: both stay, under one name.
      {"name another album holds",
       {.id = "a-twin",
        .title = "Downloads/Record",
        .artist = "Alpha",
        .canonicalName = "Alpha \u2014 Downloads/Record"},
       true,
       "Record",
       "Alpha \u2014 Record"},
      {"clean title", {.id = "a-clean", .title = "Record", .artist = "Alpha"}, false},
      {"nothing usable", {.id = "a-digest", .title = kDigest, .canonicalName = kDigest}, false},
      {"untitled", {.id = "a-unknown", .canonicalName = "Alpha \u2014 Unknown Album"}, false},
  };
  int64_t want = 0;
  for (const Case& c : cases) {
    b.addAlbum(c.album);
    want += c.changes ? 1 : 0;
  }
  b.addTrack({.id = "t-disc-1", .title = "One", .albumId = "a-disc", .album = "Record (Disc 2)"});
  b.addTrack({.id = "t-disc-2", .title = "Two", .albumId = "a-disc", .album = "Record (Disc 2)"});
  // The album text of this track differs from its album's old title and is still replaced below,
  // so the tracks to update are found by their albumId and not by comparing the text.
  b.addTrack({.id = "t-twin", .title = "Three", .albumId = "a-twin", .album = "Downloads"});
  // The text "Kept" doesn't match the title "Record" of its album either, but that album is clean.
  // A track's album text is rewritten only along with a repair of its album.
  b.addTrack({.id = "t-clean", .title = "Four", .albumId = "a-clean", .album = "Kept"});
  build(b);
  std::map<std::string, std::string> before;
  for (const Case& c : cases) before[c.album.id] = row(c.album.id);
  const std::string kept = row("t-clean");

  EXPECT_EQ(settled(&repairPollutedAlbumTitles, &MusicArtistRepairReport::pollutedAlbumTitles),
            want);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.changes) {
      EXPECT_EQ(row(c.album.id), before[c.album.id]);
      continue;
    }
    EXPECT_EQ(attr(c.album.id, "title"), c.title);
    EXPECT_EQ(text("SELECT sort_name FROM entities WHERE id=?", {c.album.id}), c.title);
    EXPECT_EQ(text("SELECT canonical_name FROM entities WHERE id=?", {c.album.id}), c.name);
  }
  for (const char* track : {"t-disc-1", "t-disc-2", "t-twin"}) {
    SCOPED_TRACE(track);
    EXPECT_EQ(attr(track, "album"), "Record");
  }
  EXPECT_EQ(row("t-clean"), kept);
  // Unlike tracks, albums may share a canonical name. a-disc and a-twin both end up as "Alpha —
  // Record", and neither gives way or is merged.
  EXPECT_EQ(text("SELECT COUNT(*) FROM entities WHERE type='music.album' AND "
                 "canonical_name='Alpha \u2014 Record'"),
            "2");
}

TEST_F(MusicTitleRepairTest, DuplicateTracksByFile) {
  MusicCatalogBuilder b;
  const std::string record = b.addAlbum({.id = "a-record", .title = "Record"});
  const std::string other = b.addAlbum({.id = "a-other", .title = "Other"});
  // A track on this album gets 20 added to its rank, which lets a track on a titled album win
  // against it.
  b.addAlbum({.id = "a-unknown", .title = "Unknown Album"});

  // Each case: tracks linked to one file in one role (the first through the
  // builder, the others added after), and the one that survives.
  struct Case {
    const char* label;
    std::vector<MusicCatalogTrack> tracks;
    std::string survivor;
    std::vector<std::string> extraRoles;  // the role of each added link; "NULL" for NULL
  };
  // The first three cases are settled by rank: 0 against 20, -2 against 0, and 0 against 5. The
  // last two tie at 0 and go on to the number of edges and then to the age. In the first four the
  // survivor is linked second and has the later id, so neither of these orders could give the
  // expected answer by accident.
  const std::vector<Case> cases = {
      {"titled album beats an untitled one",
       {{.id = "d1-unknown", .title = "Song", .albumId = "a-unknown", .album = "Unknown Album"},
        {.id = "d1-z-record", .title = "Song", .albumId = record, .album = "Record"}},
       "d1-z-record",
       {""}},
      {"a name from the file wins among equals",
       {{.id = "d2-plain", .title = "Song", .albumId = record, .album = "Record"},
        {.id = "d2-z-file",
         .title = "Song",
         .albumId = other,
         .album = "Other",
         .canonicalName = "file:d2/x"}},
       "d2-z-file",
       {""}},
      {"a title that cleans to nothing loses",
       {{.id = "d3-digest", .title = kDigest, .albumId = record, .album = "Record"},
        {.id = "d3-song", .title = "Song", .albumId = record, .album = "Record"}},
       "d3-song",
       {""}},
      {"more edges among equals",
       {{.id = "d4-bare", .title = "Song", .albumId = record, .album = "Record"},
        {.id = "d4-edged", .title = "Song", .albumId = record, .album = "Record"}},
       "d4-edged",
       {""}},
      {"older among equals, a NULL role equal to the empty one",
       {{.id = "d5-young", .title = "Song", .albumId = record, .album = "Record"},
        {.id = "d5-old", .title = "Song", .albumId = record, .album = "Record"},
        {.id = "d5-mid", .title = "Song", .albumId = record, .album = "Record"}},
       "d5-old",
       {"NULL", ""}},
  };
  std::vector<std::string> losers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (const MusicCatalogTrack& t : c.tracks) {
      b.addTrack(t);
      // Every track but the survivor is expected to go: one in each of the first four cases and
      // two in the last, six in all.
      if (t.id != c.survivor) losers.push_back(t.id);
    }
    b.addFile({.id = "f" + std::to_string(i + 1),
               .path = "/m/" + std::to_string(i + 1) + ".flac",
               .trackId = c.tracks.front().id});
  }
  // Two tracks of one file in different roles are no duplicates.
  b.addTrack({.id = "r-a", .title = "Side A", .albumId = record, .album = "Record"});
  b.addTrack({.id = "r-b", .title = "Side B", .albumId = record, .album = "Record"});
  b.addFile({.id = "f-roles", .path = "/m/roles.flac", .trackId = "r-a", .role = "a"});
  // The loser's other file moves to the survivor.
  b.addFile({.id = "f-extra", .path = "/m/extra.flac", .trackId = "d1-unknown"});
  // Both tracks of this case have rank 0; this added edge is what puts d4-edged ahead of d4-bare.
  b.addHasTrack({.albumId = record, .trackId = "d4-edged", .role = "1 001 "});
  build(b);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (std::size_t k = 1; k < c.tracks.size(); ++k) {
      // The first track has no entry here because the builder links it, hence k - 1. In the last
      // case d5-old takes "NULL" and d5-mid the empty role.
      const std::string& role = c.extraRoles[k - 1];
      // A default sql::Arg binds SQL NULL, which is stored differently from an empty role. The
      // repair has to put both in one group.
      exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?,?,?)",
           {"f" + std::to_string(i + 1), c.tracks[k].id,
            role == "NULL" ? sql::Arg() : sql::Arg(role)});
    }
  }
  exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES('f-roles','r-b','b')");
  // The dates follow neither the ids nor the order of linking: d5-young is linked first but is the
  // newest, and d5-mid has the first id. Only the age can pick d5-old.
  exec("UPDATE entities SET created_at='2001-01-01T00:00:00Z' WHERE id='d5-old'");
  exec("UPDATE entities SET created_at='2002-01-01T00:00:00Z' WHERE id='d5-mid'");
  exec("UPDATE entities SET created_at='2003-01-01T00:00:00Z' WHERE id='d5-young'");
  std::map<std::string, std::string> attrsBefore;
  for (const std::string& id : losers) {
    // Saved now because the losers' rows are deleted by the merge; the journal has to hold exactly
    // this text as attrs_before.
    attrsBefore[id] = text("SELECT attrs FROM entities WHERE id=?", {id});
  }

  EXPECT_EQ(settled(&repairDuplicateTracksByFile, &MusicArtistRepairReport::duplicateTracks),
            static_cast<int64_t>(losers.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // Lists each track still linked to the file, so one left behind would show up next to the
    // survivor. DISTINCT is there because the survivor may hold several links to the file under
    // different roles.
    EXPECT_EQ(text("SELECT group_concat(DISTINCT entity_id) FROM file_entities WHERE file_id=?",
                   {"f" + std::to_string(i + 1)}),
              c.survivor);
    for (const MusicCatalogTrack& t : c.tracks) {
      if (t.id == c.survivor) continue;
      EXPECT_EQ(text("SELECT id FROM entities WHERE id=?", {t.id}), "<none>");
      EXPECT_EQ(text("SELECT repair||' | '||action||' | '||entity_type||' | '||name||' | '||"
                     "attrs_before||' | '||survivor_id FROM music_repair_journal WHERE entity_id=?",
                     {t.id}),
                "title_repair | merge | music.track | track:" + t.id + " | " + attrsBefore[t.id] +
                    " | " + c.survivor);
    }
  }
  EXPECT_EQ(
      text("SELECT group_concat(DISTINCT entity_id) FROM file_entities WHERE file_id='f-extra'"),
      "d1-z-record");
  EXPECT_EQ(text("SELECT COUNT(*) FROM entities WHERE id IN ('r-a','r-b')"), "2");
  // Albums are never merged by this repair.
  EXPECT_EQ(text("SELECT COUNT(*) FROM entities WHERE type='music.album'"), "3");
  // The survivor keeps its own album, although the track merged into it belonged to a-record.
  EXPECT_EQ(attr("d2-z-file", "albumId"), other);
}

// A track in two groups: once merged, the later group reads it as its
// survivor, also when that group runs in a later task.
TEST_F(MusicTitleRepairTest, DuplicateTracksFollowEarlierMerges) {
  MusicCatalogBuilder b;
  const std::string record = b.addAlbum({.id = "a-record", .title = "Record"});
  b.addAlbum({.id = "a-unknown", .title = "Unknown Album"});
  b.addTrack({.id = "m-best", .title = "Song", .albumId = record, .album = "Record"});
  // This track is in both groups. In g-a it loses to m-best, with rank 20 against 0. In g-c it
  // would meet m-last with the same rank, but by then it has to be read as m-best.
  b.addTrack({.id = "m-both", .title = "Song", .albumId = "a-unknown", .album = "Unknown Album"});
  b.addTrack({.id = "m-last", .title = "Song", .albumId = "a-unknown", .album = "Unknown Album"});
  b.addFile({.id = "g-a", .path = "/m/a.flac", .trackId = "m-best"});
  b.addFile({.id = "g-c", .path = "/m/c.flac", .trackId = "m-both"});
  // Enough groups between the two that they fall into different tasks.
  constexpr int kFillers = 12;
  for (int i = 0; i < kFillers; ++i) {
    const std::string n = fmt::format("{:02d}", i);
    b.addTrack({.id = "x-" + n + "-1", .title = "Song", .albumId = record, .album = "Record"});
    b.addTrack({.id = "x-" + n + "-2", .title = "Song", .albumId = record, .album = "Record"});
    // The ids "g-b-00" to "g-b-11" sort between "g-a" and "g-c", which puts the filler groups
    // between the two that share a track.
    b.addFile({.id = "g-b-" + n, .path = "/m/b" + n + ".flac", .trackId = "x-" + n + "-1"});
  }
  build(b);
  exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES('g-a','m-both','')");
  exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES('g-c','m-last','')");
  for (int i = 0; i < kFillers; ++i) {
    const std::string n = fmt::format("{:02d}", i);
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?,?,'')",
         {"g-b-" + n, "x-" + n + "-2"});
  }

  // One track goes for each of the 12 filler files, and m-both and m-last go as well, 14 in all.
  EXPECT_EQ(settled(&repairDuplicateTracksByFile, &MusicArtistRepairReport::duplicateTracks),
            kFillers + 2);
  EXPECT_EQ(text("SELECT group_concat(DISTINCT entity_id) FROM file_entities WHERE file_id IN "
                 "('g-a','g-c')"),
            "m-best");
  // The journal must name the track that is still there. m-both was already merged away when this
  // group's turn came.
  EXPECT_EQ(text("SELECT survivor_id FROM music_repair_journal WHERE entity_id='m-last'"),
            "m-best");
}

TEST_F(MusicTitleRepairTest, LooseSingleAlbums) {
  MusicCatalogBuilder b;
  struct Case {
    const char* label;
    MusicCatalogAlbum album;
    std::vector<MusicCatalogTrack> tracks;
    bool changes;
    std::string title{}, name{};  // when it changes
  };
  // An album changes only if its own title is missing, it has exactly one track, and that track
  // offers a real title. The title comes from the track's title or else from its name after the
  // slash, so "file:b/Tune" gives "Tune". The artist is taken from the attribute or else from the
  // old name, which is why "whatever" leaves no trace in "Beta — Tune".
  const std::vector<Case> cases = {
      {"artist from the old name",
       {.id = "s-alpha", .canonicalName = "Alpha \u2014 Unknown Album"},
       {{.id = "s-alpha-1", .title = "Song", .albumId = "s-alpha", .album = "Unknown Album"}},
       true,
       "Song",
       "Alpha \u2014 Song"},
      {"untitled in capitals, artist attribute, title from the track's name",
       {.id = "s-beta", .title = "UNKNOWN ALBUM", .artist = "Beta", .canonicalName = "whatever"},
       {{.id = "s-beta-1", .albumId = "s-beta", .canonicalName = "file:b/Tune"}},
       true,
       "Tune",
       "Beta \u2014 Tune"},
      {"blank title attribute, track reached by its edge only",
       {.id = "s-gamma", .title = " ", .canonicalName = "Gamma \u2014 Music"},
       {},
       true,
       "Edge Song",
       "Gamma \u2014 Edge Song"},
      {"two tracks",
       {.id = "s-two", .canonicalName = "Delta \u2014 Unknown Album"},
       {{.id = "s-two-1", .title = "One", .albumId = "s-two"},
        {.id = "s-two-2", .title = "Two", .albumId = "s-two"}},
       false},
      {"track titled as a missing album",
       {.id = "s-missing", .canonicalName = "Eps \u2014 Unknown Album"},
       {{.id = "s-missing-1", .title = "Unknown Album", .albumId = "s-missing"}},
       false},
      {"titled album",
       {.id = "s-titled", .title = "Record"},
       {{.id = "s-titled-1", .title = "Song", .albumId = "s-titled"}},
       false},
      {"no track", {.id = "s-empty", .canonicalName = "Zeta \u2014 Unknown Album"}, {}, false},
  };
  int64_t want = 0;
  for (const Case& c : cases) {
    b.addAlbum(c.album);
    for (const MusicCatalogTrack& t : c.tracks) b.addTrack(t);
    want += c.changes ? 1 : 0;
  }
  // The album that already has the name the first case takes.
  b.addAlbum({.id = "s-existing", .title = "Song", .canonicalName = "Alpha \u2014 Song"});
  // The albumId of this track points to s-titled, so s-gamma can reach it only through the edge
  // added next. s-titled now has two tracks, but its real title rules it out anyway.
  b.addTrack({.id = "s-edge", .title = "Edge Song", .albumId = "s-titled", .album = "Record"});
  b.addHasTrack({.albumId = "s-gamma", .trackId = "s-edge", .role = "0 001 "});
  build(b);
  std::map<std::string, std::string> before;
  for (const Case& c : cases) before[c.album.id] = row(c.album.id);
  const std::string existing = row("s-existing");

  EXPECT_EQ(settled(&repairLooseSingleAlbums, &MusicArtistRepairReport::looseSingleAlbums), want);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.changes) {
      EXPECT_EQ(row(c.album.id), before[c.album.id]);
      continue;
    }
    EXPECT_EQ(attr(c.album.id, "title"), c.title);
    // The repair also marks the album as a single, which json_extract reports as 1.
    EXPECT_EQ(attr(c.album.id, "single"), "1");
    EXPECT_EQ(text("SELECT sort_name FROM entities WHERE id=?", {c.album.id}), c.title);
    EXPECT_EQ(text("SELECT canonical_name FROM entities WHERE id=?", {c.album.id}), c.name);
    // Tracks that point to the album by albumId take over its new title. The list of s-gamma is
    // empty, so its edge-only track is checked separately below.
    for (const MusicCatalogTrack& t : c.tracks) EXPECT_EQ(attr(t.id, "album"), c.title);
  }
  // Two albums of one name stay two; the edge-only track keeps its album.
  EXPECT_EQ(row("s-existing"), existing);
  EXPECT_EQ(attr("s-edge", "album"), "Record");
}

TEST_F(MusicTitleRepairTest, NormalizeAlbumCanonicalNames) {
  MusicCatalogBuilder b;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Alpha \u2014 1999 - Title", "Alpha \u2014 Title"},
      {"1999 - Title", "Title"},
      {"Title [source:3fa9c2]", "Title"},
      {"Title [source:3f]", "Title [source:3f]"},
      {"1750 - Title", "1750 - Title"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    b.addAlbum({.id = "n-" + std::to_string(i), .title = "Title", .canonicalName = cases[i].first});
  }
  build(b);
  const std::string stamp = text("SELECT updated_at FROM entities WHERE id='n-0'");

  // Fits the normalisation, which answers a count or an error and takes no report, to the form
  // settled() expects. The lambda must not capture anything, or it would no longer convert to the
  // plain function pointer Step.
  auto step = [](const base::Context& c, const MusicRepairEnv& e, MusicArtistRepairReport& r) {
    auto n = NormalizeMusicAlbumCanonicalNames(c, e);
    if (!n) return n.error();
    r.pollutedAlbumTitles += *n;  // carried in a counter of its own for the checks
    return base::Error();
  };
  // The first three names change. The last two look alike but break a rule, one with too few
  // digits and one with a year out of range.
  EXPECT_EQ(settled(step, &MusicArtistRepairReport::pollutedAlbumTitles), 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const std::string id = "n-" + std::to_string(i);
    EXPECT_EQ(text("SELECT canonical_name FROM entities WHERE id=?", {id}), cases[i].second);
    // The lookup key has to match the name as it is now stored, so a rename that left the old key
    // behind would fail here.
    EXPECT_EQ(text("SELECT lookup_key FROM entities WHERE id=?", {id}),
              textnorm::LookupKey(cases[i].second));
  }
  // Only the name is written.
  EXPECT_EQ(text("SELECT updated_at FROM entities WHERE id='n-0'"), stamp);
}

// More than a page of suspect names, the first page of which changes
// nothing: the pass goes on to the later pages.
TEST_F(MusicTitleRepairTest, NormalizationPagesThroughEverySuspectName) {
  MusicCatalogBuilder b;
  constexpr int kUnchanged = 520;
  constexpr int kChanged = 130;
  // The padded numbers make the ids sort in the order of i. All 520 names with the year 1750,
  // which are suspect but never change, therefore come before the 130 with 1999.
  for (int i = 0; i < kUnchanged + kChanged; ++i) {
    const std::string n = fmt::format("{:04d}", i);
    b.addAlbum({.id = "p-" + n,
                .title = "Title " + n,
                .canonicalName = (i < kUnchanged ? "1750 - Title " : "1999 - Title ") + n});
  }
  build(b);
  auto n = NormalizeMusicAlbumCanonicalNames(ctx_, env());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, kChanged);
  // Matches only names reduced to the title and its four digits, from "Title 0520" to "Title
  // 0649".
  EXPECT_EQ(text("SELECT COUNT(*) FROM entities WHERE type='music.album' AND "
                 "canonical_name GLOB 'Title [0-9][0-9][0-9][0-9]'"),
            std::to_string(kChanged));
  // The names with a year out of range are all still there, so none was shortened along the way.
  EXPECT_EQ(text("SELECT COUNT(*) FROM entities WHERE type='music.album' AND "
                 "canonical_name GLOB '1750 - Title *'"),
            std::to_string(kUnchanged));
}

// --- a write between the plan and its task ---

// Every repair plans, then another writer changes what the plan read before
// the first task runs: the task reads the rows again and leaves the changed
// ones to that writer.
TEST_F(MusicTitleRepairTest, TasksReadTheirRowsAgain) {
  MusicCatalogBuilder b;
  b.addAlbum({.id = "a-1", .title = "Music/Record", .canonicalName = "Alpha \u2014 Music/Record"});
  b.addAlbum({.id = "a-2", .title = "Downloads/Kept", .canonicalName = "Downloads/Kept"});
  b.addAlbum({.id = "a-loose", .canonicalName = "Alpha \u2014 Unknown Album"});
  b.addAlbum({.id = "a-year", .title = "Year", .canonicalName = "1999 - Year"});
  b.addTrack({.id = "t-1", .title = "Music/01 - Song", .albumId = "a-1", .trackNo = 1});
  // The control of the first case: no other writer touches it there, so it must still be repaired.
  // The last case later moves it to a-loose as the second track.
  b.addTrack({.id = "t-2", .title = "Music/02 - Kept", .albumId = "a-1", .trackNo = 2});
  b.addTrack({.id = "t-loose", .title = "Single", .albumId = "a-loose"});
  b.addTrack({.id = "t-dup-1", .title = "Dup", .albumId = "a-1"});
  b.addTrack({.id = "t-dup-2", .title = "Dup", .albumId = "a-1"});
  // Not linked to the file yet. The other writer of the third case adds that link after the plan
  // has seen only a pair.
  b.addTrack({.id = "t-dup-3", .title = "Dup", .albumId = "a-1"});
  b.addFile({.id = "f-dup", .path = "/m/dup.flac", .trackId = "t-dup-1"});
  build(b);
  exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES('f-dup','t-dup-2','')");

  struct Case {
    const char* label;
    Step step;
    std::string sql;  // the other writer's change
    int64_t MusicArtistRepairReport::*counter;
    int64_t want;
    std::vector<std::pair<std::string, std::string>> checks;  // query, want
  };
  // "Music/Mine" is itself a polluted title. A task that only asked whether the title still needs
  // repair would turn it into "Mine", so these checks show that the row is compared with what the
  // plan read. In the last two cases the group or album no longer has the planned tracks, and
  // nothing is repaired.
  const std::vector<Case> cases = {
      {"a track retitled meanwhile",
       &repairPollutedTrackTitles,
       "UPDATE entities SET attrs=json_set(attrs,'$.title','Music/Mine') WHERE id='t-1'",
       &MusicArtistRepairReport::pollutedTrackTitles,
       1,
       {{"SELECT json_extract(attrs,'$.title') FROM entities WHERE id='t-1'", "Music/Mine"},
        {"SELECT json_extract(attrs,'$.title') FROM entities WHERE id='t-2'", "Kept"}}},
      {"an album retitled meanwhile",
       &repairPollutedAlbumTitles,
       "UPDATE entities SET attrs=json_set(attrs,'$.title','Music/Mine') WHERE id='a-1'",
       &MusicArtistRepairReport::pollutedAlbumTitles,
       1,
       {{"SELECT canonical_name FROM entities WHERE id='a-1'", "Alpha \u2014 Music/Record"},
        {"SELECT canonical_name FROM entities WHERE id='a-2'", "Kept"}}},
      {"a third track linked meanwhile",
       &repairDuplicateTracksByFile,
       "INSERT INTO file_entities(file_id,entity_id,role) VALUES('f-dup','t-dup-3','')",
       &MusicArtistRepairReport::duplicateTracks,
       0,
       {{"SELECT COUNT(*) FROM file_entities WHERE file_id='f-dup'", "3"}}},
      {"a second track meanwhile",
       &repairLooseSingleAlbums,
       "UPDATE entities SET attrs=json_set(attrs,'$.albumId','a-loose') WHERE id='t-2'",
       &MusicArtistRepairReport::looseSingleAlbums,
       0,
       {{"SELECT canonical_name FROM entities WHERE id='a-loose'", "Alpha \u2014 Unknown Album"}}},
  };
  // The cases run in turn on one catalogue and leave their changes behind, so their order matters
  // and each one touches rows the next ones don't rely on being fresh.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new environment for each case, so the hook set below and the local flag it refers to don't
    // outlive the case.
    MusicRepairEnv e = env();
    bool wrote = false;
    // The hook may run before several tasks, but the other writer's change is to happen once,
    // ahead of the first.
    e.beforeTask = [&] {
      if (wrote) return;
      wrote = true;
      exec(c.sql);
    };
    // A single run and not settled(): a row left to the other writer can still be polluted, and a
    // second run would then rightly repair it.
    EXPECT_EQ(once(c.step, c.counter, e).*c.counter, c.want);
    // Proves that the repair had planned something and started a task. Without this, the cases
    // that want 0 would also pass if the plan had been empty.
    EXPECT_TRUE(wrote);
    for (const auto& [query, want] : c.checks) EXPECT_EQ(text(query), want);
  }

  // A name renamed meanwhile is normalised as it reads now.
  MusicRepairEnv e = env();
  e.beforeTask = [&] {
    // The planned name "1999 - Year" would have become "Year". The result "Other" can only come
    // from reading this new name, which has to lose both its year and its source mark.
    exec("UPDATE entities SET canonical_name='2001 - Other [source:beef]' WHERE id='a-year'");
  };
  auto n = NormalizeMusicAlbumCanonicalNames(ctx_, e);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(text("SELECT canonical_name FROM entities WHERE id='a-year'"), "Other");
}

}  // namespace title_repair_test
}  // namespace
}  // namespace orvane::graph
