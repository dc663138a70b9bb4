// The Wikipedia provider; see wikipedia_provider.h.
#include "wikimedia/wikipedia_provider.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"
#include "wikimedia/commons.h"

namespace orvane::wikimedia {

namespace {

// Caps the P18 images taken from one Wikidata item; each image kept also costs a
// commonsImageMetadata call.
constexpr std::size_t kMaxPageImages = 8;
constexpr std::size_t kMaxCategories = 2;
// The limit handed over per Commons category. With kMaxCategories at 2, an artist leads to at most
// two such calls.
constexpr int kCategoryPictures = 12;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Recognises wiki-style heading lines of any level, such as "== History ==" or "=== Early years
// ===", with blanks around them ignored.
bool isHeading(std::string_view line) {
  auto t = base::TrimSpace(line);
  return t.size() >= 2 && t.starts_with("==") && t.ends_with("==");
}

bool isArtistType(std::string_view type) {
  return type == "music.artist" || type == "music.composer";
}

// Genres are turned away by WantsInput, Enrich and EnrichExact alike, so a new genre type needs
// adding only here.
bool isGenreType(std::string_view type) { return type == "music.genre" || type == "core.genre"; }

// Each mode listed here also has a branch in wikiSearchQuery. A mode added without one would get
// an empty phrase there, and Enrich would then end as not found.
bool wikipediaMode(std::string_view mode) {
  static constexpr std::array<std::string_view, 7> kModes = {
      "tv", "games", "music", "comics", "movies", "podcasts", "audiobooks"};
  return std::find(kModes.begin(), kModes.end(), mode) != kModes.end();
}

// The first value written wins, so the order of the callers decides which source prevails. A key
// that is present counts as set whatever it holds, even an empty string.
void setUnless(base::JsonObject& attrs, std::string_view key, std::string_view value) {
  if (attrs.contains(key)) return;
  attrs[key] = std::string(value);
}

}  // namespace

// --- answers ---

base::Error ReadJSON(const base::JsonValue& v, wikiSummaryResponse& out) {
  // An answer that is not an object is no error; the fields simply stay empty, and later checks on
  // title and type deal with that.
  const auto* obj = v.if_object();
  if (!obj) return base::Error();
  for (auto [key, field] : {std::pair{"title", &out.title},
                            {"type", &out.type},
                            {"description", &out.description},
                            {"extract", &out.extract},
                            {"wikibase_item", &out.wikibaseItem}}) {
    if (auto err = base::ReadMember(*obj, key, *field)) return err;
  }
  // The picture address sits one level down, under thumbnail.source. A page without a picture
  // leaves it empty.
  if (auto it = obj->find("thumbnail"); it != obj->end() && it->value().is_object()) {
    if (auto err = base::ReadMember(it->value().get_object(), "source", out.thumbnail)) return err;
  }
  return base::Error();
}

namespace {

// Steps over the "query" envelope that both kinds of API answer share. The pointer refers into v
// and is valid only as long as v is; nullptr covers a missing or misshapen envelope as well as a
// missing key.
const base::JsonValue* queryMember(const base::JsonValue& v, std::string_view key) {
  const auto* obj = v.if_object();
  if (!obj) return nullptr;
  auto q = obj->find("query");
  if (q == obj->end() || !q->value().is_object()) return nullptr;
  auto it = q->value().get_object().find(key);
  return it == q->value().get_object().end() ? nullptr : &it->value();
}

}  // namespace

// Titles keep the order of the answer, because bestWikiSearchResult treats the first hit more
// leniently than the rest. An answer without a search list, such as an error document, reads as no
// hits.
base::Error ReadJSON(const base::JsonValue& v, wikiSearchResponse& out) {
  const auto* list = queryMember(v, "search");
  if (!list || !list->is_array()) return base::Error();
  for (const auto& hit : list->get_array()) {
    const auto* h = hit.if_object();
    if (!h) continue;
    std::string title;
    if (auto err = base::ReadMember(*h, "title", title)) return err;
    out.titles.push_back(std::move(title));
  }
  return base::Error();
}

// The pages object is keyed by page id, which the caller does not know in advance, so its values
// are walked instead of looked up.
base::Error ReadJSON(const base::JsonValue& v, wikiExtractResponse& out) {
  const auto* pages = queryMember(v, "pages");
  if (!pages || !pages->is_object()) return base::Error();
  for (const auto& page : pages->get_object()) {
    const auto* pg = page.value().if_object();
    if (!pg) continue;
    std::string extract;
    if (auto err = base::ReadMember(*pg, "extract", extract)) return err;
    out.extracts.push_back(std::move(extract));
  }
  return base::Error();
}

// --- requests ---

base::Result<wikiSummaryResponse> wikiSummary(const wikiProvider& p, const base::Context& ctx,
                                              std::string_view title) {
  // The title travels as one escaped segment of the path, not as a query parameter. A failed
  // request is returned to the caller, who decides whether it matters: Enrich ignores it on its
  // artist shortcut and reports it after a search.
  wikiSummaryResponse s;
  if (auto err =
          p.getJSON(ctx, "/api/rest_v1/page/summary/" + enrich::escapePathSegment(title), {}, s)) {
    return err;
  }
  return s;
}

// The limit goes out as srlimit; the answer is not cut again here, so the caller gets as many
// titles as the service sent.
base::Result<std::vector<std::string>> wikiSearch(const wikiProvider& p, const base::Context& ctx,
                                                  std::string_view phrase, int limit) {
  wikiSearchResponse r;
  if (auto err = p.getJSON(ctx, "/w/api.php",
                           {{"action", "query"},
                            {"list", "search"},
                            {"srsearch", std::string(phrase)},
                            {"format", "json"},
                            {"srlimit", std::to_string(limit)}},
                           r)) {
    return err;
  }
  return std::move(r.titles);
}

namespace {

// Both callers check the id with isWikidataItemID first, since it becomes part of the request
// path. A new caller should do the same.
base::Result<wikidataEntityData> entityDocument(const wikiProvider& p, const base::Context& ctx,
                                                std::string_view id) {
  wikidataEntityData doc;
  if (auto err = p.getWikidataJSON(
          ctx, "/wiki/Special:EntityData/" + enrich::escapePathSegment(id) + ".json", doc)) {
    return err;
  }
  return doc;
}

}  // namespace

// Keeps two outcomes apart: a failed request is an error, while an id of the wrong shape, an item
// absent from the answer or an item without an English article gives an empty string, which
// EnrichExact turns into not found.
base::Result<std::string> wikipediaTitleForWikidata(const wikiProvider& p, const base::Context& ctx,
                                                    std::string_view itemID) {
  std::string id = trimmed(itemID);
  if (!isWikidataItemID(id)) return std::string();
  auto doc = entityDocument(p, ctx, id);
  if (!doc) return doc.error();
  auto it = doc->entities.find(id);
  if (it == doc->entities.end()) return std::string();
  auto link = it->second.sitelinks.find("enwiki");
  if (link == it->second.sitelinks.end()) return std::string();
  return trimmed(link->second.title);
}

// Here a failed request looks the same as a missing item. Wikidata only adds to a page already
// found, so its failure must not cost the caller that page.
std::optional<wikidataEntity> fetchWikidataEntity(const wikiProvider& p, const base::Context& ctx,
                                                  std::string_view itemID) {
  std::string id = trimmed(itemID);
  if (!isWikidataItemID(id)) return std::nullopt;
  auto doc = entityDocument(p, ctx, id);
  if (!doc) return std::nullopt;
  auto it = doc->entities.find(id);
  if (it == doc->entities.end()) return std::nullopt;
  return std::move(it->second);
}

// Failure and an article without text both come back as an empty string. Redirects are followed by
// the service, so the title need not be the article's current one.
std::string fetchArticleExtract(const wikiProvider& p, const base::Context& ctx,
                                std::string_view title, std::string_view sectionFormat) {
  std::string t = trimmed(title);
  if (t.empty()) return {};
  wikiExtractResponse r;
  if (p.getJSON(ctx, "/w/api.php",
                {{"action", "query"},
                 {"prop", "extracts"},
                 {"titles", t},
                 {"explaintext", "1"},
                 {"exsectionformat", std::string(sectionFormat)},
                 {"redirects", "1"},
                 {"format", "json"}},
                r)) {
    return {};
  }
  // Blank extracts are passed over, and the first one with text is returned unchanged; tidying is
  // left to cleanWikiExtract.
  for (const auto& e : r.extracts) {
    if (!base::TrimSpace(e).empty()) return e;
  }
  return {};
}

std::string fullArticleExtract(const wikiProvider& p, const base::Context& ctx,
                               std::string_view title) {
  return cleanWikiExtract(fetchArticleExtract(p, ctx, title, "plain"));
}

// --- text rules ---

std::vector<std::string> trimWikiBoilerplateSections(std::vector<std::string> lines) {
  // The entries are lower case because they are compared with the output of normalizeTitle.
  static const std::array<std::string_view, 7> kBoilerplate = {
      "notes",        "sources",        "see also",       "references",
      "bibliography", "external links", "further reading"};
  auto dropBlankTail = [&] {
    while (!lines.empty() && base::TrimSpace(lines.back()).empty()) lines.pop_back();
  };
  dropBlankTail();
  // Works from the end upwards: find the last heading, cut it and all below it if it is
  // boilerplate, then look again. With Career, References and External links in that order, two
  // rounds remove the last two and the third stops at Career. A "Notes" section that is followed
  // by an ordinary one therefore stays.
  while (true) {
    std::size_t heading = lines.size();
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (isHeading(lines[i])) {
        heading = i;
        break;
      }
    }
    // heading still at lines.size() means that no heading was found, so there is nothing left to
    // cut.
    if (heading == lines.size()) break;
    auto t = base::TrimSpace(lines[heading]);
    // Trimmed twice because blanks sit on both sides of the marks: "== See also ==" loses its "="
    // signs first and then the inner blanks, leaving "See also".
    t = base::TrimSpace(base::TrimFunc(t, [](char32_t c) { return c == '='; }));
    std::string title = enrich::normalizeTitle(t);
    if (std::find(kBoilerplate.begin(), kBoilerplate.end(), title) == kBoilerplate.end()) break;
    lines.resize(heading);
    dropBlankTail();
  }
  return lines;
}

