// The Discogs provider; see discogs_provider.h.
#include "musicproviders/discogs_provider.h"

#include <re2/re2.h>

#include <array>

#include "base/html_entities.h"
#include "base/json.h"
#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"

namespace orvane::musicproviders {

namespace {

// --- answers of the API; absent members read as zero or empty ---

struct discogsSearchResult {
  // Stays 0 when the answer gives no id; bestResult passes over such a result, since there is
  // nothing to look up.
  int64_t id = 0;
  std::string title{};
};

struct discogsSearchResponse {
  std::vector<discogsSearchResult> results{};
};

struct discogsNamedID {
  std::string name{};
  int64_t id = 0;
};

struct discogsArtist {
  std::string name{};
  std::string role{};
};

struct discogsFormat {
  std::string name{};
};

struct discogsImage {
  std::string type{};
  std::string uri{};
  // Read by imagePath only when uri is blank.
  std::string resourceURL{};  // "resource_url"
};

struct discogsRelease {
  int64_t id = 0;
  // 0 when the release names no master; releaseByID then adds no master identifier.
  int64_t masterID = 0;  // "master_id"
  std::string title{};
  std::string uri{};
  std::string notes{};
  // Kept as the text of the answer; it is passed on as an attribute without being parsed as a
  // date.
  std::string released{};
  std::vector<std::string> genres{};
  std::vector<std::string> styles{};
  std::vector<discogsNamedID> labels{};
  std::vector<discogsArtist> artists{};
  std::vector<discogsArtist> extraArtists{};  // "extraartists"
  std::vector<discogsFormat> formats{};
  std::vector<discogsImage> images{};
  // 0 stands for no rating, and releaseByID leaves its result's rating unset then.
  double rating = 0;  // "community" / "rating" / "average"
};

struct discogsMaster {
  int64_t id = 0;
  // The release that supplies the details of a master; masterByID gives not found when it is 0 or
  // less.
  int64_t mainRelease = 0;  // "main_release"
  std::string uri{};
};

struct discogsArtistDetail {
  int64_t id = 0;
  std::string name{};
  std::string profile{};
  std::string uri{};
  std::vector<std::string> nameVariations{};  // "namevariations"
  std::vector<std::string> urls{};
  std::vector<discogsImage> images{};
};

// Null is the failure signal, and err is written only then, so a caller must test the pointer and
// return err before reading any member.
const base::JsonObject* objectOf(const base::JsonValue& v, std::string_view what,
                                 base::Error& err) {
  const auto* obj = v.if_object();
  if (!obj) err = base::errorf("json: {} is not an object", what);
  return obj;
}

// Like the other overloads here, it returns the first error it meets, which can leave out partly
// filled; the callers of FromJSON return that error and drop the object.
base::Error ReadJSON(const base::JsonValue& v, discogsSearchResult& out) {
  base::Error err;
  const auto* obj = objectOf(v, "search result", err);
  if (!obj) return err;
  if (auto e = base::ReadMember(*obj, "id", out.id)) return e;
  return base::ReadMember(*obj, "title", out.title);
}

base::Error ReadJSON(const base::JsonValue& v, discogsSearchResponse& out) {
  base::Error err;
  const auto* obj = objectOf(v, "search answer", err);
  if (!obj) return err;
  return base::ReadMemberList(*obj, "results", out.results);
}

base::Error ReadJSON(const base::JsonValue& v, discogsNamedID& out) {
  base::Error err;
  const auto* obj = objectOf(v, "label", err);
  if (!obj) return err;
  if (auto e = base::ReadMember(*obj, "name", out.name)) return e;
  return base::ReadMember(*obj, "id", out.id);
}

base::Error ReadJSON(const base::JsonValue& v, discogsArtist& out) {
  base::Error err;
  const auto* obj = objectOf(v, "artist", err);
  if (!obj) return err;
  if (auto e = base::ReadMember(*obj, "name", out.name)) return e;
  return base::ReadMember(*obj, "role", out.role);
}

base::Error ReadJSON(const base::JsonValue& v, discogsFormat& out) {
  base::Error err;
  const auto* obj = objectOf(v, "format", err);
  if (!obj) return err;
  return base::ReadMember(*obj, "name", out.name);
}

base::Error ReadJSON(const base::JsonValue& v, discogsImage& out) {
  base::Error err;
  const auto* obj = objectOf(v, "image", err);
  if (!obj) return err;
  if (auto e = base::ReadMember(*obj, "type", out.type)) return e;
  if (auto e = base::ReadMember(*obj, "uri", out.uri)) return e;
  return base::ReadMember(*obj, "resource_url", out.resourceURL);
}

// The "average" of the "rating" of a "community" member.
base::Error readCommunityRating(const base::JsonObject& release, double& out) {
  // Both objects start empty, so an answer without a community or a rating leaves out at the value
  // the caller gave it, which is 0 for a fresh release.
  base::JsonObject community;
  if (auto e = base::ReadMember(release, "community", community)) return e;
  base::JsonObject rating;
  // The wrapping names the enclosing members, as an error about "average" alone would not tell
  // where in the release it arose.
  if (auto e = base::ReadMember(community, "rating", rating)) return base::wrap(e, "community");
  if (auto e = base::ReadMember(rating, "average", out)) return base::wrap(e, "community.rating");
  return base::Error();
}

base::Error ReadJSON(const base::JsonValue& v, discogsRelease& out) {
  base::Error err;
  const auto* obj = objectOf(v, "release", err);
  if (!obj) return err;
  if (auto e = base::ReadMember(*obj, "id", out.id)) return e;
  if (auto e = base::ReadMember(*obj, "master_id", out.masterID)) return e;
  if (auto e = base::ReadMember(*obj, "title", out.title)) return e;
  if (auto e = base::ReadMember(*obj, "uri", out.uri)) return e;
  if (auto e = base::ReadMember(*obj, "notes", out.notes)) return e;
  if (auto e = base::ReadMember(*obj, "released", out.released)) return e;
  if (auto e = base::ReadMember(*obj, "genres", out.genres)) return e;
  if (auto e = base::ReadMember(*obj, "styles", out.styles)) return e;
  if (auto e = base::ReadMemberList(*obj, "labels", out.labels)) return e;
  if (auto e = base::ReadMemberList(*obj, "artists", out.artists)) return e;
  if (auto e = base::ReadMemberList(*obj, "extraartists", out.extraArtists)) return e;
  if (auto e = base::ReadMemberList(*obj, "formats", out.formats)) return e;
  if (auto e = base::ReadMemberList(*obj, "images", out.images)) return e;
  // The rating lies two objects deep, so it needs its own reader; every other member sits directly
  // in the release.
  return readCommunityRating(*obj, out.rating);
}

base::Error ReadJSON(const base::JsonValue& v, discogsMaster& out) {
  base::Error err;
  const auto* obj = objectOf(v, "master", err);
  if (!obj) return err;
  if (auto e = base::ReadMember(*obj, "id", out.id)) return e;
  if (auto e = base::ReadMember(*obj, "main_release", out.mainRelease)) return e;
  return base::ReadMember(*obj, "uri", out.uri);
}

base::Error ReadJSON(const base::JsonValue& v, discogsArtistDetail& out) {
  base::Error err;
  const auto* obj = objectOf(v, "artist", err);
  if (!obj) return err;
  if (auto e = base::ReadMember(*obj, "id", out.id)) return e;
  if (auto e = base::ReadMember(*obj, "name", out.name)) return e;
  if (auto e = base::ReadMember(*obj, "profile", out.profile)) return e;
  if (auto e = base::ReadMember(*obj, "uri", out.uri)) return e;
  if (auto e = base::ReadMember(*obj, "namevariations", out.nameVariations)) return e;
  if (auto e = base::ReadMember(*obj, "urls", out.urls)) return e;
  return base::ReadMemberList(*obj, "images", out.images);
}

// --- small text helpers ---

std::string trimmedDiscogsText(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The first of the texts that is not blank, trimmed; empty when all are.
std::string firstNonEmpty(std::string_view a, std::string_view b) {
  std::string first = trimmedDiscogsText(a);
  return first.empty() ? trimmedDiscogsText(b) : first;
}

// The address of an image: its uri, else its resource_url; empty unless it
// is a web address (a file: or data: path never reaches the artwork
// fetcher).
std::string imagePath(const discogsImage& img) {
  std::string path = firstNonEmpty(img.uri, img.resourceURL);
  return enrich::isWebURL(path) ? path : std::string();
}

// The page of an object: the answer's uri when it is a web address, else
// the web site's page of that kind and identifier.
std::string pageURL(std::string_view kind, int64_t id, std::string_view uri) {
  std::string page = trimmedDiscogsText(uri);
  if (!page.empty() && enrich::isWebURL(page)) return page;
  return discogsPageURL(kind, id);
}

// Appends an identifier unless one of the same kind (ignoring case) with
// the byte-equal value is already there.
void appendDiscogsExternalID(std::vector<core::ExternalID>& ids, std::string_view kind,
                             int64_t value, std::string url) {
  // Compared and stored as decimal text, so a held "0249504" does not count as equal to 249504.
  const std::string text = std::to_string(value);
  for (const auto& id : ids) {
    // The earlier entry stays as it is, its url included; masterByID depends on this when the
    // release has already named the same master.
    if (base::EqualFold(id.provider, kind) && id.externalId == text) return;
  }
  core::ExternalID id;
  id.provider = std::string(kind);
  id.externalId = text;
  id.url = std::move(url);
  ids.push_back(std::move(id));
}

// Adds one credit per name and role. A performer listed without a role among the artists and again
// with the role "Producer" among the extra artists gets two credits, "performer" and "producer".
void appendCredit(std::vector<enrich::Credit>& people, const discogsArtist& artist) {
  if (base::TrimSpace(artist.name).empty()) return;
  enrich::Credit c;
  c.name = artist.name;
  // Lower-cased before the comparison below, so "Producer" and "producer" of one name end up as a
  // single credit.
  c.role = base::ToLowerFull(base::TrimSpace(artist.role));
  if (c.role.empty()) c.role = "performer";
  c.source = "discogs";
  for (const auto& have : people) {
    if (have.name == c.name && have.role == c.role && have.character == c.character) return;
  }
  people.push_back(std::move(c));
}

base::JsonArray jsonList(const std::vector<std::string>& items) {
  base::JsonArray list;
  for (const auto& s : items) list.emplace_back(s);
  return list;
}

// --- identifiers held by the entity ---

// The kind a provider text names: nullopt when it is no Discogs identifier,
// an empty inner optional for the bare "discogs".
std::optional<std::optional<DiscogsKind>> discogsProviderKind(std::string_view provider) {
  std::string p = base::AsciiLower(base::TrimSpace(provider));
  for (char& c : p) {
    // With the three separators folded into one, "Discogs_Release", "discogs-release" and "discogs
    // release" all meet the same comparison below.
    if (c == '_' || c == '-' || c == ' ') c = '.';
  }
  if (p == "discogs.artist") return std::optional<DiscogsKind>(DiscogsKind::artist);
  if (p == "discogs.master") return std::optional<DiscogsKind>(DiscogsKind::master);
  if (p == "discogs.release") return std::optional<DiscogsKind>(DiscogsKind::release);
  // This is a filled outer optional around an empty inner one: a Discogs identifier of unstated
  // kind. Returning std::nullopt here would instead say that the provider is not Discogs, and the
  // identifier would be skipped.
  if (p == "discogs") return std::optional<DiscogsKind>();
  return std::nullopt;
}

// The kind is empty for a bare number. The id is not guaranteed to be positive, so the reader of
// the reference has to check it.
struct parsedReference {
  std::optional<DiscogsKind> kind{};
  int64_t id = 0;
};

// Dropping one final "s" lets "releases" and "release" share a branch; the single letters come
// from short references such as "m123".
std::optional<DiscogsKind> kindOfWord(std::string_view word) {
  std::string w = base::AsciiLower(word);
  if (w.ends_with('s')) w.pop_back();
  if (w == "release" || w == "r") return DiscogsKind::release;
  if (w == "master" || w == "m") return DiscogsKind::master;
  if (w == "artist" || w == "a") return DiscogsKind::artist;
  return std::nullopt;
}

// A bare number, a short reference ("m123") or a page path
// (".../release/249504-Title"); nothing for anything else.
std::optional<parsedReference> parseDiscogsReference(std::string_view text) {
  // The word must open the text or follow a slash, and the number must be ended by "-", "/", "?",
  // "#" or the end of the text. So "/release/249504-Title" yields 249504, while
  // "/release/249504abc" yields nothing.
  static const re2::RE2 kPath(R"((?i)(?:^|/)(releases?|masters?|artists?)/([0-9]+)(?:[-/?#]|$))");
  static const re2::RE2 kShort(R"((?i)^([rma])([0-9]+)$)");
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  // Tried first and returned without a kind: the digits alone cannot tell a release from an
  // artist, so discogsExactID settles it from the provider or the entity's type.
  if (int64_t n = enrich::parsePositiveInt(t); n > 0) return parsedReference{std::nullopt, n};
  const re2::StringPiece piece(t.data(), t.size());
  std::string word;
  std::string digits;
  // Both patterns have exactly two capturing groups, the word and the digits, which is why they
  // can share the output arguments; a group added to either must be non-capturing. A short
  // reference holds no slash, so at most one of them matches.
  if (re2::RE2::FullMatch(piece, kShort, &word, &digits) ||
      re2::RE2::PartialMatch(piece, kPath, &word, &digits)) {
    return parsedReference{kindOfWord(word), enrich::parsePositiveInt(digits)};
  }
  return std::nullopt;
}

// discogsExactID, WantsInput and Enrich all ask this one test, which keeps them agreed on which
// entities count as artists.
bool isDiscogsArtistType(std::string_view type) {
  return type == "music.artist" || type == "music.composer";
}

// --- search scoring ---

// The first result with the highest positive score; nothing when no result
// scores above 0 or has an identifier.
template <typename Score>
const discogsSearchResult* bestResult(const std::vector<discogsSearchResult>& results,
                                      Score&& score) {
  // Points into results, so the caller's vector has to outlive every use of the returned pointer.
  const discogsSearchResult* best = nullptr;
  int bestScore = 0;
  for (const auto& r : results) {
    if (r.id <= 0) continue;
    const int s = score(r);
    // Strictly greater, starting from 0: the scores 0, 40, 40, 20 select the second result, and a
    // list of zeros selects none.
    if (s > bestScore) {
      best = &r;
      bestScore = s;
    }
  }
  return best;
}

// The lower-case host name of an origin ("https://api.discogs.com:443").
std::string hostOf(std::string_view origin) {
  if (auto scheme = origin.find("://"); scheme != std::string_view::npos) {
    origin.remove_prefix(scheme + 3);
  }
  origin = origin.substr(0, origin.find_first_of("/?#"));
  if (auto at = origin.rfind('@'); at != std::string_view::npos) origin.remove_prefix(at + 1);
  if (origin.starts_with('[')) {
    // A bracketed IPv6 address contains colons itself, so it is cut after its bracket and not at
    // the first colon: "[::1]:8080" gives "[::1]". Without a closing bracket, npos + 1 wraps to 0
    // and the host is empty.
    origin = origin.substr(0, origin.find(']') + 1);
  } else {
    origin = origin.substr(0, origin.find(':'));
  }
  return base::AsciiLower(origin);
}

}  // namespace

// --- exported helpers ---

std::optional<DiscogsRef> discogsExactID(const enrich::Input& in) {
  const bool album = in.entityType == "music.album";
  const bool artist = isDiscogsArtistType(in.entityType);
  // 0 marks a free slot, which works because only positive numbers are stored. The size must cover
  // every value of DiscogsKind.
  std::array<int64_t, 3> slots{};  // indexed by DiscogsKind
  for (const auto& held : in.externalIds) {
    auto providerKind = discogsProviderKind(held.provider);
    if (!providerKind) continue;
    // The value comes before the URL, so it wins when both give the same kind. Under the bare
    // provider "discogs" they can also fill two slots: value "r34" and a URL ending in
    // "/master/12" give release 34 and master 12.
    for (std::string_view text : {std::string_view(held.externalId), std::string_view(held.url)}) {
      auto ref = parseDiscogsReference(text);
      if (!ref || ref->id <= 0) continue;
      // A value "r123" held under "discogs.master" is therefore read as master 123.
      std::optional<DiscogsKind> kind = *providerKind ? *providerKind : ref->kind;
      // Reached for a bare number under the bare provider: "249504" on an album becomes release
      // 249504.
      if (!kind) {
        if (album) kind = DiscogsKind::release;
        if (artist) kind = DiscogsKind::artist;
      }
      // Still undecided only when the entity is neither an album nor an artist, and then no kind
      // could fit it.
      if (!kind) continue;
      // An artist page held by an album, or a release held by an artist, is ignored here instead
      // of leading to a lookup of the wrong sort.
      const bool fits = *kind == DiscogsKind::artist ? artist : album;
      auto& slot = slots[static_cast<std::size_t>(*kind)];
      if (fits && slot == 0) slot = ref->id;
    }
  }
  // The order of this list is the preference: an album holding master 12 and release 34 is looked
  // up as release 34.
  for (DiscogsKind k : {DiscogsKind::release, DiscogsKind::master, DiscogsKind::artist}) {
    if (int64_t id = slots[static_cast<std::size_t>(k)]; id > 0) return DiscogsRef{k, id};
  }
  return std::nullopt;
}

std::string discogsPageURL(std::string_view kind, int64_t id) {
  return std::string(kDiscogsWebOrigin) + "/" + std::string(kind) + "/" + std::to_string(id);
}

std::string cleanDiscogsText(std::string_view text) {
  static const re2::RE2 kArtistName(R"((?i)\[a=([^\]\r\n]+)\])");
  // The digits must follow the letter at once, so this cannot match a named tag such as
  // "[a=Name]".
  static const re2::RE2 kNumericRef(R"((?i)\[([arml])([0-9]+)\])");
  // The "s" flag lets a link's text run over line ends, and the lazy group stops at the nearest
  // closing tag, so two links in one line stay two separate texts.
  static const re2::RE2 kClosedLink(R"((?is)\[url=[^\]]+\](.*?)\[/url\])");
  static const re2::RE2 kOpenLink(R"((?i)\[url=([^\]]+)\])");
  static const re2::RE2 kFormatting(R"((?i)\[/?(?:b|i|u|s|quote|code|spoiler)(?:=[^\]]*)?\])");

  // Character references are decoded before any pattern runs, so a tag whose brackets were written
  // as references is handled like a plain one.
  std::string s = base::UnescapeHTML(base::TrimSpace(text));
  if (s.empty()) return "";
  std::string unified;
  unified.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both "\r\n" and a lone "\r" become one "\n", since the line split further down looks for
    // "\n" only: "a\r\nb\rc" becomes "a\nb\nc".
    if (s[i] == '\r') {
      unified.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      unified.push_back(s[i]);
    }
  }
  s = std::move(unified);

