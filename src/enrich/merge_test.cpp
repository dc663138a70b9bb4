/*
 * Feeds small hand-written results and lists to the merge functions and compares what comes out,
 * so the order and spelling of the entries count as well as their presence. The list cases pair a
 * first entry with near copies that differ in one part, which shows whether that part belongs to
 * the duplicate key. Later cases cover the baseline made from an entity and the copy of a result.
 * Each test builds its own data, so none depends on another having run.
 */
#include "enrich/merge.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::enrich {
namespace {

// Left without a character, the credit names no part, the form that a later credit of the same
// name and role can complete.
Credit credit(std::string name, std::string role, std::string character = "") {
  return {.name = std::move(name), .role = std::move(role), .character = std::move(character)};
}

// What counts as having a value differs by field: an overview is trimmed first, a year or rating
// is missing only at 0, so -1 and 0.1 hold their place, and a lock source is missing only when it
// has no characters, so a single space keeps "nfo" out.
TEST(MergeTest, SingleValuesGoToTheFirstResultThatHasOne) {
  const struct {
    std::string name;
    Result acc, next;
    Result want;
  } cases[] = {
      {"blank overview replaced", {.overview = "   "}, {.overview = "Long"}, {.overview = "Long"}},
      {"short overview kept", {.overview = "a"}, {.overview = "Longer"}, {.overview = "a"}},
      {"year 0 taken", {}, {.year = 1999}, {.year = 1999}},
      {"year -1 kept", {.year = -1}, {.year = 1999}, {.year = -1}},
      {"rating 0 taken", {}, {.rating = 7.5}, {.rating = 7.5}},
      {"rating 0.1 kept", {.rating = 0.1}, {.rating = 7.5}, {.rating = 0.1}},
      {"lock source taken", {}, {.identityLockSource = "nfo"}, {.identityLockSource = "nfo"}},
      {"blank lock source kept",
       {.identityLockSource = " "},
       {.identityLockSource = "nfo"},
       {.identityLockSource = " "}},
      {"review taken", {}, {.needsReview = "ambiguous"}, {.needsReview = "ambiguous"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are const and mergeResult writes into its first argument, so each row merges into a
    // copy.
    Result acc = c.acc;
    mergeResult(acc, c.next);
    // Whole results are compared, so a row also fails when the merge touches a field it does not
    // list.
    EXPECT_EQ(acc, c.want);
  }
}

TEST(MergeTest, MergingIntoEmptyDropsBlanksAndRepeatsOfOneResult) {
  // " Rock" and "rock " share the key "rock" and the first spelling stays, leading space included;
  // the blank entry has no key and is dropped, so four genres become two.
  Result next{.genres = {" Rock", "rock ", "   ", "Pop"},
              .externalIds = {{.provider = "tmdb", .externalId = "1", .url = "a"},
                              {.provider = "tmdb", .externalId = "1", .url = "b"}},
              .attrs = {{"k", "v"}}};
  // Starting from nothing, repeats can only be found within next itself; a merge that took next's
  // lists over whole into an empty acc would fail here.
  Result acc;
  mergeResult(acc, next);
  EXPECT_EQ(acc.genres, (std::vector<std::string>{" Rock", "Pop"}));
  ASSERT_EQ(acc.externalIds.size(), 1u);
  EXPECT_EQ(acc.externalIds[0].url, "a") << "the URL is no part of the key";
  EXPECT_EQ(acc.attrs, (base::JsonObject{{"k", "v"}}));
  EXPECT_EQ(next.genres.size(), 4u) << "the next result is not changed";
}

// The presence of a member decides, not its value: "" and null both hold their names against "x"
// and 1, and only "c" is added.
TEST(MergeTest, AttributesKeepTheFirstValueEvenWhenEmpty) {
  Result acc{.attrs = {{"a", ""}, {"b", nullptr}}};
  mergeResult(acc, Result{.attrs = {{"a", "x"}, {"b", 1}, {"c", 2}}});
  EXPECT_EQ(base::ToJSON(acc.attrs), R"({"a":"","b":null,"c":2})");
}

// The rows depend on their order. "cook" is dropped because the key then points at Cook; "MAID" is
// appended although Maid is listed, because only the credit the key points at is compared.
// Completing a credit fills in the character and keeps the first spelling of name and role.
TEST(MergeTest, PeopleCompleteCharactersAndKeepSeveralParts) {
  // Each row is merged in turn into the same list.
  const struct {
    Credit add;
    std::vector<Credit> want;
  } steps[] = {
      {credit("Ann", "actor"), {credit("Ann", "actor")}},
      {credit("ann", "Actor", "Maid"), {credit("Ann", "actor", "Maid")}},
      {credit("Ann", "actor", "Cook"),
       {credit("Ann", "actor", "Maid"), credit("Ann", "actor", "Cook")}},
      {credit("Ann", "actor", "cook"),
       {credit("Ann", "actor", "Maid"), credit("Ann", "actor", "Cook")}},
      {credit("Ann", "actor"), {credit("Ann", "actor", "Maid"), credit("Ann", "actor", "Cook")}},
      {credit("Ann", "actor", "MAID"),
       {credit("Ann", "actor", "Maid"), credit("Ann", "actor", "Cook"),
        credit("Ann", "actor", "MAID")}},
      {credit("  ", "actor", "X"),
       {credit("Ann", "actor", "Maid"), credit("Ann", "actor", "Cook"),
        credit("Ann", "actor", "MAID")}},
  };
  std::vector<Credit> people;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    people = mergePeople(people, {steps[i].add});
    EXPECT_EQ(people, steps[i].want);
  }
}

TEST(MergeTest, ListKeys) {
  // Texts: letter case of the text is no difference, the source is.
  const auto texts = mergeTexts({{.kind = "bio", .text = " Hello ", .source = "a"}},
                                {{.kind = "bio", .text = "HELLO", .source = "a"},
                                 {.kind = "bio", .text = "Hello", .source = "b"},
                                 {.kind = "bio", .text = "  ", .source = "c"}});
  // Four texts go in: "HELLO" repeats the first, source "b" makes a new key, and the blank text is
  // dropped. The assertion ends the test before an index could run past a shorter list.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].text, "Hello") << "kept trimmed";
  EXPECT_EQ(texts[1].source, "b");

  // Related: the reverse flag is no part of the key, the role is.
  RelatedEntity r{.name = " Ann ", .entityType = "movies.person", .relType = "movies.acted_in"};
  // Each variant is a copy of r with one field changed, so the outcome can be put down to that
  // field alone.
  RelatedEntity reversed = r;
  reversed.reverse = true;
  RelatedEntity otherRole = r;
  otherRole.role = "lead";
  RelatedEntity noType = r;
  noType.entityType = "";
  const auto related = mergeRelated({r}, {reversed, otherRole, noType});
  // The reversed copy is lost as a repeat, the one without an entity type is dropped as
  // incomplete, and the other role stays as a second entry.
  ASSERT_EQ(related.size(), 2u);
  EXPECT_EQ(related[0].name, "Ann");
  EXPECT_FALSE(related[0].reverse);
  EXPECT_EQ(related[1].role, "lead");

  // Artwork: kind and path exactly.
  const auto art = mergeArt({{.kind = "cover", .path = "https://x/a.jpg", .caption = "first"}},
                            {{.kind = "cover", .path = "https://x/a.jpg", .caption = "second"},
                             {.kind = "Cover", .path = "https://x/a.jpg"},
                             {.kind = "cover", .path = " "}});
  // "Cover" survives beside "cover" because the kind is compared with its letter case; the entry
  // with a blank path is dropped.
  ASSERT_EQ(art.size(), 2u);
  EXPECT_EQ(art[0].caption, "first");

  // Raw payloads: source and request key, else the URL and digest.
  const auto payloads = mergeRawPayloads({{.source = "tmdb", .requestKey = "k1"}},
                                         {{.source = " tmdb ", .requestKey = "k1 "},
                                          {.urlRedacted = "https://api/x", .sha256 = "ab"},
                                          {.urlRedacted = "https://api/x ", .sha256 = "ab"},
                                          {.method = "GET"}});
  // Trimming makes the second payload a repeat of the first and the fourth a repeat of the third.
  // The last has a method but no part of either key, so it is dropped.
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1].urlRedacted, "https://api/x");