// Trims each line, folds runs of blank lines into one and puts a blank line before a heading that
// lacks one. For example, "A", two blank lines and "B" come out as "A", one blank line and "B".
std::string cleanWikiExtract(std::string_view text) {
  auto whole = base::TrimSpace(text);
  if (whole.empty()) return {};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= whole.size()) {
    auto end = whole.find('\n', start);
    // The last line has no newline, so its end is set to the text's size; start then becomes size
    // + 1, and that ends the loop.
    if (end == std::string_view::npos) end = whole.size();
    auto line = base::TrimSpace(whole.substr(start, end - start));
    start = end + 1;
    // An empty output counts as ending in a blank, so the text never opens with an empty line,
    // even when it starts with a heading.
    bool lastBlank = out.empty() || out.back().empty();
    if (line.empty()) {
      if (!lastBlank) out.emplace_back();
      continue;
    }
    if (isHeading(line) && !lastBlank) out.emplace_back();
    out.emplace_back(line);
  }
  // Sections are cut after the lines are tidied, and the result is trimmed once more after
  // joining.
  out = trimWikiBoilerplateSections(std::move(out));
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += out[i];
  }
  return trimmed(joined);
}

// Used twice: to accept a page on the artist shortcut in Enrich, and to label the text "bio"
// instead of "overview". A disambiguation page fails at the type test, whatever words it contains.
bool wikiIsMusicPage(const wikiSummaryResponse& s) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "musician",        "composer",   "singer",      "rapper",  "band",
      "record producer", "songwriter", "guitarist",   "drummer", "vocalist",
      "music group",     "music duo",  "disc jockey", "dj)"};
  if (base::AsciiLower(base::TrimSpace(s.type)) != "standard") return false;
  // The separator keeps the end of the description and the start of the extract from forming a
  // listed word between them. The words are looked for as plain substrings, so plurals match too.
  std::string text = base::ToLowerSimple(s.description + " || " + s.extract);
  for (auto w : kWords) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