  // Closed links must go first. The open pattern also matches the opening tag of a closed link and
  // would put the URL in front of its text, leaving the "[/url]" behind.
  re2::RE2::GlobalReplace(&s, kClosedLink, R"(\1)");
  re2::RE2::GlobalReplace(&s, kOpenLink, R"(\1)");
  re2::RE2::GlobalReplace(&s, kArtistName, R"(\1)");
  {
    // A reference tag becomes the word of its letter and its number.
    std::string out;
    // A view of s, so s may be replaced only after the tail has been copied out. The loop is
    // written by hand because the inserted word depends on the letter, which a fixed replacement
    // text cannot express.
    re2::StringPiece rest(s);
    std::array<re2::StringPiece, 3> m;
    while (kNumericRef.Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, m.data(), 3)) {
      // Copies the text between the previous tag and this one. In "see [r12]." the match starts 4
      // characters in, so "see " goes out first, then "release 12", and "." is left for the tail.
      out.append(rest.data(), static_cast<std::size_t>(m[0].data() - rest.data()));
      // Setting this bit turns "R" (0x52) into "r" (0x72) and leaves a lower-case letter
      // unchanged; the pattern admits nothing but these letters.
      const char letter = static_cast<char>(m[1][0] | 0x20);  // ASCII lower case
      out += letter == 'a'   ? "artist"
             : letter == 'r' ? "release"
             : letter == 'm' ? "master"
                             : "label";
      out += ' ';
      out.append(m[2].data(), m[2].size());
      // Moves past the whole tag, so every round shortens the rest and the loop ends.
      rest.remove_prefix(static_cast<std::size_t>(m[0].data() + m[0].size() - rest.data()));
    }
    out.append(rest.data(), rest.size());
    s = std::move(out);
  }
  // Done before the lines are split, so a line that held nothing but formatting tags counts as
  // blank.
  re2::RE2::GlobalReplace(&s, kFormatting, "");