  // Observations: a blank namespace is dropped, the key's case is no
  // difference.
  const auto obs = mergeObservations(
      {{.namespace_ = "enrichment", .key = "Plays"}},
      {{.namespace_ = "enrichment", .key = "plays"}, {.namespace_ = " ", .key = "x"}});
  EXPECT_EQ(obs.size(), 1u);

  // Lyrics: one with all six key parts empty is dropped whatever else it
  // holds.
  const auto lyrics =
      mergeLyrics({}, {{.lang = "en", .isSynced = true}, {.plainText = "la"}, {.plainText = "LA"}});
  // Language and sync flag are outside the key, so the first lyric counts as empty; "LA" then
  // repeats "la".
  ASSERT_EQ(lyrics.size(), 1u);
  EXPECT_EQ(lyrics[0].plainText, "la");
}

TEST(MergeTest, LinksAreNormalisedAndCapped) {
  std::vector<ExternalLink> many;
  // Thirty different hosts give thirty different keys, so only the limit can shorten the list.
  for (int i = 0; i < 30; ++i) {
    many.push_back({.label = "", .url = "https://site" + std::to_string(i) + ".example.com"});
  }
  const auto capped = mergeLinks({}, many);
  ASSERT_EQ(capped.size(), 24u);
  // The earliest links win: site0 to site23 stay, site24 to site29 are left out.
  EXPECT_EQ(capped[23].url, "https://site23.example.com");

  // Letter case of the host and a slash at the end vanish in the normalised key, so A and B are
  // one link. Text that is no link is dropped.
  const auto same = mergeLinks(
      {{.label = "A", .url = "https://Example.com/x/"}},
      {{.label = "B", .url = "https://example.com/x"}, {.label = "C", .url = "not a link"}});
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].label, "A");
}