// Adds words to the title that steer the search towards the right kind of page: "Harbour" in
// movies becomes "Harbour film". The added words serve the search only; hits are later compared
// with the bare title. An empty phrase, from a blank title or an unlisted mode, tells Enrich not
// to search.
std::string wikiSearchQuery(const enrich::Input& in) {
  std::string title = trimmed(in.title);
  if (title.empty()) return {};
  static constexpr std::array<std::string_view, 10> kPersonTypes = {
      "tv.actor",           "tv.writer",
      "tv.composer",        "tv.director",
      "tv.cinematographer", "movies.actor",
      "movies.writer",      "movies.composer",
      "movies.director",    "movies.cinematographer"};
  const std::string& mode = in.modeId;
  const std::string& type = in.entityType;
  auto person = [&] {
    auto t = base::TrimSpace(type);
    return std::find(kPersonTypes.begin(), kPersonTypes.end(), t) != kPersonTypes.end();
  };
  // A substring test on the type, so ".studio" is found wherever it stands in the name.
  auto has = [&](std::string_view s) { return type.find(s) != std::string::npos; };
  if (mode == "tv") {
    if (person()) return title + " television actor writer";
    if (has(".studio") || has(".network")) return title + " television network company";
    return title + " (TV series)";
  }
  if (mode == "movies") {
    if (person()) return title + " film actor director writer";
    if (has(".studio")) return title + " film production company";
    return title + " film";
  }
  if (mode == "games") {
    if (type == "games.developer" || type == "games.publisher")
      return title + " video game company";
    if (type == "games.platform") return title + " game console platform";
    if (type == "games.franchise") return title + " video game series";
    return title + " video game";
  }
  if (mode == "music") {
    if (isArtistType(type)) return title + " musician";
    // For an album or song the artist's name narrows the search better than a general word.
    // Without the attribute the bare title is used.
    if (auto artist = enrich::stringAttr(in.attrs, "artist"); !artist.empty()) {
      return title + " " + artist;
    }
    return title;
  }
  if (mode == "comics") {
    if (type == "comics.writer" || type == "comics.artist") return title + " comics creator";
    if (type == "comics.publisher") return title + " comics publisher";
    // An issue's title says little alone, so the series goes in front of it. If no series is held,
    // control falls through to the general comic phrase below.
    if (type == "comics.issue") {
      if (auto series = enrich::stringAttr(in.attrs, "series"); !series.empty()) {
        return series + " " + title + " comic";
      }
    }
    return title + " comic";
  }
  if (mode == "podcasts") {
    if (type == "podcasts.host") return title + " podcast host";
    if (type == "podcasts.network") return title + " podcast network";
    return title + " podcast";
  }
  if (mode == "audiobooks") {
    if (type == "audiobooks.author" || type == "audiobooks.narrator") {
      return title + " writer narrator";
    }
    // A book's author goes between the title and the word "book"; without one, the phrase is just
    // the title and "book".
    if (auto author = enrich::stringAttr(in.attrs, "author"); !author.empty()) {
      return title + " " + author + " book";
    }
    return title + " book";
  }
  return {};
}

// --- title rules ---