  std::vector<std::string> lines;
  std::size_t start = 0;
  // The "<=" gives the piece after the last "\n" its turn even when it is empty; start then
  // becomes size + 1 and the loop stops.
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    std::string line;
    for (auto field : base::Fields(std::string_view(s).substr(start, end - start))) {
      if (!line.empty()) line += ' ';
      line.append(field);
    }
    // A blank line is kept only after a line with text, which drops leading ones and shrinks runs
    // to one. "\n\nA\n\n\nB\n" gives "A", "", "B", "", and the loop below removes the last.
    if (!line.empty() || (!lines.empty() && !lines.back().empty())) lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

// --- the provider ---

DiscogsProvider::DiscogsProvider(discogsProvider record) : p_(std::move(record)) {
  // Trimmed again because an option, or a caller building the record directly, may have set it;
  // the other methods take an empty token to mean no token.
  p_.token = trimmedDiscogsText(p_.token);
  // get dereferences the client without a test, so it has to be set once construction is done.
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kDiscogsTimeout);
}

enrich::CallSpacing DiscogsProvider::RateLimit() const {
  enrich::CallSpacing spacing;
  // The host alone is the key, so base addresses that differ only in scheme, port or path get the
  // same one.
  spacing.key = hostOf(p_.baseURL);
  spacing.spacing = p_.token.empty() ? kDiscogsSpacingWithoutToken : kDiscogsSpacingWithToken;
  return spacing;
}

