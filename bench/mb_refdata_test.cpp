/*
 * Archives written from generated models are checked against those same models, and one test
 * checks the models alone. The fixture writes three sets once per suite, unpacks each archive with
 * xz and tar, and keeps the listings and lines in static maps. Tests then parse the lines, build a
 * model again from the same arguments, and compare the record at the same position. The JSON
 * helpers turn absent members into neutral values, so absences in the dump and empty model fields
 * meet as equals. The checks hold only while the tests' model arguments match those of the
 * fixture.
 */
#include "mb_refdata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "proc/process.h"

namespace orvane::bench::mb {
namespace {

namespace fs = std::filesystem;

// Single quotes keep the shell from expanding anything in a path. The text itself must hold no
// single quote, which would end the quoting early.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The standard output of a shell pipeline; a failure of its last command
// fails the test.
std::string shell(const std::string& cmd) {
  proc::SpawnSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", cmd};
  proc::OutputLimits limits;
  // 256 << 20 is 268,435,456 bytes, far above the line of about 1 MiB in the huge set. Output over
  // the limit is reported below through outCut, since a shortened text would otherwise look like
  // missing lines.
  limits.stdoutBytes = 256 << 20;
  auto got = proc::Run(base::Context::Background(), spec, limits);
  EXPECT_TRUE(got.ok()) << cmd;
  // EXPECT does not leave the function, so this return keeps the lines below from reading a result
  // that is not there.
  if (!got) return "";
  EXPECT_FALSE(got->exit) << cmd << ": " << got->exit.message() << ": " << got->err;
  EXPECT_FALSE(got->outCut) << cmd;
  return got->out;
}

// A line feed at the end of the text adds no empty last entry: "a\nb\n" gives two lines and an
// empty text gives none. The line counts compared with the model rely on this.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A member of a JSON object as the index reads it: absent and null read
// as empty text or 0.
std::string text(const base::JsonValue& v, std::string_view key) {
  // A value that is no object also reads as empty text. That allows chains such as text(member(v,
  // "area"), "name") when the area is absent or null.
  const auto* o = v.if_object();
  if (o == nullptr) return "";
  const auto* m = o->if_contains(key);
  if (m == nullptr || m->is_null()) return "";
  EXPECT_TRUE(m->is_string()) << key;
  return m->is_string() ? std::string(m->get_string()) : "";
}

// Unlike text, this goes straight to as_object, so the value passed must be an object. A null
// track length comes back as 0, the value the model uses for it.
int64_t integer(const base::JsonValue& v, std::string_view key) {
  const auto* m = v.as_object().if_contains(key);
  if (m == nullptr || m->is_null()) return 0;
  EXPECT_TRUE(m->is_int64()) << key;
  return m->is_int64() ? m->get_int64() : 0;
}

const base::JsonValue& member(const base::JsonValue& v, std::string_view key) {
  // The shared null lives as long as the program, so the returned reference stays valid when the
  // member is absent. Otherwise the reference points into v and must not outlive it.
  static const base::JsonValue kNull;
  const auto* m = v.as_object().if_contains(key);
  return m == nullptr ? kNull : *m;
}

const base::JsonArray& list(const base::JsonValue& v, std::string_view key) {
  static const base::JsonArray kEmpty;
  const auto* m = v.as_object().if_contains(key);
  // A member of the wrong type also gives the empty array. It then shows up as a size mismatch in
  // the caller, not here.
  return m == nullptr || !m->is_array() ? kEmpty : m->get_array();
}

// The credit text of an "artist-credit" list, and the artists' ids.
std::string creditText(const base::JsonArray& credits, std::vector<std::string>* ids = nullptr) {
  std::string out;
  for (const auto& c : credits) {
    out += text(c, "name") + text(c, "joinphrase");
    // One entry is added for each credit, an empty one if the id is absent, so ids keeps the
    // length and order of the credits.
    if (ids != nullptr) ids->push_back(text(member(c, "artist"), "id"));
  }
  // Spaces are cut at both ends of the joined text only: "A" with " & " and then "B" stays "A &
  // B". A text of nothing but spaces has no first position and becomes empty.
  const auto b = out.find_first_not_of(' ');
  const auto e = out.find_last_not_of(' ');
  return b == std::string::npos ? "" : out.substr(b, e - b + 1);
}

void expectCredits(const base::JsonArray& got, const std::vector<Credit>& want) {
  std::vector<std::string> ids;
  EXPECT_EQ(creditText(got, &ids), CreditText(want));
  // The sizes must agree before the loop indexes both sides. A fatal failure here leaves this
  // helper only; the calling test goes on with its next check.
  ASSERT_EQ(ids.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(ids[k], want[k].artistID);
    EXPECT_EQ(text(member(got[k], "artist"), "name"), want[k].artistName);
    EXPECT_EQ(text(member(got[k], "artist"), "sort-name"), want[k].sortName);
  }
}

// Compared position by position, so the order of the genres counts as well as their names and
// counts.
void expectGenres(const base::JsonArray& got, const std::vector<Tag>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(text(got[k], "name"), want[k].name);
    EXPECT_EQ(integer(got[k], "count"), want[k].count);
  }
}

constexpr Counts kCounts{300, 230, 160, 20};
// 1,048,576 bytes, the size asked for the one long release line in the huge set.
constexpr int64_t kHugeBytes = 1 << 20;

// Writing, compressing and unpacking happen once for the whole suite, and the tests share the
// results through the static members. Tests must treat the directory and both maps as read-only,
// or they would depend on the order in which they run.
class MBRefdataTest : public ::testing::Test {
 protected:
  // Writes a set of each shape and one with a huge line, and reads every
  // archive back once.
  static void SetUpTestSuite() {
    // The process id in the name keeps two runs at the same time from writing to, or removing,
    // each other's directory.
    dir_ = new std::string(
        (fs::temp_directory_path() / ("mb_refdata_test_" + std::to_string(::getpid()))).string());
    lines_ = new std::map<std::string, std::vector<std::string>>();
    listings_ = new std::map<std::string, std::vector<std::string>>();
    for (const auto& [name, model] : sets()) {
      const std::string dir = *dir_ + "/" + name;
      fs::create_directories(dir);
      WriteOptions opts;
      opts.threads = 3;
      // A count of 300 is 8 x 37 + 4, so the lines do not divide evenly into chunks of this size.
      opts.chunkLines = 37;  // several chunks a member
      for (const ArchiveOutcome& o : WriteSet(model, dir, opts)) {
        ASSERT_FALSE(o.err) << o.file << ": " << o.err.message();
        EXPECT_GT(o.bytes, 0u);
        // The archive must come out smaller than the JSON it holds, which shows that the
        // compression took effect.
        EXPECT_GT(o.jsonBytes, o.bytes) << o.file;
      }
      for (std::string_view entity : kEntities) {
        const std::string archive = quoted(dir + "/" + ArchiveName(entity));
        // The key is the set name, a slash and the entity, such as "real/release". lines() and the
        // listing test build the same key.
        const std::string key = name + "/" + std::string(entity);
        (*listings_)[key] = splitLines(shell("xz -dc " + archive + " | tar -tf -"));
        (*lines_)[key] =
            splitLines(shell("xz -dc " + archive + " | tar -xOf - mbdump/" + std::string(entity)));
      }
    }
  }
  static void TearDownTestSuite() {
    // The directory goes first, because its path is read from the string freed on the next line.
    fs::remove_all(*dir_);
    delete dir_;
    delete lines_;
    delete listings_;
  }