std::string wikiTitleWithoutParentheticals(std::string_view s) {
  std::string out;
  // Counts open brackets, so nested ones are dropped as a whole. The outermost pair leaves blanks
  // behind, which keeps the words on either side apart: "Night (live) Songs" does not become
  // "NightSongs". A closing bracket with no partner is kept, and an opening one that is never
  // closed drops the rest of the text.
  int depth = 0;
  for (char c : s) {
    if (c == '(') {
      if (depth == 0) out.push_back(' ');
      ++depth;
    } else if (c == ')') {
      if (depth == 0) {
        out.push_back(c);
      } else {
        if (depth == 1) out.push_back(' ');
        --depth;
      }
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  return out;
}

std::string stripLeadingWikiArticle(std::string_view s) {
  // Works on the normalised title and skips articles at the front until another word appears. A
  // title made of articles alone ends up empty, and the match functions refuse empty titles.
  std::string norm = enrich::normalizeTitle(s);
  auto words = base::Fields(norm);
  std::size_t i = 0;
  while (i < words.size() && (words[i] == "a" || words[i] == "an" || words[i] == "the")) ++i;
  std::string out;
  for (; i < words.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out += words[i];
  }
  return out;
}

// The form in which titles are compared. Bracketed parts go first, while the brackets are still in
// the text, so "The Harbour (1995 film)" and "Harbour" become equal.
std::string wikiComparableTitle(std::string_view s) {
  return enrich::normalizeTitle(stripLeadingWikiArticle(wikiTitleWithoutParentheticals(s)));
}

// The emptiness test matters: two titles that both reduce to nothing would otherwise count as
// equal.
bool wikiCloseTitleMatch(std::string_view a, std::string_view b) {
  auto x = wikiComparableTitle(a);
  auto y = wikiComparableTitle(b);
  return !x.empty() && x == y;
}

// Looser than wikiCloseTitleMatch: the hit may go on after the input's words, provided each extra
// word is in kExtra. "Night Songs" accepts "Night Songs TV series" but not "Night Songs live
// album", because "live" is not listed.
bool wikiHighTopHitMatch(std::string_view input, std::string_view hit) {
  auto x = wikiComparableTitle(input);
  auto y = wikiComparableTitle(hit);
  if (x.empty() || y.empty()) return false;
  if (x == y) return true;
  auto in = base::Fields(x);
  auto hw = base::Fields(y);
  // The titles are known to differ here, so a hit with no more words than the input cannot be the
  // input plus extra words.
  if (in.empty() || in.size() >= hw.size()) return false;
  static constexpr std::array<std::string_view, 8> kExtra = {
      "tv", "film", "game", "song", "album", "video", "series", "television"};
  for (std::size_t i = 0; i < hw.size(); ++i) {
    if (i < in.size()) {
      if (in[i] != hw[i]) return false;
    } else if (std::find(kExtra.begin(), kExtra.end(), hw[i]) == kExtra.end()) {
      return false;
    }
  }
  return true;
}

// Takes the first close match in search order. The looser rule applies to index 0 alone, where the
// search engine's own ranking supports the guess; if that hit is blank, no other inherits the
// privilege.
std::optional<std::string> bestWikiSearchResult(const std::vector<std::string>& hits,
                                                std::string_view inputTitle) {
  if (wikiComparableTitle(inputTitle).empty()) return std::nullopt;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (base::TrimSpace(hits[i]).empty()) continue;
    if (wikiCloseTitleMatch(inputTitle, hits[i])) return hits[i];
    if (i == 0 && wikiHighTopHitMatch(inputTitle, hits[i])) return hits[i];
  }
  return std::nullopt;
}

std::string wikipediaTitleFromRaw(std::string_view raw, bool requireHost) {
  auto text = base::TrimSpace(raw);
  if (text.empty()) return {};
  // A bare title may hold spaces, which a reference writes escaped.
  std::string escaped;
  for (char c : text) {
    if (c == ' ') {
      escaped += "%20";
    } else {
      escaped.push_back(c);
    }
  }
  auto ref = base::Url::ParseReference(escaped);
  if (!ref) return {};
  if (ref->HasAuthority() && !ref->EncodedHost().empty()) {
    std::string host = base::AsciiLower(std::string(ref->EncodedHost()));
    // Just the English desktop and mobile hosts pass. An article in another language may have a
    // different title, so its address gives an empty string.
    if (host != "en.wikipedia.org" && host != "en.m.wikipedia.org") return {};
  } else if (requireHost) {
    return {};
  }
  std::string path(ref->EncodedPath());
  // After a scheme, a path without a leading "/" is opaque: no title.
  if (ref->HasScheme() && !path.starts_with("/")) return {};
  if (path.starts_with("/")) path.erase(0, 1);
  if (path.starts_with("wiki/")) path.erase(0, 5);
  // If the escapes cannot be decoded, the path is used as written. Underscores are replaced after
  // decoding, so an escaped one turns into a blank as well.
  std::string title = base::PercentDecode(path).value_or(path);
  std::replace(title.begin(), title.end(), '_', ' ');
  return trimmed(title);
}

// Returns the first title that can be read from a Wikipedia entry. Within an entry a URL that is
// not blank takes precedence, and if it yields nothing the externalId beside it is not tried; the
// loop moves on to the next entry.
std::string wikipediaTitleFromExternalIDs(const std::vector<core::ExternalID>& ids) {
  for (const auto& id : ids) {
    if (base::AsciiLower(base::TrimSpace(id.provider)) != "wikipedia") continue;
    std::string title = base::TrimSpace(id.url).empty()
                            ? wikipediaTitleFromRaw(id.externalId, false)
                            : wikipediaTitleFromRaw(id.url, true);
    if (!title.empty()) return title;
  }
  return {};
}

// --- Wikidata facts ---

bool looksLikeMusicGroup(std::string_view text) {
  // The leading blank makes each entry match at the start of a word: " band" is found in "rock
  // band" and "rock bands" but not in "husband".
  static constexpr std::array<std::string_view, 9> kWords = {
      " band",       " group",     " duo",   " trio",    " quartet",
      " collective", " orchestra", " choir", " ensemble"};
  std::string lower = base::ToLowerSimple(text);
  for (auto w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// Strips blanks and commas from both ends, then a leading "the city of" or "the town of": "the
// city of Leeds," becomes "Leeds". The result may be empty, which the caller checks.
std::string cleanFormationPlace(std::string_view place) {
  auto s = base::TrimSpace(place);
  while (!s.empty() && (s.front() == ' ' || s.front() == ',')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == ',')) s.remove_suffix(1);
  for (std::string_view prefix : {"the city of ", "the town of "}) {
    if (base::HasPrefixFold(s, prefix)) s = base::TrimSpace(s.substr(prefix.size()));
  }
  return std::string(s);
}

// Reads facts about a group out of its prose. "A band formed in Leeds in 1985" sets artistType to
// Group, began to 1985, and city and origin to Leeds. Text that does not look like a group's sets
// nothing, and existing attributes are left as they are.
void addWikipediaMusicArtistDetails(std::string_view overview, std::string_view entityType,
                                    enrich::Result& r, const wikiSummaryResponse& s) {
  if (!isArtistType(entityType)) return;
  std::string text = trimmed(s.description + " " + s.extract + " " + std::string(overview));
  if (!looksLikeMusicGroup(text)) return;
  setUnless(r.attrs, "artistType", "Group");
  // The place is matched as briefly as possible, so it stops at the first " in " followed by a
  // year, and it cannot run across a full stop or semicolon. Years from 1800 to 2099 are
  // recognised. Both patterns are static, so they are compiled once.
  static const re2::RE2 kPlaceYear(R"((?i)\bformed\s+in\s+([^.;]+?)\s+in\s+((?:18|19|20)\d{2})\b)");
  static const re2::RE2 kYear(R"((?i)\bformed\s+in\s+((?:18|19|20)\d{2})\b)");
  std::string place, year;
  // The pattern with a place is tried first; "formed in 1985", which names none, is left to the
  // second pattern.
  if (re2::RE2::PartialMatch(text, kPlaceYear, &place, &year)) {
    setUnless(r.attrs, "began", base::TrimSpace(year));
    std::string city = cleanFormationPlace(place);
    if (!city.empty()) {
      setUnless(r.attrs, "city", city);
      setUnless(r.attrs, "origin", city);
    }
  } else if (re2::RE2::PartialMatch(text, kYear, &year)) {
    setUnless(r.attrs, "began", base::TrimSpace(year));
  }
}

namespace {

// One rule for turning the claims of a Wikidata property into related entities: what type they
// get, how they relate and in which role. limit caps the claims read per property, and reverse is
// copied into the relation. The views point at string literals, so the tables own no text.
struct creditRow {
  std::string_view property, entityType, relType, role;
  bool reverse;
  int limit;
};

// clang-format off
const std::vector<creditRow> kMovieCredits = {
    {"P57", "movies.director", "movies.directed", "director", true, 12},
    {"P58", "movies.writer", "movies.wrote", "writer", true, 16},
    {"P86", "movies.composer", "movies.composed", "composer", true, 12},
    {"P344", "movies.cinematographer", "movies.cinematography", "cinematographer", true, 12},
    {"P161", "movies.actor", "movies.acted_in", "actor", true, 48},
    {"P272", "movies.studio", "movies.produced", "studio", true, 16}};
// P58 and P170 both yield a tv.writer with the relation tv.wrote; only the role, writer or
// creator, tells them apart.
const std::vector<creditRow> kTVCredits = {
    {"P57", "tv.director", "tv.directed", "director", true, 12},
    {"P58", "tv.writer", "tv.wrote", "writer", true, 16},
    {"P170", "tv.writer", "tv.wrote", "creator", true, 12},
    {"P86", "tv.composer", "tv.composed", "composer", true, 12},
    {"P344", "tv.cinematographer", "tv.cinematography", "cinematographer", true, 12},
    {"P161", "tv.actor", "tv.acted_in", "actor", true, 64},
    {"P449", "tv.network", "tv.aired_on", "network", true, 16},
    {"P272", "tv.studio", "tv.produced", "studio", true, 16}};
// People behind a game share one entity type and one relation, so the role carries the whole
// distinction between composer, designer and the others.
const std::vector<creditRow> kGameCredits = {
    {"P86", "games.person", "games.credit", "composer", true, 12},
    {"P287", "games.person", "games.credit", "designer", true, 16},
    {"P57", "games.person", "games.credit", "director", true, 12},
    {"P58", "games.person", "games.credit", "writer", true, 12},
    {"P170", "games.person", "games.credit", "creator", true, 12},
    {"P178", "games.developer", "games.developed_by", "developer", false, 16},
    {"P123", "games.publisher", "games.published_by", "publisher", false, 16},
    {"P400", "games.platform", "games.on_platform", "platform", false, 24},
    {"P179", "games.franchise", "games.in_franchise", "franchise", false, 8},
    {"P136", "games.genre", "games.in_genre", "genre", false, 12}};
// P110 and P170 produce the same artist row. A person named under both appears twice among the
// related entities, but once among the people.
const std::vector<creditRow> kComicCredits = {
    {"P50", "comics.writer", "comics.wrote", "writer", true, 16},
    {"P110", "comics.artist", "comics.drew", "artist", true, 16},
    {"P170", "comics.artist", "comics.drew", "artist", true, 16},
    {"P123", "comics.publisher", "comics.published_by", "publisher", true, 12},
    {"P674", "comics.character", "comics.character", "character", false, 32},
    {"P179", "comics.storyarc", "comics.story_arc", "story arc", false, 8},
    {"P136", "comics.genre", "comics.in_genre", "genre", false, 12}};
const std::vector<creditRow> kBookCredits = {
    {"P50", "audiobooks.author", "audiobooks.wrote", "author", true, 12},
    {"P2438", "audiobooks.narrator", "audiobooks.narrated", "narrator", true, 12},
    {"P123", "audiobooks.publisher", "audiobooks.published", "publisher", true, 12},
    {"P179", "audiobooks.series", "audiobooks.in_series", "series", false, 8},
    {"P136", "audiobooks.genre", "audiobooks.in_genre", "genre", false, 12}};
// Two properties feed the network role here, since either may name the organisation behind a
// podcast.
const std::vector<creditRow> kPodcastCredits = {
    {"P371", "podcasts.host", "podcasts.hosts", "host", true, 16},
    {"P449", "podcasts.network", "podcasts.in_network", "network", false, 12},
    {"P123", "podcasts.network", "podcasts.in_network", "network", false, 12},
    {"P136", "podcasts.genre", "podcasts.in_genre", "genre", false, 12}};
// clang-format on

const std::vector<creditRow>* creditTable(std::string_view type) {
  // The list decides which types get credits at all; a person or a studio gets nullptr. The prefix
  // then picks the table, with podcasts as the remaining case, so a new type from another family
  // also needs its own branch below.
  static constexpr std::array<std::string_view, 8> kTypes = {
      "movies.movie", "tv.show",       "tv.season",       "games.game",
      "comics.issue", "comics.series", "audiobooks.book", "podcasts.podcast"};
  if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) return nullptr;
  if (type.starts_with("movies.")) return &kMovieCredits;
  if (type.starts_with("tv.")) return &kTVCredits;
  if (type.starts_with("games.")) return &kGameCredits;
  if (type.starts_with("comics.")) return &kComicCredits;
  if (type.starts_with("audiobooks.")) return &kBookCredits;
  return &kPodcastCredits;
}

// Roles that also produce an entry in people. Developer and publisher count both here and as
// studios in addWikidataMediaCredits, whereas studio, network, genre and the like do not become
// people.
bool isCreditRole(std::string_view role) {
  static constexpr std::array<std::string_view, 15> kRoles = {
      "actor",    "host",         "artist",          "author",    "writer",
      "creator",  "narrator",     "producer",        "composer",  "designer",
      "director", "cover artist", "cinematographer", "developer", "publisher"};
  return std::find(kRoles.begin(), kRoles.end(), role) != kRoles.end();
}

void addWikidataMusicArtistOrigin(const wikiProvider& p, const base::Context& ctx,
                                  const wikidataEntity& entity, std::string_view type,
                                  enrich::Result& r) {
  if (!isArtistType(type)) return;
  auto places = wikidataEntityClaims(entity.claimsOf("P740"), 2);
  auto countries = wikidataEntityClaims(entity.claimsOf("P495"), 2);
  // Places and countries are merged so that a single wikidataLabels call serves both; the names
  // are sorted back into two lists afterwards.
  std::vector<std::string> all = places;
  all.insert(all.end(), countries.begin(), countries.end());
  auto labels = p.wikidataLabels(ctx, uniqueEntityIDs(all));
  auto placeNames = labelsForIDs(places, labels);
  auto countryNames = labelsForIDs(countries, labels);
  if (placeNames.empty() && countryNames.empty()) return;
  if (!placeNames.empty()) setUnless(r.attrs, "city", placeNames.front());
  if (!countryNames.empty()) setUnless(r.attrs, "country", countryNames.front());
  // origin joins the distinct names, places first: Leeds and United Kingdom give "Leeds, United
  // Kingdom". A place and a country with the same name appear once. A city or origin already read
  // from the article text stays, because setUnless does not overwrite.
  std::vector<std::string> names;
  for (const auto& n : placeNames) enrich::appendUniqueString(names, n);
  for (const auto& n : countryNames) enrich::appendUniqueString(names, n);
  std::string origin;
  for (const auto& n : names) origin += (origin.empty() ? "" : ", ") + n;
  setUnless(r.attrs, "origin", origin);
}

void addWikidataMediaCredits(const wikiProvider& p, const base::Context& ctx,
                             const wikidataEntity& entity, std::string_view type,
                             enrich::Result& r) {
  const auto* table = creditTable(base::TrimSpace(type));
  if (!table || entity.claims.empty()) return;
  // Two passes: first gather the ids of all rows, then fetch the labels together and build the
  // entries. rowIDs[i] belongs to row i of the table, so a row without claims must still add its
  // empty list.
  std::vector<std::vector<std::string>> rowIDs;
  std::vector<std::string> distinct;
  for (const auto& row : *table) {
    rowIDs.push_back(wikidataEntityClaims(entity.claimsOf(row.property), row.limit));
    for (const auto& id : rowIDs.back()) {
      if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
    }
  }
  auto labels = p.wikidataLabels(ctx, distinct);
  for (std::size_t i = 0; i < table->size(); ++i) {
    const auto& row = (*table)[i];
    for (const auto& id : rowIDs[i]) {
      auto it = labels.find(id);
      // An id without a label has no name to show, so it is left out. A failed label lookup that
      // yields no names thus leaves the credits empty without an error.
      if (it == labels.end()) continue;
      std::string name = trimmed(it->second);
      if (name.empty()) continue;
      enrich::RelatedEntity rel;
      rel.name = name;
      rel.entityType = std::string(row.entityType);
      rel.relType = std::string(row.relType);
      rel.role = std::string(row.role);
      rel.reverse = row.reverse;
      rel.source = "wikidata";
      rel.attrs["name"] = name;
      rel.externalIds.push_back(wikidataExternalID(id));
      r.related.push_back(std::move(rel));
      if (isCreditRole(row.role)) {
        enrich::Credit c{name, std::string(row.role), "", "Wikidata"};
        // Compares the whole credit, so one name may appear in several roles but not twice in the
        // same role.
        if (std::find(r.people.begin(), r.people.end(), c) == r.people.end()) {
          r.people.push_back(std::move(c));
        }
      }
      if (row.role == "studio" || row.role == "network" || row.role == "developer" ||
          row.role == "publisher") {
        enrich::appendUniqueString(r.studios, name);
      }
    }
  }
}

}  // namespace

// Adds images, dates, origin and credits to a result that already exists. It reports no failure:
// if the item cannot be fetched or has no claims, r is left as it was. The steps below depend on
// their order, because some writes respect earlier values and others replace them.
void enrichFromWikidata(const wikiProvider& p, const base::Context& ctx, std::string_view itemID,
                        std::string_view entityType, enrich::Result& r) {
  auto entity = fetchWikidataEntity(p, ctx, itemID);
  if (!entity || entity->claims.empty()) return;
  auto images = wikidataStringClaims(entity->claimsOf("P18"));
  // Cut before the loop, so that no metadata is fetched for images that would be thrown away.
  if (images.size() > kMaxPageImages) images.resize(kMaxPageImages);
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::string url = commonsImageURL(images[i]);
    if (url.empty()) continue;
    auto meta = commonsImageMetadata(p, ctx, images[i]);
    enrich::Art art;
    // The position in the claim list goes along with the file name, since the kind may depend on
    // it. A skipped image does not shift the numbers of those after it.
    art.kind = wikidataArtworkKind(entityType, images[i], static_cast<int>(i));
    art.path = std::move(url);
    art.caption = meta.caption;
    art.date = meta.date;
    art.author = meta.author;
    art.license = meta.license;
    art.sourceLabel = std::string(kCommonsSourceLabel);
    r.artworkPaths.push_back(std::move(art));
  }
  // Commons categories are followed for artists and composers alone; other types keep to the
  // images named on the item itself.
  if (isArtistType(entityType)) {
    auto categories = wikidataStringClaims(entity->claimsOf("P373"));
    if (categories.size() > kMaxCategories) categories.resize(kMaxCategories);
    for (const auto& category : categories) {
      for (auto& art : commonsCategoryImages(p, ctx, category, kCategoryPictures)) {
        r.artworkPaths.push_back(std::move(art));
      }
    }
  }
  // The inception date is recorded for any type. For an artist it also suggests a group, but began
  // and artistType are filled in only if the article text has not set them.
  if (auto t = firstWikidataTime(entity->claimsOf("P571")); !t.empty()) {
    r.attrs["inception"] = t;
    if (isArtistType(entityType)) {
      setUnless(r.attrs, "began", t);
      setUnless(r.attrs, "artistType", "Group");
    }
  }
  addWikidataMusicArtistOrigin(p, ctx, *entity, entityType, r);
  // Assigned directly, so a P569 date replaces a began value set above or read from the article
  // text.
  if (auto t = firstWikidataTime(entity->claimsOf("P569")); !t.empty()) r.attrs["began"] = t;
  // Both properties write the same key; if an item has both, the P576 date is the one that stays.
  for (const char* property : {"P570", "P576"}) {
    if (auto t = firstWikidataTime(entity->claimsOf(property)); !t.empty()) r.attrs["ended"] = t;
  }
  addWikidataMediaCredits(p, ctx, *entity, entityType, r);
}