// Makes no request and applies nearly the same conditions as Enrich. It does not look at the
// "artist" attribute, so an album with a title but no artist is wanted here and still ends as not
// found there.
bool DiscogsProvider::WantsInput(const enrich::Input& in) const {
  if (in.modeId != "music") return false;
  if (in.entityType != "music.album" && !isDiscogsArtistType(in.entityType)) return false;
  // Comes before the token test because an exact lookup works without a token.
  if (discogsExactID(in)) return true;
  return !p_.token.empty() && !base::TrimSpace(in.title).empty();
}

// The result has two levels, and every caller tests them in this order: first the error, then the
// empty optional, which becomes not found. Only after both may the body be decoded.
base::Result<std::optional<std::string>> DiscogsProvider::get(
    const base::Context& ctx, std::string_view path,
    const std::map<std::string, std::string>& query) const {
  httpclient::Request req;
  // The paths passed in begin with a slash, so those at the end of the base are removed to avoid a
  // double one.
  req.url = std::string(base::TrimTrailingSlashes(p_.baseURL)) + std::string(path);
  if (!query.empty()) req.url += "?" + enrich::formQuery(query);
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(enrich::kUserAgent)}};
  if (!p_.token.empty()) req.headers.push_back({"Authorization", "Discogs token=" + p_.token});
  return enrich::PacedBody(ctx, *p_.httpClient, req, "discogs", kDiscogsMaxBytes);
}