  // The tests build these models again from the same counts, shape and seed, so a change here must
  // be made there too. "real" and "huge" differ only in the huge size, which lets the huge test
  // compare their other lines.
  static std::vector<std::pair<std::string, Model>> sets() {
    return {{"real", Model(kCounts, Shape::kReal, 7)},
            {"lean", Model(kCounts, Shape::kLean, 7)},
            {"huge", Model(kCounts, Shape::kReal, 7, kHugeBytes)}};
  }

  static const std::vector<std::string>& lines(const std::string& set, std::string_view entity) {
    // at() throws on an unknown set or entity, so a mistyped name cannot pass as an empty archive.
    return lines_->at(set + "/" + std::string(entity));
  }

  // Every line of an entity parsed, both shapes, with the model of its
  // set; fn(shape name, position, value).
  template <typename Fn>
  static void eachLine(std::string_view entity, Fn&& fn) {
    // "huge" is left out here and has its own test. The name passed to fn tells the callback which
    // shape to build its model with.
    for (const char* set : {"real", "lean"}) {
      const auto& all = lines(set, entity);
      for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(std::string(set) + " " + std::string(entity) + " line " + std::to_string(i));
        auto v = base::ParseJson(all[i]);
        // A line that does not parse ends the walk over both sets. An ASSERT inside fn ends only
        // that one call, and the walk goes on with the next line.
        ASSERT_TRUE(v.ok()) << v.error().message();
        ASSERT_TRUE(v->is_object());
        // The position in the file doubles as the index into the model, so these comparisons also
        // prove that lines are written in model order.
        fn(set, static_cast<int64_t>(i), *v);
      }
    }
  }