// The common last step of both lookups: turns a page summary into a result, adds the full article
// text and then Wikidata's facts. nullopt means that the page gave neither text, picture nor
// identifier; attributes alone do not make a result.
std::optional<enrich::Result> wikiResultFromSummary(const wikiProvider& p, const base::Context& ctx,
                                                    std::string_view entityType,
                                                    const wikiSummaryResponse& s) {
  std::string extract = trimmed(s.extract);
  std::string article = fullArticleExtract(p, ctx, s.title);
  // The longer text wins, measured in bytes. If the article could not be fetched it is empty, so
  // the summary's extract remains.
  std::string overview = article.size() > extract.size() ? article : extract;
  enrich::Result r;
  if (!overview.empty()) {
    r.overview = overview;
    r.texts.push_back(
        {wikiIsMusicPage(s) ? "bio" : "overview", overview, std::string(kWikipediaSource), "", ""});
  }
  // Has to run before enrichFromWikidata: city, origin and artistType go to whichever source
  // writes first, and here that is the article.
  addWikipediaMusicArtistDetails(overview, entityType, r, s);
  // The page's own picture is added before Wikidata's images and so comes first in artworkPaths.
  if (std::string pic = trimmed(s.thumbnail); !pic.empty()) {
    enrich::Art art;
    if (entityType == "tv.person" || entityType == "movies.person" ||
        entityType == "games.person" || isArtistType(entityType)) {
      art.kind = std::string(core::kArtworkKindPhoto);
    } else if (entityType == "music.album") {
      art.kind = std::string(core::kArtworkKindCover);
    } else {
      art.kind = std::string(core::kArtworkKindThumbnail);
    }
    art.path = pic;
    art.caption = trimmed(s.title);
    art.sourceLabel = std::string(kWikipediaSource);
    r.artworkPaths.push_back(std::move(art));
  }
  // Only an item in Wikidata's own shape is kept; later requests are built
  // from it.
  if (std::string item = trimmed(s.wikibaseItem); isWikidataItemID(item)) {
    r.externalIds.push_back(wikidataExternalID(item));
    enrichFromWikidata(p, ctx, item, entityType, r);
  }
  if (r.overview.empty() && r.artworkPaths.empty() && r.externalIds.empty()) return std::nullopt;
  return r;
}