base::Result<enrich::Outcome> DiscogsProvider::Enrich(const base::Context& ctx,
                                                      const enrich::Input& in) const {
  if (in.modeId != "music") return enrich::NotFound();
  // A held identifier settles the matter: if its lookup finds nothing, no search by title follows.
  if (discogsExactID(in)) return EnrichExact(ctx, in);
  if (p_.token.empty() || base::TrimSpace(in.title).empty()) return enrich::NotFound();
  if (isDiscogsArtistType(in.entityType)) return searchArtist(ctx, in);
  if (in.entityType != "music.album") return enrich::NotFound();
  const std::string artist = enrich::stringAttr(in.attrs, "artist");
  if (artist.empty()) return enrich::NotFound();
  return searchRelease(ctx, in, artist);
}

base::Result<enrich::Outcome> DiscogsProvider::EnrichExact(const base::Context& ctx,
                                                           const enrich::Input& in) const {
  if (in.modeId != "music") return enrich::NotFound();
  auto ref = discogsExactID(in);
  if (!ref) return enrich::NotFound();
  switch (ref->kind) {
    case DiscogsKind::artist:
      return artistByID(ctx, ref->id, in.title, in.title);
    case DiscogsKind::master:
      return masterByID(ctx, ref->id);
    case DiscogsKind::release:
      // Leaves the switch for the return below it, so the function ends in a return on every path.
      break;
  }
  return releaseByID(ctx, ref->id);
}