  static std::string* dir_;
  static std::map<std::string, std::vector<std::string>>* lines_;
  static std::map<std::string, std::vector<std::string>>* listings_;
};
std::string* MBRefdataTest::dir_ = nullptr;
std::map<std::string, std::vector<std::string>>* MBRefdataTest::lines_ = nullptr;
std::map<std::string, std::vector<std::string>>* MBRefdataTest::listings_ = nullptr;

TEST_F(MBRefdataTest, ArchivesHoldTheDumpFilesThenOneLineAnEntity) {
  const Model model(kCounts, Shape::kReal, 7);
  for (const char* set : {"real", "lean", "huge"}) {
    const std::string dir = *dir_ + "/" + set;
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files.insert(e.path().filename().string());
    // No temporary member file is left behind.
    EXPECT_EQ(files, (std::set<std::string>{"VERSION", "artist.tar.xz", "label.tar.xz",
                                            "release-group.tar.xz", "release.tar.xz"}))
        << set;
    EXPECT_EQ(shell("cat " + quoted(dir + "/VERSION")), std::string(kDefaultVersion) + "\n");
    for (std::string_view entity : kEntities) {
      SCOPED_TRACE(std::string(set) + " " + std::string(entity));
      // Compared as a vector, so order matters and an extra or repeated entry fails: six files at
      // the top level, then the directory, then the entity's own file last.
      const std::vector<std::string> want = {"COPYING",         "JSON_DUMPS_SCHEMA_NUMBER",
                                             "README",          "REPLICATION_SEQUENCE",
                                             "SCHEMA_SEQUENCE", "TIMESTAMP",
                                             "mbdump/",         "mbdump/" + std::string(entity)};
      EXPECT_EQ(listings_->at(std::string(set) + "/" + std::string(entity)), want);
      // One model serves all three sets, because shape and huge size do not change how many
      // records there are.
      EXPECT_EQ(static_cast<int64_t>(lines(set, entity).size()), model.count(entity));
    }
  }
}