// --- the provider ---

void applyWikiOptions(wikiProvider& p, const std::vector<WikipediaOption>& options) {
  // Each option is a variant; std::visit picks the applyWikiOption overload for the type it holds.
  // Options are applied in list order.
  for (const auto& option : options) {
    std::visit([&](const auto& o) { applyWikiOption(p, o); }, option);
  }
}

WikipediaProvider::WikipediaProvider(wikiProvider record) : p_(std::move(record)) {}

std::shared_ptr<const enrich::Provider> NewWikipediaProvider(
    const std::vector<WikipediaOption>& options) {
  wikiProvider p;
  // Set before the options are applied, so that an option can still replace the default client.
  p.httpClient = enrich::SecureHTTPClient(kWikiTimeout);
  applyWikiOptions(p, options);
  return std::make_shared<WikipediaProvider>(std::move(p));
}

bool WikipediaProvider::ForMode(std::string_view mode) const { return wikipediaMode(mode); }

// The test for tv.episode stands only here; Enrich and EnrichExact repeat the genre test but not
// this one.
bool WikipediaProvider::WantsInput(const enrich::Input& in) const {
  return !isGenreType(in.entityType) && in.entityType != "tv.episode";
}

namespace {

bool isDisambiguation(const wikiSummaryResponse& s) {
  return base::AsciiLower(base::TrimSpace(s.type)) == "disambiguation";
}

// Lets both lookups end in one way: an empty optional becomes the ordinary not-found outcome, not
// an error.
base::Result<enrich::Outcome> outcomeOf(std::optional<enrich::Result> r) {
  if (!r) return enrich::NotFound();
  return enrich::Found(std::move(*r));
}

}  // namespace