base::Result<enrich::Outcome> DiscogsProvider::searchArtist(const base::Context& ctx,
                                                            const enrich::Input& in) const {
  const std::string title = trimmedDiscogsText(in.title);
  // Only these five results are scored; a better match further down the service's list is not
  // seen.
  auto body = get(ctx, "/database/search", {{"per_page", "5"}, {"q", title}, {"type", "artist"}});
  if (!body) return body.error();
  if (!*body) return enrich::NotFound();
  discogsSearchResponse found;
  if (auto err = base::FromJSON(**body, found)) return err;

  const std::string wantKey = enrich::normalizeTitle(title);
  const std::string wantName = enrich::normalizeArtistName(title);
  const auto* best = bestResult(found.results, [&](const discogsSearchResult& r) {
    int score = enrich::titleScore(wantKey, r.title, "");
    // An equal normalized name adds 100 to the title score, so it can win even when that score is
    // 0, and it outranks a result whose title score is less than 100 higher.
    if (enrich::normalizeArtistName(r.title) == wantName) score += 100;
    return score;
  });
  if (!best) return enrich::NotFound();
  // The fallback name is a view into found, which is alive until this call returns. The entity's
  // own title is passed separately for the alias comparison.
  return artistByID(ctx, best->id, best->title, in.title);
}