TEST_F(MBRefdataTest, ReleaseLinesAreTheModelsReleasesAndTracks) {
  // These count special cases over the lines of both shapes, vinyl over the real shape only. They
  // are checked at the end, since a comparison proves nothing about a case that never occurs.
  int multiDisc = 0, noLabel = 0, nullLength = 0, vinyl = 0;
  eachLine("release", [&](const char* set, int64_t i, const base::JsonValue& v) {
    const Model model(kCounts, std::string_view(set) == "real" ? Shape::kReal : Shape::kLean, 7);
    const Release r = model.release(i);
    EXPECT_EQ(text(v, "id"), r.id);
    EXPECT_EQ(text(v, "title"), r.title);
    EXPECT_EQ(text(v, "date"), r.date);
    EXPECT_EQ(text(v, "country"), r.country);
    EXPECT_EQ(text(member(v, "release-group"), "id"), r.releaseGroupID);
    // The id stored in the release must be the one derived from the group's index, or the release
    // would point at no line of the release-group archive.
    EXPECT_EQ(r.releaseGroupID, model.mbid("release-group", r.releaseGroup));
    expectCredits(list(v, "artist-credit"), r.credits);
    const auto& labels = list(v, "label-info");
    // Fatal on a mismatch, because the branch below reads labels[0]. Only the first entry is
    // compared with the model's label and catalog number; for the rest the number of entries is
    // checked.
    ASSERT_EQ(static_cast<int>(labels.size()), r.labelInfos);
    if (labels.empty()) {
      EXPECT_EQ(r.label, "");
      EXPECT_EQ(r.catalogNumber, "");
      ++noLabel;
    } else {
      EXPECT_EQ(text(member(labels[0], "label"), "name"), r.label);
      EXPECT_EQ(text(labels[0], "catalog-number"), r.catalogNumber);
    }
    const auto& media = list(v, "media");
    ASSERT_EQ(media.size(), r.media.size());
    if (media.size() > 1) ++multiDisc;
    // The model lists the tracks of all media in one run, while the JSON nests them by medium. The
    // index "at" is therefore not reset between media: after a first disc of 10 tracks, the second
    // disc starts at tracks[10].
    const std::vector<Track> tracks = model.tracks(r);
    ASSERT_EQ(static_cast<int64_t>(tracks.size()), r.tracks);
    int64_t sum = 0;
    std::size_t at = 0;
    for (std::size_t m = 0; m < media.size(); ++m) {
      EXPECT_EQ(integer(media[m], "position"), static_cast<int64_t>(m) + 1);
      EXPECT_EQ(integer(media[m], "track-count"), r.media[m].tracks);
      sum += integer(media[m], "track-count");
      const auto& listed = list(media[m], "tracks");
      ASSERT_EQ(static_cast<int64_t>(listed.size()), r.media[m].tracks);
      for (const auto& t : listed) {
        const Track& want = tracks[at++];
        EXPECT_EQ(want.disc, static_cast<int64_t>(m) + 1);
        EXPECT_EQ(integer(t, "position"), want.pos);
        EXPECT_EQ(text(t, "title"), want.title);
        // A null length reads as 0 and so matches the model's 0. The counter below relies on that
        // same meaning of 0.
        EXPECT_EQ(integer(t, "length"), want.length);
        const auto& rec = member(t, "recording");
        EXPECT_EQ(text(rec, "id"), want.recordingID);
        EXPECT_EQ(text(rec, "title"), want.recordingTitle);
        EXPECT_EQ(integer(rec, "length"), want.recordingLength);
        if (want.length == 0) ++nullLength;
        // Lean lines carry no track number, so ids and numbers of tracks are compared in the real
        // shape only.
        if (std::string_view(set) == "real") {
          EXPECT_EQ(text(t, "id"), want.id);
          EXPECT_EQ(text(t, "number"), want.number);
          // A number such as "A1" names a side of a record instead of a plain count, so a reader
          // cannot treat the member as an integer.
          if (want.number[0] == 'A' || want.number[0] == 'B') ++vinyl;
        }
      }
    }
    // The track counts of the media must add up to the release's own total.
    EXPECT_EQ(sum, r.tracks);
  });
  // The cases an ingest must handle are among the lines.
  EXPECT_GT(multiDisc, 0);
  EXPECT_GT(noLabel, 0);
  EXPECT_GT(nullLength, 0);
  EXPECT_GT(vinyl, 0);
}