// Looks a page up by title. Inputs that cannot lead anywhere are turned away first, without a
// request. After that come the search, the choice of a hit, the summary and a second check of the
// title before the result is built.
base::Result<enrich::Outcome> WikipediaProvider::Enrich(const base::Context& ctx,
                                                        const enrich::Input& in) const {
  if (!wikipediaMode(in.modeId)) return enrich::NotFound();
  if (base::TrimSpace(in.title).empty()) return enrich::NotFound();
  if (isGenreType(in.entityType)) return enrich::NotFound();
  if (ctx.Done()) return ctx.Err();
  // An artist's name is often the page title itself, so it is tried directly and saves the search.
  // A failed request, a page not about music or an empty result is not reported; control goes on
  // to the search.
  if (in.entityType == "music.artist") {
    if (auto s = wikiSummary(p_, ctx, in.title); s && wikiIsMusicPage(*s)) {
      if (auto r = wikiResultFromSummary(p_, ctx, in.entityType, *s)) {
        return enrich::Found(std::move(*r));
      }
    }
  }
  std::string phrase = wikiSearchQuery(in);
  if (phrase.empty()) return enrich::NotFound();
  auto hits = wikiSearch(p_, ctx, phrase, 5);
  if (!hits) return hits.error();
  // Compared with the plain title, not the phrase: the added words, such as "film", would spoil
  // the match.
  auto hit = bestWikiSearchResult(*hits, in.title);
  if (!hit) return enrich::NotFound();
  auto s = wikiSummary(p_, ctx, *hit);
  if (!s) return s.error();
  if (isDisambiguation(*s)) return enrich::NotFound();
  // The summary's title can differ from the hit, for instance after a redirect, so it is the one
  // to check. The hit stands in if the summary has none.
  std::string pageTitle = trimmed(s->title);
  if (pageTitle.empty()) pageTitle = trimmed(*hit);
  // The strict rule applies here even if the hit passed by the looser one. "Night Songs (TV
  // series)" passes for "Night Songs" because the bracket is dropped; a page titled "Night Songs
  // TV series" does not.
  if (!wikiCloseTitleMatch(base::TrimSpace(in.title), pageTitle)) return enrich::NotFound();
  return outcomeOf(wikiResultFromSummary(p_, ctx, in.entityType, *s));
}

