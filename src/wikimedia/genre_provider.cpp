// The genre pages provider; see genre_provider.h.
#include "wikimedia/genre_provider.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"
#include "wikimedia/commons.h"

namespace orvane::wikimedia {

namespace {

// The number of hits asked for per search phrase. Each hit can cost a summary request, so this
// bounds the work when no page fits.
constexpr int kGenreSearchHits = 8;
// The ids put into one label request, so 41 ids take two requests. Wikidata accepts at most 50 per
// request from ordinary clients; keep this below that.
constexpr std::size_t kGenreLabelBatch = 40;
// Per item, at most this many pictures are taken.
constexpr std::size_t kGenreMaxImages = 8;

std::string trimmedGenreText(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The comparison is case-sensitive, so callers must lower-case the text first.
bool contains(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

base::JsonArray jsonList(const std::vector<std::string>& values) {
  base::JsonArray a;
  for (const auto& v : values) a.emplace_back(v);
  return a;
}

}  // namespace

// The order is the order of trial, since findGenreSummary takes the first page that fits. "House"
// gives "House", "House music", "House (music)", "House (genre)" and "House (music genre)".
std::vector<std::string> genreWikiTitleCandidates(std::string_view title) {
  std::string t = trimmedGenreText(title);
  std::vector<std::string> out;
  if (t.empty()) return out;
  enrich::appendUniqueString(out, t);
  // The normalised form only picks the extra names for three short titles; the candidates
  // themselves keep the spelling of the input.
  std::string norm = enrich::normalizeTitle(t);
  if (norm == "edm") enrich::appendUniqueString(out, "Electronic dance music");
  if (norm == "vgm") enrich::appendUniqueString(out, "Video game music");
  if (norm == "electronic") enrich::appendUniqueString(out, "Electronic music");
  for (std::string_view suffix : {" music", " (music)", " (genre)", " (music genre)"}) {
    enrich::appendUniqueString(out, t + std::string(suffix));
  }
  return out;
}

// Reduces a title to its distinctive words, so that a genre and its page compare equal despite
// additions: "Techno music scene" loses "scene", then "music", and becomes "techno".
std::string wikiGenreComparable(std::string_view title) {
  std::string norm =
      enrich::normalizeTitle(stripLeadingWikiArticle(wikiTitleWithoutParentheticals(title)));
  auto words = base::Fields(norm);
  static constexpr std::array<std::string_view, 5> kTail = {"genre", "genres", "music", "scene",
                                                            "style"};
  // The last remaining word is never dropped, so the title "Music" stays "music" and does not
  // become empty.
  while (words.size() > 1 && std::find(kTail.begin(), kTail.end(), words.back()) != kTail.end()) {
    words.pop_back();
  }
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

bool wikiGenreTitleMatch(std::string_view wanted, std::string_view pageTitle) {
  std::string w = wikiGenreComparable(wanted);
  std::string p = wikiGenreComparable(pageTitle);
  // An empty text must not match: two of them would compare equal, and the tests below would
  // accept nearly unrelated titles.
  if (w.empty() || p.empty()) return false;
  if (w == p) return true;
  if (w == "edm" && (p == "electronic dance" || p == "electronic dance music")) return true;
  if (w == "vgm" && (p == "video game" || p == "video game music")) return true;
  if (w == "electronic" && p == "electronic music") return true;
  // The page title may be longer by whole words at either end. For "house", "deep house" and
  // "house revival" match but "warehouse" does not. The reverse fails: "deep house" does not
  // accept a page called "House". This is loose, so wikiIsMusicGenrePage also looks at the page's
  // content.
  if (p.size() > w.size() && p.ends_with(" " + w)) return true;
  return p.size() > w.size() && p.starts_with(w + " ");
}

bool wikiIsMusicGenrePage(std::string_view wanted, const wikiSummaryResponse& s) {
  static constexpr std::array<std::string_view, 12> kPhrases = {
      "music genre",   "musical genre",    "genre of music", "style of music",
      "form of music", "subgenre",         "dance music",    "electronic music",
      "popular music", "video game music", "music style",    "music scene"};
  // Other summary types, such as "disambiguation", do not describe a single subject.
  if (base::AsciiLower(base::TrimSpace(s.type)) != "standard") return false;
  if (!wikiGenreTitleMatch(wanted, s.title)) return false;
  // The separators stop a phrase from forming across two fields: a title "Dance" followed by a
  // description "music from Ibiza" must not read as "dance music".
  std::string text = base::ToLowerSimple(s.title + " || " + s.description + " || " + s.extract);
  // This matters for "subgenre", the one phrase that does not itself contain "music": a subgenre
  // of literature is turned away here.
  if (!contains(text, "music")) return false;
  return std::any_of(kPhrases.begin(), kPhrases.end(),
                     [&](std::string_view p) { return contains(text, p); });
}

std::string firstWikiParagraph(std::string_view text) {
  std::size_t start = 0;
  // At the end of the text end is text.size(), so start becomes size + 2 and the loop stops.
  // Longer runs of newlines produce blank pieces, which are passed over.
  while (start <= text.size()) {
    auto end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = base::TrimSpace(text.substr(start, end - start));
    if (!piece.empty()) return std::string(piece);
    start = end + 2;
  }
  return {};
}

// Goes through the text line by line. The first wanted heading in the text opens the section,
// whatever the order of names, and the next heading of the same or a higher rank ends it. With no
// wanted heading nothing is kept.
std::string extractWikiSection(std::string_view raw, const std::vector<std::string>& names) {
  if (base::TrimSpace(raw).empty()) return {};
  std::vector<std::string> wanted;
  for (const auto& n : names) wanted.push_back(enrich::normalizeTitle(n));
  // Matches headings such as "== History ==" and captures both runs of "=", whose length is the
  // rank: fewer signs mean a higher rank. Being static, it is compiled once.
  static const re2::RE2 kHeading(R"(^(=+)\s*(.*?)\s*(=+)$)");
  int level = 0;  // 0: no section open
  // The views point into raw, which outlives them because they are joined before the return.
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= raw.size()) {
    auto end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    auto line = raw.substr(start, end - start);
    start = end + 1;
    std::string open, title, close;
    auto t = base::TrimSpace(line);
    if (re2::RE2::FullMatch(re2::StringPiece(t.data(), t.size()), kHeading, &open, &title,
                            &close)) {
      // Runs of unequal length, as in "=== A ==", make no heading, and the line is left out of the
      // section as well.
      if (open.size() != close.size()) continue;
      int headingLevel = static_cast<int>(open.size());
      // Inside "== History ==" (2) a further "== Styles ==" (2) ends the section, while "=== 1980s
      // ===" (3) belongs to it and is kept as a line.
      if (level > 0 && headingLevel <= level) break;
      if (std::find(wanted.begin(), wanted.end(), enrich::normalizeTitle(title)) != wanted.end()) {
        level = headingLevel;
        kept.clear();
        continue;
      }
    }
    if (level > 0) kept.push_back(line);
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += kept[i];
  }
  return cleanWikiExtract(joined);
}

GenreWikipediaProvider::GenreWikipediaProvider(wikiProvider record)
    : WikipediaProvider(std::move(record)) {}

std::shared_ptr<const enrich::Provider> NewGenreWikipediaProvider(
    const std::vector<WikipediaOption>& options) {
  wikiProvider p;
  p.httpClient = enrich::SecureHTTPClient(kWikiTimeout);
  // The Commons base is emptied before the options are applied, so an option that sets it is not
  // overwritten.
  p.commonsBase.clear();
  applyWikiOptions(p, options);
  return std::make_shared<GenreWikipediaProvider>(std::move(p));
}

// Enrich repeats this test itself, so an input that is not wanted sends no request even if the
// caller did not ask first.
bool GenreWikipediaProvider::WantsInput(const enrich::Input& in) const {
  return ForMode(in.modeId) && (in.entityType == "music.genre" || in.entityType == "core.genre") &&
         !base::TrimSpace(in.title).empty();
}

// Tries the likely page titles directly and searches only when none of them fits. The result has
// three forms: an error when a search fails, an empty optional when no page fits, and otherwise
// the accepted summary.
base::Result<std::optional<wikiSummaryResponse>> GenreWikipediaProvider::findGenreSummary(
    const base::Context& ctx, std::string_view title) const {
  auto accepted = [&](std::string_view candidate) -> std::optional<wikiSummaryResponse> {
    auto s = wikiSummary(p_, ctx, candidate);
    // The page is judged against the title asked for, not the candidate, so a search hit on
    // another subject is refused. A summary that fails to load counts as no match and the next
    // candidate is tried.
    if (s && wikiIsMusicGenrePage(title, *s)) return std::move(*s);
    return std::nullopt;
  };
  for (const auto& candidate : genreWikiTitleCandidates(title)) {
    if (auto s = accepted(candidate)) return s;
  }
  std::string t = trimmedGenreText(title);
  for (std::string_view suffix : {" music genre", " musical genre", " genre music"}) {
    auto hits = wikiSearch(p_, ctx, t + std::string(suffix), kGenreSearchHits);
    // Unlike a failed summary, a failed search ends the lookup, so that an outage is not reported
    // as "not found".
    if (!hits) return hits.error();
    for (const auto& hit : *hits) {
      if (base::TrimSpace(hit).empty()) continue;
      if (auto s = accepted(hit)) return s;
    }
  }
  return std::optional<wikiSummaryResponse>();
}

std::map<std::string, std::string> GenreWikipediaProvider::wikidataLabels(
    const base::Context& ctx, const std::vector<std::string>& ids) const {
  std::map<std::string, std::string> labels;
  for (std::size_t start = 0; start < ids.size(); start += kGenreLabelBatch) {
    std::string joined;
    for (std::size_t i = start; i < ids.size() && i < start + kGenreLabelBatch; ++i) {
      if (!joined.empty()) joined.push_back('|');
      joined += ids[i];
    }
    wikidataEntityData doc;
    std::string path = "/w/api.php?" + enrich::formQuery({{"action", "wbgetentities"},
                                                          {"ids", joined},
                                                          {"props", "labels|descriptions"},
                                                          {"languages", "en"},
                                                          {"format", "json"}});
    // A failed batch is skipped: its ids get no label, while those of the other batches are kept.
    if (p_.getWikidataJSON(ctx, path, doc)) continue;
    for (const auto& [id, entity] : doc.entities) {
      // Ids without an English label are left out of the map, so a lookup has to allow for a
      // missing id.
      if (auto label = wikidataEnglishValue(entity.labels); !label.empty()) labels[id] = label;
    }
  }
  return labels;
}

void GenreWikipediaProvider::enrichGenreFromWikidata(const base::Context& ctx,
                                                     const std::string& item,
                                                     enrich::Result& r) const {
  auto entity = fetchWikidataEntity(p_, ctx, item);
  // Without claims nothing is added, not even the description; what r already holds from Wikipedia
  // stays as it is.
  if (!entity || entity->claims.empty()) return;
  if (auto d = wikidataEnglishValue(entity->descriptions); !d.empty()) {
    r.attrs["wikidataDescription"] = d;
  }
  auto images = wikidataStringClaims(entity->claimsOf("P18"));
  if (images.size() > kGenreMaxImages) images.resize(kGenreMaxImages);
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::string url = commonsImageURL(images[i]);
    if (url.empty()) continue;
    enrich::Art art;
    // The first claim becomes the poster and the rest backdrops. The address is built from the
    // file name alone, without a request to Commons.
    art.kind = std::string(i == 0 ? core::kArtworkKindPoster : core::kArtworkKindBackdrop);
    art.path = std::move(url);
    r.artworkPaths.push_back(std::move(art));
  }
  // This is a copy because the P580 claims are appended to it; the entity itself stays unchanged.
  wikidataClaims starts = entity->claimsOf("P571");
  const auto& p580 = entity->claimsOf("P580");
  starts.insert(starts.end(), p580.begin(), p580.end());
  if (auto t = firstWikidataTime(starts); !t.empty()) r.attrs["inception"] = t;

  // Gathers the item ids of several properties in the order given and passes them through
  // uniqueEntityIDs, as one item may stand under more than one property.
  auto group = [&](std::initializer_list<const char*> properties) {
    std::vector<std::string> ids;
    for (const char* property : properties) {
      auto found = wikidataEntityIDClaims(entity->claimsOf(property));
      ids.insert(ids.end(), found.begin(), found.end());
    }
    return uniqueEntityIDs(ids);
  };
  auto origins = group({"P495", "P740"});
  auto parents = group({"P279", "P361"});
  auto subgenres = group({"P527", "P2670"});
  auto artists = group({"P3342", "P3095", "P175"});
  // All four groups share one label lookup, which takes fewer requests than one per group. It has
  // to run before the names are resolved below, since those steps read labels.
  std::vector<std::string> all;
  for (const auto* g : {&origins, &parents, &subgenres, &artists}) {
    all.insert(all.end(), g->begin(), g->end());
  }
  auto labels = wikidataLabels(ctx, uniqueEntityIDs(all));

  if (auto names = labelsForIDs(origins, labels); !names.empty()) {
    std::string joined;
    // The origins are stored twice, as a list and as one text: "Chicago" and "Detroit" give
    // "Chicago, Detroit".
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    r.attrs["origins"] = jsonList(names);
    r.attrs["origin"] = joined;
  }
  auto related = [&](const std::vector<std::string>& ids, const char* key, const char* relType,
                     const char* role) {
    auto names = labelsForIDs(ids, labels);
    if (names.empty()) return;
    r.attrs[key] = jsonList(names);
    for (const auto& name : names) {
      std::string id;
      // The names carry no ids, so the id is found again by comparing trimmed labels. If two ids
      // share a label, the first in the group is used.
      for (const auto& candidate : ids) {
        auto it = labels.find(candidate);
        if (it != labels.end() && trimmedGenreText(it->second) == name) {
          id = candidate;
          break;
        }
      }
      enrich::RelatedEntity rel;
      rel.name = name;
      rel.entityType = "music.genre";
      rel.relType = relType;
      rel.role = role;
      rel.source = "wikidata";
      rel.attrs["name"] = name;
      rel.externalIds.push_back(wikidataExternalID(id));
      r.related.push_back(std::move(rel));
    }
  };
  related(parents, "parentGenres", "music.parent_genre", "parent");
  related(subgenres, "subgenres", "music.subgenre", "subgenre");
  // Artists are kept as names only; no related entities are made for them, unlike parents and
  // subgenres.
  if (auto names = labelsForIDs(artists, labels); !names.empty()) {
    r.attrs["notableArtists"] = jsonList(names);
  }
}

std::optional<enrich::Result> GenreWikipediaProvider::genreResultFromSummary(
    const base::Context& ctx, const wikiSummaryResponse& s) const {
  std::string extract = trimmedGenreText(s.extract);
  // Both forms of the article are needed: extractWikiSection looks for heading lines in the raw
  // text, while the cleaned one is stored and can supply the overview.
  std::string raw = fetchArticleExtract(p_, ctx, s.title, "wiki");
  std::string article = cleanWikiExtract(raw);
  // The summary's own extract is preferred; the article's first paragraph stands in only when that
  // is blank.
  std::string overview = extract.empty() ? firstWikiParagraph(article) : extract;
  enrich::Result r;
  r.overview = overview;
  auto text = [&](const char* kind, const std::string& t) {
    r.texts.push_back({kind, t, std::string(kWikipediaSource), "", ""});
  };
  if (!overview.empty()) text("overview", overview);
  std::string history =
      extractWikiSection(raw, {"History", "Origins", "Origin", "Development", "Etymology"});
  if (!history.empty()) text("history", history);
  // An article that consists only of the overview is not stored a second time.
  if (!article.empty() && article != overview) text("article", article);
  if (std::string pic = trimmedGenreText(s.thumbnail); !pic.empty()) {
    enrich::Art art;
    art.kind = std::string(core::kArtworkKindThumbnail);
    art.path = pic;
    r.artworkPaths.push_back(std::move(art));
  }
  if (std::string title = trimmedGenreText(s.title); !title.empty())
    r.attrs["wikipediaTitle"] = title;
  // Only an item in Wikidata's own shape is kept.
  if (std::string item = trimmedGenreText(s.wikibaseItem); isWikidataItemID(item)) {
    r.externalIds.push_back(wikidataExternalID(item));
    // This runs after the thumbnail is added, so the thumbnail stays ahead of the Wikidata
    // pictures in artworkPaths.
    enrichGenreFromWikidata(ctx, item, r);
  }
  // Attributes alone do not make a result: a page that yields only "wikipediaTitle" is given up,
  // and Enrich reports it as not found.
  if (r.overview.empty() && r.texts.empty() && r.artworkPaths.empty() && r.externalIds.empty()) {
    return std::nullopt;
  }
  return r;
}

base::Result<enrich::Outcome> GenreWikipediaProvider::Enrich(const base::Context& ctx,
                                                             const enrich::Input& in) const {
  if (!WantsInput(in)) return enrich::NotFound();
  // A context that is already done returns its error here, before the first request.
  if (ctx.Done()) return ctx.Err();
  auto summary = findGenreSummary(ctx, in.title);
  if (!summary) return summary.error();
  // The outer test above is for a failed search; this one is for a lookup that worked but accepted
  // no page.
  if (!*summary) return enrich::NotFound();
  auto r = genreResultFromSummary(ctx, **summary);
  if (!r) return enrich::NotFound();
  return enrich::Found(std::move(*r));
}

}  // namespace orvane::wikimedia