TEST_F(MBRefdataTest, ReleaseGroupLabelAndArtistLinesAreTheModels) {
  eachLine("release-group", [&](const char* set, int64_t g, const base::JsonValue& v) {
    const Model model(kCounts, std::string_view(set) == "real" ? Shape::kReal : Shape::kLean, 7);
    const ReleaseGroup rg = model.releaseGroup(g);
    EXPECT_EQ(text(v, "id"), rg.id);
    EXPECT_EQ(text(v, "title"), rg.title);
    EXPECT_EQ(text(v, "primary-type"), rg.primaryType);
    EXPECT_EQ(text(v, "first-release-date"), rg.firstReleaseDate);
    expectCredits(list(v, "artist-credit"), rg.credits);
    expectGenres(list(v, "genres"), rg.genres);
  });
  eachLine("label", [&](const char* set, int64_t k, const base::JsonValue& v) {
    const Model model(kCounts, std::string_view(set) == "real" ? Shape::kReal : Shape::kLean, 7);
    const Label l = model.label(k);
    EXPECT_EQ(text(v, "id"), l.id);
    EXPECT_EQ(text(v, "name"), l.name);
    EXPECT_EQ(text(v, "type"), l.type);
    EXPECT_EQ(text(member(v, "area"), "name"), l.area);
  });
  int aliases = 0;
  eachLine("artist", [&](const char* set, int64_t j, const base::JsonValue& v) {
    const Model model(kCounts, std::string_view(set) == "real" ? Shape::kReal : Shape::kLean, 7);
    const Artist a = model.artist(j);
    EXPECT_EQ(text(v, "id"), a.id);
    EXPECT_EQ(text(v, "name"), a.name);
    // The name can be had without building the whole artist, and both ways must give the same
    // text.
    EXPECT_EQ(model.artistName(j), a.name);
    EXPECT_EQ(text(v, "sort-name"), a.sortName);
    EXPECT_EQ(text(v, "type"), a.type);
    EXPECT_EQ(text(member(v, "area"), "name"), a.area);
    EXPECT_EQ(text(member(v, "life-span"), "begin"), a.begin);
    EXPECT_EQ(text(member(v, "life-span"), "end"), a.end);
    expectGenres(list(v, "genres"), a.genres);
    const auto& got = list(v, "aliases");
    ASSERT_EQ(got.size(), a.aliases.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(text(got[k], "name"), a.aliases[k].name);
      EXPECT_EQ(text(got[k], "sort-name"), a.aliases[k].sortName);
      EXPECT_EQ(text(got[k], "locale"), a.aliases[k].locale);
      EXPECT_EQ(text(got[k], "type"), a.aliases[k].type);
      const auto& primary = member(got[k], "primary");
      EXPECT_TRUE(primary.is_bool() || primary.is_null());
      // Null and false both stand for an alias that is not primary, so either one matches a false
      // in the model.
      EXPECT_EQ(primary.is_bool() && primary.get_bool(), a.aliases[k].primary);
      ++aliases;
    }
  });
  EXPECT_GT(aliases, 0);
  // The special artists and label keep their published MBIDs.
  const Model model(kCounts, Shape::kLean, 7);
  EXPECT_EQ(model.artist(0).name, "Various Artists");
  EXPECT_EQ(model.mbid("artist", 0), "89ad4ac3-39f7-470e-963a-56509c546377");
  EXPECT_EQ(model.label(0).name, "[no label]");
}

TEST_F(MBRefdataTest, RealLinesCarryThePublishedMembersAndLeanOnesLeaveThemOut) {
  // Members only the real shape writes, by entity.
  const std::vector<std::pair<std::string_view, std::string>> realOnly = {
      {"release", "\"release-events\":"},
      {"release", "\"cover-art-archive\":"},
      {"release", "\"text-representation\":"},
      {"release", "\"number\":"},
      {"release", "\"packaging\":"},
      {"release", "\"relations\":"},
      {"release-group", "\"secondary-types\":"},
      {"release-group", "\"tags\":"},
      {"artist", "\"ended\":"},
      {"artist", "\"ipis\":"},
      {"artist", "\"begin-area\":"},
      {"label", "\"label-code\":"}};
  // The raw text is searched with the quotes and the colon in the key. That keeps "number": from
  // matching inside "catalog-number":, where a hyphen and not a quote comes before the word.
  for (const auto& [entity, key] : realOnly) {
    SCOPED_TRACE(std::string(entity) + " " + key);
    const std::string& real = lines("real", entity).at(5);
    const std::string& lean = lines("lean", entity).at(5);
    EXPECT_NE(real.find(key), std::string::npos);
    EXPECT_EQ(lean.find(key), std::string::npos);
  }
  uint64_t real = 0, lean = 0;
  for (const std::string& l : lines("real", "release")) real += l.size();
  for (const std::string& l : lines("lean", "release")) lean += l.size();
  EXPECT_GT(real, 5 * lean);
  // Texts with what a JSON reader must decode or keep: escaped quotes and
  // line feeds, raw <, > and &, and multi-byte UTF-8.
  std::string all;
  for (std::string_view entity : kEntities) {
    for (const std::string& l : lines("real", entity)) all += l;
  }
  for (std::string_view want : {"\\\"", "\\n", "<", ">", "&", "é", "ö", "е" /* Cyrillic */, "の"}) {
    EXPECT_NE(all.find(want), std::string::npos) << want;
  }
}