// Looks a page up by identifiers already held. A Wikipedia title or address comes first; failing
// that, a Wikidata id is traced to its English article at the cost of one more request. The title
// is not compared with the input's, because the identifier has already settled which page is
// meant.
base::Result<enrich::Outcome> WikipediaProvider::EnrichExact(const base::Context& ctx,
                                                             const enrich::Input& in) const {
  if (!wikipediaMode(in.modeId) || isGenreType(in.entityType)) return enrich::NotFound();
  if (ctx.Done()) return ctx.Err();
  std::string title = wikipediaTitleFromExternalIDs(in.externalIds);
  if (title.empty()) {
    std::string id = enrich::externalIDValue(in.externalIds, "wikidata");
    if (id.empty()) return enrich::NotFound();
    auto t = wikipediaTitleForWikidata(p_, ctx, id);
    // A failed request is passed on as an error, while an item with no English article ends as not
    // found.
    if (!t) return t.error();
    if (t->empty()) return enrich::NotFound();
    title = std::move(*t);
  }
  auto s = wikiSummary(p_, ctx, title);
  if (!s) return s.error();
  if (isDisambiguation(*s)) return enrich::NotFound();
  return outcomeOf(wikiResultFromSummary(p_, ctx, in.entityType, *s));
}

}  // namespace orvane::wikimedia