TEST(MergeTest, EpisodesKeepTheRicherRecordInTheFirstPlace) {
  // Title 5 and air date 3 make 8.
  const TVEpisode first{.season = 1, .episode = 3, .title = "T", .airDate = "2001-01-01"};  // 8
  // Title 5, ten overview words 10 and runtime 2 make 17.
  const TVEpisode richer{.season = 1,
                         .episode = 3,
                         .title = "T2",
                         .overview = "one two three four five six seven eight nine ten",
                         .runtime = 42};  // 17
  const TVEpisode other{.season = 0, .episode = 1, .title = "Special"};
  EXPECT_EQ(tvEpisodeScore(first), 8);
  EXPECT_EQ(tvEpisodeScore(richer), 17);

  const auto merged = mergeTVEpisodes(
      {first, other}, {richer, {.season = 2, .episode = 0}, {.season = -1, .episode = 1}});
  // Both limits are tested from outside, by episode 0 and season -1, and from inside by season 0
  // with episode 1.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].title, "T2") << "the richer record takes the first's place";
  EXPECT_EQ(merged[1].title, "Special") << "season 0 is kept";

  // Another title of any length still scores 5, so both records have 8, and a tie leaves the kept
  // one alone.
  TVEpisode equal = first;
  equal.title = "Same score";
  const auto tie = mergeTVEpisodes({first}, {equal});
  ASSERT_EQ(tie.size(), 1u);
  EXPECT_EQ(tie[0].title, "T");
}

TEST(MergeTest, PresentationResultFromEntity) {
  auto attrs = base::ParseJson(R"({
    "year": 1999.9, "genres": ["Rock", 5, "Pop"], "studios": "not a list",
    "rating": "8", "credits": [{"name": "Ann", "ROLE": "Director"}, {"Name": 5}],
    "texts": [{"Kind": "bio", "text": "Hi"}], "externalLinks": [{"url": "https://a.example.com"}]
  })");
  // The lines below read the parsed value, so a parse error has to end the test here.
  ASSERT_TRUE(attrs) << attrs.error().message();
  const core::Entity e{.description = "Desc", .attrs = attrs->get_object()};
  const Result r = presentationResultFromEntity(e);
  EXPECT_EQ(r.overview, "Desc");
  EXPECT_EQ(r.year, 1999);
  // A number among the genres is skipped and the list goes on, whereas a credit that fails to
  // decode ends its list.
  EXPECT_EQ(r.genres, (std::vector<std::string>{"Rock", "Pop"}));
  EXPECT_TRUE(r.studios.empty());
  EXPECT_EQ(r.rating, 0) << "a rating given as text";
  // Members match in any letter case; the bad second credit ends the list.
  EXPECT_EQ(r.people, (std::vector<Credit>{credit("Ann", "Director")}));
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0].kind, "bio");
  ASSERT_EQ(r.externalLinks.size(), 1u);

  // A whole number in the attributes is accepted for the floating-point rating.
  const core::Entity rated{.attrs = {{"rating", 7}}};
  EXPECT_EQ(presentationResultFromEntity(rated).rating, 7.0);
}

TEST(MergeTest, CloneDropsRawPayloadsAndSharesNothing) {
  Result src{.overview = "o",
             .people = {credit("Ann", "actor")},
             .attrs = {{"n", 3}},
             .rawPayloads = {{.source = "tmdb"}}};
  Result copy = cloneEnrichmentResult(&src);
  EXPECT_TRUE(copy.rawPayloads.empty());
  EXPECT_EQ(copy.overview, "o");
  EXPECT_EQ(copy.people, src.people);
  // Changing the copy and then reading the source shows that the two lists have separate storage.
  copy.people[0].name = "Changed";
  EXPECT_EQ(src.people[0].name, "Ann");
  EXPECT_EQ(cloneEnrichmentResult(nullptr), Result{});
}

}  // namespace
}  // namespace orvane::enrich