TEST_F(MBRefdataTest, TheHugeLineHasTheSizeAskedAndTheModelsTracks) {
  const Model model(kCounts, Shape::kReal, 7, kHugeBytes);
  const auto& all = lines("huge", "release");
  ASSERT_EQ(static_cast<int64_t>(all.size()), kCounts.releases);
  const int64_t at = model.hugeIndex();
  ASSERT_GE(at, 0);
  const auto size = static_cast<double>(all[at].size());
  // The size may miss the request by less than a tenth either way: more than 943,718 and less than
  // 1,153,434 bytes.
  EXPECT_GT(size, 0.9 * kHugeBytes);
  EXPECT_LT(size, 1.1 * kHugeBytes);
  auto v = base::ParseJson(all[at]);
  ASSERT_TRUE(v.ok());
  const Release r = model.release(at);
  int64_t tracks = 0;
  for (const auto& m : list(*v, "media")) tracks += static_cast<int64_t>(list(m, "tracks").size());
  EXPECT_EQ(tracks, r.tracks);
  EXPECT_GT(r.media.size(), 1u);
  // The others are as without it.
  const Model plain(kCounts, Shape::kReal, 7);
  // The line just before the long one must match the real set byte for byte, so adding the long
  // release does not shift the random values of its neighbours.
  EXPECT_EQ(all[at - 1], lines("real", "release")[at - 1]);
  EXPECT_EQ(model.release(at + 1).tracks, plain.release(at + 1).tracks);
  EXPECT_NE(r.tracks, plain.release(at).tracks);
}

// Needs no archives, so it stands outside the fixture and can use far larger counts.
TEST(MBRefdataModel, KeysRepeatAsPublishedTitlesDo) {
  // At 200,000 releases a common title is shared by more than 400 groups,
  // releases follow their groups, and the tracks average about 11.
  const Model model(CountsFor(200'000), Shape::kLean, kDefaultSeed);
  const Counts& c = model.counts();
  EXPECT_EQ(c.releaseGroups, 156'000);
  std::map<std::string, int> groupTitles;
  for (int64_t g = 0; g < c.releaseGroups; ++g) ++groupTitles[model.releaseGroup(g).title];
  int most = 0;
  for (const auto& [title, n] : groupTitles) most = std::max(most, n);
  EXPECT_GT(most, 400);
  // More than 78,000 distinct titles must remain, so the repeats gather on some titles while many
  // others stay rare.
  EXPECT_GT(groupTitles.size(), static_cast<std::size_t>(c.releaseGroups / 2));

  std::set<std::string> ids;
  std::set<int64_t> groups;
  int64_t tracks = 0, joined = 0;
  constexpr int64_t kSample = 20'000;
  for (int64_t i = 0; i < kSample; ++i) {
    const Release r = model.release(i);
    const ReleaseGroup rg = model.releaseGroup(r.releaseGroup);
    ASSERT_EQ(r.id.size(), 36u);
    // Index 14 is the first digit of the third group, the UUID version: in 89ad4ac3-39f7-470e it
    // is the 4 of 470e.
    EXPECT_EQ(r.id[14], '4');
    ids.insert(r.id);
    tracks += r.tracks;
    // A release may add to its group's title but must begin with it.
    EXPECT_TRUE(r.title.starts_with(rg.title)) << r.title;
    EXPECT_EQ(CreditText(r.credits), CreditText(rg.credits));
    // A release is not older than its group's first.
    if (r.year > 0) {
      EXPECT_GE(r.year, rg.year);
    }
    // insert reports false when the group was already seen, so joined counts the releases that
    // share a group with an earlier one.
    if (!groups.insert(r.releaseGroup).second) ++joined;
  }
  EXPECT_EQ(static_cast<int64_t>(ids.size()), kSample);
  // Fewer than 18,000 groups for 20,000 releases, so more than 2,000 of the releases join a group
  // already seen.
  EXPECT_LT(static_cast<int64_t>(groups.size()), kSample * 9 / 10);
  EXPECT_GT(joined, 0);
  const double mean = static_cast<double>(tracks) / kSample;
  EXPECT_GT(mean, 10.5);
  EXPECT_LT(mean, 12.5);
  // The same position gives the same record again.
  EXPECT_EQ(model.release(1234).title, model.release(1234).title);
  // Tracks are built anew on each call, so equal ids show that they depend on the release and not
  // on earlier calls.
  EXPECT_EQ(model.tracks(model.release(77))[0].recordingID,
            model.tracks(model.release(77))[0].recordingID);
}

}  // namespace
}  // namespace orvane::bench::mb