base::Result<enrich::Outcome> DiscogsProvider::searchRelease(const base::Context& ctx,
                                                             const enrich::Input& in,
                                                             std::string_view artist) const {
  const std::string title = trimmedDiscogsText(in.title);
  auto body = get(ctx, "/database/search",
                  {{"artist", std::string(artist)},
                   {"per_page", "5"},
                   {"release_title", title},
                   {"type", "release"}});
  if (!body) return body.error();
  if (!*body) return enrich::NotFound();
  discogsSearchResponse found;
  if (auto err = base::FromJSON(**body, found)) return err;

  const std::string wantKey = enrich::normalizeTitle(title);
  const std::string artistKey = enrich::normalizeTitle(artist);
  const auto* best = bestResult(found.results, [&](const discogsSearchResult& r) {
    int score = enrich::titleScore(wantKey, r.title, "");
    // The artist ranks the results that match the title; alone it would
    // match the artist's every other release.
    if (score == 0) return 0;
    // An empty key would be found in every title and give every result the bonus, so it is ruled
    // out first.
    if (!artistKey.empty() &&
        enrich::normalizeTitle(r.title).find(artistKey) != std::string::npos) {
      // Of two results with an equal title score, say 50, the one whose title also holds the
      // artist reaches 70 and is chosen.
      score += 20;
    }
    return score;
  });
  if (!best) return enrich::NotFound();
  return releaseByID(ctx, best->id);
}

base::Result<enrich::Outcome> DiscogsProvider::releaseByID(const base::Context& ctx,
                                                           int64_t id) const {
  auto body = get(ctx, "/releases/" + std::to_string(id), {});
  if (!body) return body.error();
  if (!*body) return enrich::NotFound();
  discogsRelease rel;
  if (auto err = base::FromJSON(**body, rel)) return err;
  // An answer without an id takes the requested one, before the page and the identifier are built
  // from it.
  if (rel.id == 0) rel.id = id;
  const std::string page = pageURL("release", rel.id, rel.uri);

  enrich::Result r;
  if (std::string notes = cleanDiscogsText(rel.notes); !notes.empty()) {
    // Copied here, then moved into the text block; the order matters, as the string must not be
    // read after the move.
    r.overview = notes;
    r.texts.push_back(enrich::TextBlock{
        .kind = "fact", .text = std::move(notes), .source = "Discogs", .url = page});
  }
  // Styles are merged into the genres and also kept as an attribute of their own, so the two can
  // still be told apart.
  r.genres = enrich::unionStrings(rel.genres, rel.styles);
  if (!rel.styles.empty()) r.attrs["styles"] = jsonList(rel.styles);
  if (!rel.formats.empty()) {
    std::vector<std::string> names;
    for (const auto& f : rel.formats) enrich::appendUniqueString(names, f.name);
    r.attrs["formats"] = jsonList(names);
  }
  if (rel.rating > 0) r.rating = rel.rating;
  for (const auto& label : rel.labels) enrich::appendUniqueString(r.labels, label.name);
  // The main artists come first, so an extra artist with the same name and role is the one dropped
  // as a duplicate.
  for (const auto& a : rel.artists) appendCredit(r.people, a);
  for (const auto& a : rel.extraArtists) appendCredit(r.people, a);
  for (const auto& img : rel.images) {
    std::string path = imagePath(img);
    // Images without a usable web address are left out, not recorded with an empty path.
    if (path.empty()) continue;
    // Only "secondary", in any case, makes a backdrop; every other type, an empty one included,
    // counts as a cover.
    r.artworkPaths.push_back(enrich::Art{
        .kind = std::string(base::EqualFold(img.type, "secondary") ? core::kArtworkKindBackdrop
                                                                   : core::kArtworkKindCover),
        .path = std::move(path),
        .sourceLabel = "Discogs"});
  }
  // The link needs the answer's own address. A release without one gets no link here, although its
  // text and identifier still carry the page built from its number.
  if (std::string uri = trimmedDiscogsText(rel.uri); !uri.empty() && enrich::isWebURL(uri)) {
    r.externalLinks.push_back(
        enrich::ExternalLink{.label = "Discogs", .url = std::move(uri), .provider = "discogs"});
  }
  appendDiscogsExternalID(r.externalIds, "discogs.release", rel.id, page);
  if (rel.masterID > 0) {
    appendDiscogsExternalID(r.externalIds, "discogs.master", rel.masterID,
                            pageURL("master", rel.masterID, ""));
  }
  if (!rel.released.empty()) r.attrs["released"] = rel.released;
  if (!enrich::resultHasAnything(r)) return enrich::NotFound();
  return enrich::Found(std::move(r));
}

base::Result<enrich::Outcome> DiscogsProvider::masterByID(const base::Context& ctx,
                                                          int64_t id) const {
  auto body = get(ctx, "/masters/" + std::to_string(id), {});
  if (!body) return body.error();
  if (!*body) return enrich::NotFound();
  discogsMaster master;
  if (auto err = base::FromJSON(**body, master)) return err;
  if (master.id == 0) master.id = id;
  // The master answer is read only for its numbers and page, so without a main release there is
  // nothing to report.
  if (master.mainRelease <= 0) return enrich::NotFound();

  auto release = releaseByID(ctx, master.mainRelease);
  // An error, a not-found outcome or an outcome without a result goes back unchanged; the
  // identifier can be added only to a result that exists.
  if (!release || !release->found || !release->result) return release;
  // Has no effect when the release named this same master, whose entry then keeps the url it got
  // there. If the release named none or another, this one is added.
  appendDiscogsExternalID(release->result->externalIds, "discogs.master", master.id,
                          pageURL("master", master.id, master.uri));
  return release;
}

// fallbackName is used when the answer has no name; comparedName is what the entity is called now
// and decides whether the found name is worth an alias.
base::Result<enrich::Outcome> DiscogsProvider::artistByID(const base::Context& ctx, int64_t id,
                                                          std::string_view fallbackName,
                                                          std::string_view comparedName) const {
  auto body = get(ctx, "/artists/" + std::to_string(id), {});
  if (!body) return body.error();
  if (!*body) return enrich::NotFound();
  discogsArtistDetail artist;
  if (auto err = base::FromJSON(**body, artist)) return err;
  if (artist.id == 0) artist.id = id;
  const std::string name = firstNonEmpty(artist.name, fallbackName);
  const std::string page = pageURL("artist", artist.id, artist.uri);

  enrich::Result r;
  if (std::string profile = cleanDiscogsText(artist.profile); !profile.empty()) {
    r.overview = profile;
    r.texts.push_back(enrich::TextBlock{
        .kind = "bio", .text = std::move(profile), .source = "Discogs", .url = page});
  }
  // Assigned as a whole, so it must precede the step near the end that may append the name.
  r.aliases = artist.nameVariations;
  for (const auto& url : artist.urls) enrich::appendExternalURL(r.externalLinks, "", url, "");
  // Added on every call, because page falls back to the address built from the number.
  r.externalLinks.push_back(
      enrich::ExternalLink{.label = "Discogs", .url = page, .provider = "discogs"});
  for (const auto& img : artist.images) {
    std::string path = imagePath(img);
    if (path.empty()) continue;
    // As for releases, only "secondary" is singled out, but here the kinds are fanart and photo,
    // and the artist's name becomes the caption.
    r.artworkPaths.push_back(enrich::Art{
        .kind = std::string(base::EqualFold(img.type, "secondary") ? core::kArtworkKindFanart
                                                                   : core::kArtworkKindPhoto),
        .path = std::move(path),
        .caption = name,
        .sourceLabel = "Discogs"});
  }
  appendDiscogsExternalID(r.externalIds, "discogs.artist", artist.id, page);
  // A difference in case alone makes no alias: for the title "the band", the name "The Band" is
  // not added, while "Band" is.
  if (!name.empty() && !base::EqualFold(name, base::TrimSpace(comparedName))) {
    enrich::appendUniqueString(r.aliases, name);
  }
  return enrich::Found(std::move(r));
}

std::shared_ptr<const enrich::Provider> NewDiscogsProvider(
    std::string_view token, const std::vector<DiscogsOption>& options) {
  discogsProvider record;
  record.token = trimmedDiscogsText(token);
  // Set before the options run, so that an option can replace it; if one clears it, the
  // constructor makes another.
  record.httpClient = enrich::SecureHTTPClient(kDiscogsTimeout);
  for (const auto& option : options) {
    // Calling an empty std::function throws, so empty options are passed over.
    if (option) option(record);
  }
  return std::make_shared<DiscogsProvider>(std::move(record));
}

}  // namespace orvane::musicproviders
