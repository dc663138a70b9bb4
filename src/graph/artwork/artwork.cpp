// Artwork rows: one row per picture and entity. A new candidate is matched
// against the entity's rows by its link identity, then by perceptual-hash
// distance among pictures of its kind; the better of two matching candidates
// ends up in the existing row; a later pass collapses rows whose measured
// hashes turn out to be near. Every write brings the row's materialisation
// job and the entity's browse row up to date.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/artwork/artwork_records.h"
#include "graph/artwork/artworks.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/queues.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// scanArtworkRow reads the columns by position in exactly this order, so a column added or moved
// here has to be added or moved there too. The identity hash is left out: queries match on it, but
// no reader gets it back.
constexpr std::string_view kArtworkColumnNames[] = {
    "id",           "entity_id",       "kind",  "uri",    "source",
    "source_uri",   "perceptual_hash", "width", "height", "has_transparency",
    "materialized", "caption",         "date",  "author", "license",
    "source_label"};

// Query parameters that carry cache busters, credentials or signatures and
// say nothing about which picture a link names.
constexpr std::string_view kIdentityDroppedParams[] = {
    "t", "cb", "key", "cache", "token", "apikey", "api_key", "expires", "signature"};

// Query parameters whose values are secrets that clients must not see.
constexpr std::string_view kRedactedParams[] = {"key", "token", "apikey", "api_key", "signature"};

constexpr std::string_view kRedacted = "REDACTED";

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The array comes in by reference so that its length is deduced. The comparison is exact, which is
// why callers lower-case the name first.
template <std::size_t N>
bool oneOf(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// Plain range checks do not depend on the locale and are defined for negative char values, unlike
// std::isalpha and std::isdigit.
bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The length of a URL scheme at the start of s ("https" of "https://x"),
// or 0 when s does not begin with one followed by ':'.
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAsciiAlpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() &&
         (isAsciiAlpha(s[i]) || isAsciiDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  return i < s.size() && s[i] == ':' ? i : 0;
}

// The parameters of a query, split at every "&" (an empty query is one empty
// parameter).
std::vector<std::string_view> splitParams(std::string_view query) {
  // Empty parameters are kept: "a=1&&b" gives "a=1", "" and "b". Joining the parts with "&"
  // therefore restores the query exactly.
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) {
      out.push_back(query.substr(start));
      return out;
    }
    out.push_back(query.substr(start, amp - start));
    start = amp + 1;
  }
}
// The parts are views into the query, so a temporary string would leave them dangling. This
// overload turns that mistake into a compile error.
template <base::TemporaryString S>
std::vector<std::string_view> splitParams(S&& query) = delete;

// The host of a locator when it parses as a URL with an authority: user
// information and port removed, brackets of an IPv6 literal removed,
// lower-cased; "" otherwise.
std::string locatorHost(std::string_view locator) {
  for (unsigned char c : locator) {
    if (c < 0x20 || c == 0x7f) return "";  // not a URL at all
  }
  std::string_view rest = locator;
  if (std::size_t n = schemeLength(rest)) rest.remove_prefix(n + 1);
  if (!hasPrefix(rest, "//")) return "";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" is the separator, so one inside the user information does not end up in the host.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // What follows the last colon is cut only when it is all digits. "[::1]:80" loses ":80", but
  // "[::1]" stays whole because "1]" is no port, and both end as "::1". A colon with nothing after
  // it is cut too, since all_of holds for an empty range.
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), isAsciiDigit)) host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return base::ToLowerSimple(host);
}

// The locator the priority rule reads: the first of source URI and URI that
// is not blank, untrimmed.
std::string_view priorityLocator(const core::Artwork& a) {
  if (!base::TrimSpace(a.sourceUri).empty()) return a.sourceUri;
  if (!base::TrimSpace(a.uri).empty()) return a.uri;
  return {};
}
// The result is a view into the artwork's own strings, so a temporary artwork is refused.
std::string_view priorityLocator(core::Artwork&& a) = delete;

// Reads a hexadecimal hash of up to 64 bits, ignoring outer blanks. Blank text and text with any
// other character have no value, which callers must keep apart from a hash of zero.
std::optional<uint64_t> parseHash(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    int d = base::HexDigitValue(c);
    // A set bit among the top four would be lost by the next shift, so such a value is refused.
    // Leading zeros do no harm: only the size of the value counts, not the number of digits.
    if (d < 0 || (v >> 60) != 0) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

// The product of two 64-bit sizes may not fit in 64 bits, hence the wider type. A negative side
// counts as zero.
__int128 area(const core::Artwork& a) {
  return static_cast<__int128>(std::max<int64_t>(a.width, 0)) * std::max<int64_t>(a.height, 0);
}

// Blank text is stored as NULL; other text is bound as it stands, with its outer blanks.
sql::Arg nullableText(std::string_view s) {
  if (base::TrimSpace(s).empty()) return sql::Arg();
  return sql::Arg(s);
}

sql::Arg positiveOrNull(int64_t v) { return v > 0 ? sql::Arg(v) : sql::Arg(); }

// Built once and shared. The text ends in a blank so that callers can append their WHERE clause
// directly.
const std::string& artworkSelect() {
  static const std::string q = "SELECT " + artworkRowColumns() + " FROM artwork ";
  return q;
}

}  // namespace

std::string artworkIdentity(const core::Artwork& artwork) {
  std::string_view locator = base::TrimSpace(artwork.sourceUri);
  if (locator.empty()) locator = base::TrimSpace(artwork.uri);
  if (locator.empty()) return "";
  // A local file has the same identity whether it is given as a plain path or with this prefix.
  if (hasPrefix(locator, "file://")) locator.remove_prefix(7);
  std::string s = base::ToLowerSimple(locator);
  if (hasPrefix(s, "http://") || hasPrefix(s, "https://")) {
    // The fragment goes first, since a "?" inside it would otherwise be taken for the start of a
    // query.
    if (std::size_t hash = s.find('#'); hash != std::string::npos) s.resize(hash);
    if (std::size_t q = s.find('?'); q != std::string::npos) {
      const std::string query = s.substr(q + 1);
      std::string kept;
      bool any = false;
      // The remaining parameters keep their order and spelling, so "a=1&b=2" and "b=2&a=1" are
      // different identities. When every parameter is dropped the "?" disappears as well, and the
      // link equals one that had no query.
      for (std::string_view param : splitParams(query)) {
        std::string_view name = base::TrimSpace(param.substr(0, param.find('=')));
        if (oneOf(name, kIdentityDroppedParams)) continue;
        kept += any ? "&" : "?";
        kept += param;
        any = true;
      }
      s.resize(q);
      s += kept;
    }
  }
  return base::HexLower(base::Sha256(s));
}

// Counts the bits in which the two hashes differ, from 0 to 64: "f0" and "f3" are 2 apart. If
// either hash cannot be read there is no distance at all, rather than a large one.
std::optional<int> artworkHashDistance(std::string_view a, std::string_view b) {
  auto x = parseHash(a);
  auto y = parseHash(b);
  if (!x || !y) return std::nullopt;
  return std::popcount(*x ^ *y);
}

// A missing or unreadable hash is near to nothing, not even to another missing one.
bool artworkHashesNear(std::string_view a, std::string_view b) {
  auto d = artworkHashDistance(a, b);
  return d && *d <= kArtworkNearDistance;
}

// The tests run from top to bottom and the first match decides, so their order is part of the
// rule. A Wikimedia link containing "thumb" scores 10, not 5. A source nobody recognises scores
// 20, above both.
int artworkSourcePriority(const core::Artwork& artwork) {
  const std::string s = base::ToLowerSimple(base::TrimSpace(artwork.source));
  const std::string_view locator = priorityLocator(artwork);
  const std::string t = s + " " + locatorHost(locator) + " " + base::ToLowerSimple(locator);
  // The user and sidecar tests look at the source alone, so a link that merely has "user" in its
  // path gains nothing from it.
  if (contains(s, "user") || contains(s, "manual")) return 100;
  // This has to stand before the plain "sidecar" test, which would match as well and give 90.
  if (contains(s, "sidecar-primary")) return 95;
  if (contains(s, "sidecar") || s == "local" || s == "embedded" || s == "nfo") return 90;
  if (s == "plex" || s == "roon") return 80;
  if (contains(t, "fanart")) return 60;
  if (contains(t, "theaudiodb") || contains(t, "audiodb")) return 55;
  if (contains(t, "deezer") || contains(t, "dzcdn")) return 50;
  if (contains(t, "last.fm") || contains(t, "lastfm")) return 45;
  if (contains(t, "discogs")) return 40;
  if (contains(t, "coverartarchive")) return 35;
  if (contains(t, "wikimedia") || contains(t, "wikipedia")) return 10;
  if (contains(t, "thumb")) return 5;
  return 20;
}

// Compares materialisation, source priority, area and finally kind, each step deciding only when
// those before it tie. A complete tie returns false, so the existing row stays.
bool artworkBetter(const core::Artwork& candidate, const core::Artwork& existing) {
  // A picture already in the cache beats one that is not, even when the other comes from a source
  // of higher priority.
  if (candidate.materialized != existing.materialized) return candidate.materialized;
  const int pc = artworkSourcePriority(candidate);
  const int pe = artworkSourcePriority(existing);
  if (pc != pe) return pc > pe;
  const __int128 ac = area(candidate);
  const __int128 ae = area(existing);
  if (ac != ae) return ac > ae;
  // The kind that sorts first wins. Between pictures of the same kind this is false.
  return candidate.kind < existing.kind;
}

// Puts a candidate into the form the SQL relies on: NULLIF there recognises only an exactly empty
// string, so blank texts must become empty here. The link is copied to the source URI when that is
// blank, so it survives once the URI is changed to a cached one. Applying this twice changes
// nothing more.
core::Artwork artworkStoredForm(core::Artwork a) {
  if (base::TrimSpace(a.sourceUri).empty()) a.sourceUri = a.uri;
  a.perceptualHash = base::ToLowerSimple(base::TrimSpace(a.perceptualHash));
  if (a.width < 0) a.width = 0;
  if (a.height < 0) a.height = 0;
  for (std::string* text : {&a.caption, &a.date, &a.author, &a.license, &a.sourceLabel}) {
    if (base::TrimSpace(*text).empty()) text->clear();
  }
  return a;
}

// Merges the candidate into the row and keeps the row's id, so selections that point at it stay
// valid. Kind, URI and transparency are always overwritten. Empty texts and sizes of zero leave
// the old value: a row of width 600 stays at 600 when the candidate has no width. The materialized
// flag can rise here but not fall.
Error replaceArtworkCandidate(const base::Context& ctx, sql::Executor& db,
                              std::string_view existingId, std::string_view identity,
                              const core::Artwork& candidate) {
  const core::Artwork c = artworkStoredForm(candidate);
  // The arguments follow the numbers ?1 to ?16 in order; the two sizes are used twice in the
  // statement but bound once.
  return execError(db.Exec(ctx,
                           "UPDATE artwork SET kind=?1, uri=?2, has_transparency=?3, "
                           "source=COALESCE(NULLIF(?4,''),source), "
                           "source_uri=COALESCE(NULLIF(?5,''),source_uri), "
                           "identity_hash=COALESCE(NULLIF(?6,''),identity_hash), "
                           "perceptual_hash=COALESCE(NULLIF(?7,''),perceptual_hash), "
                           "caption=COALESCE(NULLIF(?8,''),caption), "
                           "date=COALESCE(NULLIF(?9,''),date), "
                           "author=COALESCE(NULLIF(?10,''),author), "
                           "license=COALESCE(NULLIF(?11,''),license), "
                           "source_label=COALESCE(NULLIF(?12,''),source_label), "
                           "width=CASE WHEN ?13>0 THEN ?13 ELSE width END, "
                           "height=CASE WHEN ?14>0 THEN ?14 ELSE height END, "
                           "materialized=MAX(materialized,?15) "
                           "WHERE id=?16",
                           {c.kind, c.uri, c.hasTransparency, c.source, c.sourceUri, identity,
                            c.perceptualHash, c.caption, c.date, c.author, c.license, c.sourceLabel,
                            c.width, c.height, c.materialized, existingId}));
}

// With the alias "a" the list starts "a.id,a.entity_id", for queries that join other tables.
std::string artworkRowColumns(std::string_view alias) {
  std::string out;
  for (std::string_view name : kArtworkColumnNames) {
    if (!out.empty()) out += ",";
    if (!alias.empty()) {
      out += alias;
      out += ".";
    }
    out += name;
  }
  return out;
}

// The argument first is the index of the id column, so a query may select other columns before
// these.
core::Artwork scanArtworkRow(const sql::Row& row, int first) {
  core::Artwork a;
  int i = first;
  a.id = row.Text(i++);
  a.entityId = row.Text(i++);
  a.kind = row.Text(i++);
  a.uri = row.Text(i++);
  a.source = row.Text(i++);
  a.sourceUri = row.Text(i++);
  a.perceptualHash = row.Text(i++);
  a.width = row.Int(i++);
  a.height = row.Int(i++);
  // The flag is read through the same index twice, so the index is advanced separately afterwards.
  // NULL counts as false.
  a.hasTransparency = !row.IsNull(i) && row.Int(i) != 0;
  ++i;
  a.materialized = !row.IsNull(i) && row.Int(i) != 0;
  ++i;
  a.caption = row.Text(i++);
  a.date = row.Text(i++);
  a.author = row.Text(i++);
  a.license = row.Text(i++);
  a.sourceLabel = row.Text(i++);
  return a;
}

std::string redactArtworkURI(std::string_view uri) {
  if (schemeLength(base::TrimSpace(uri)) == 0) return std::string(uri);
  const std::size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  const std::size_t hash = uri.find('#');
  // A "?" behind the "#" belongs to the fragment, so there is no query to search.
  if (hash != std::string_view::npos && hash < q) return std::string(uri);
  const std::size_t end = hash == std::string_view::npos ? uri.size() : hash;

  std::string out(uri.substr(0, q + 1));
  bool first = true;
  for (std::string_view param : splitParams(uri.substr(q + 1, end - q - 1))) {
    if (!first) out += '&';
    first = false;
    const std::size_t eq = param.find('=');
    // A parameter without "=" has no value to hide and is copied as it is.
    if (eq != std::string_view::npos) {
      // The name is decoded only for the comparison, so "%6Bey" is recognised as "key"; the output
      // keeps the spelling of the link.
      const std::string decoded =
          *base::PercentDecode(param.substr(0, eq), {.keepBadEscapes = true});
      const std::string name = base::ToLowerSimple(base::TrimSpace(decoded));
      if (oneOf(name, kRedactedParams)) {
        out += param.substr(0, eq + 1);
        out += kRedacted;
        continue;
      }
    }
    out += param;
  }
  out += uri.substr(end);
  return out;
}

void WriteJSONForClient(base::JsonWriter& w, const core::Artwork& artwork) {
  // The change is made on a copy, so the caller's artwork keeps its full link.
  core::Artwork client = artwork;
  client.uri = redactArtworkURI(artwork.uri);
  core::WriteJSON(w, client);
}

// --- Facet operations ---

base::Result<std::optional<core::Artwork>> Artworks::artworkByIdentityLocked(
    const base::Context& ctx, const WriterHold& hold, std::string_view entityId,
    std::string_view identity) {
  // The hold is passed in as evidence that the caller owns the writer; the assert checks it where
  // asserts are enabled.
  assert(hold.held());
  std::optional<core::Artwork> found;
  Error err =
      store_.DB().QueryRow(ctx, artworkSelect() + "WHERE entity_id=? AND identity_hash=? LIMIT 1",
                           {entityId, identity}, [&](const sql::Row& row) {
                             found = scanArtworkRow(row);
                             return Error();
                           });
  // Finding no row is an ordinary answer and leaves the optional empty; other errors are passed
  // on.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return found;
}

base::Result<std::optional<core::Artwork>> Artworks::nearArtworkLocked(
    const base::Context& ctx, const WriterHold& hold, std::string_view entityId,
    std::string_view kind, std::string_view perceptualHash) {
  assert(hold.held());
  std::optional<core::Artwork> found;
  // The terms of the partial index on (entity_id, perceptual_hash) are
  // repeated literally so that the planner can use it.
  Error err = store_.DB().Query(ctx,
                                artworkSelect() +
                                    "WHERE entity_id=? AND perceptual_hash IS NOT NULL AND "
                                    "perceptual_hash != '' AND kind=?",
                                {entityId, kind}, [&](const sql::Row& row) {
                                  // The first near row wins, even if a later one would be nearer;
                                  // the rows after it are read but ignored.
                                  if (found) return Error();
                                  core::Artwork a = scanArtworkRow(row);
                                  if (artworkHashesNear(perceptualHash, a.perceptualHash)) {
                                    found = std::move(a);
                                  }
                                  return Error();
                                });
  if (err) return err;
  return found;
}

Error Artworks::refreshArtworkEntityLocked(const base::Context& ctx, const WriterHold& hold,
                                           std::string_view entityId) {
  assert(hold.held());
  return store_.browse().refreshHydrateIndexIDsWithUpdatedAt(ctx, {std::string(entityId)},
                                                             kHydrateUpdatedAtNow, false);
}

// Looks for the picture by link first and by hash second, then updates, keeps or inserts a row. A
// candidate without an entity is ignored and reported as success. The writer is held from the
// lookup to the refresh, so no other holder can add the same picture in between.
Error Artworks::AddArtwork(const core::Artwork& artwork) {
  const base::Context ctx = base::Context::Background();
  WriterHold hold = store_.HoldWriter();
  const std::string identity = artworkIdentity(artwork);
  const core::Artwork cand = artworkStoredForm(artwork);
  if (base::TrimSpace(cand.entityId).empty()) return Error();

  std::optional<core::Artwork> existing;
  if (!identity.empty()) {
    auto byIdentity = artworkByIdentityLocked(ctx, hold, cand.entityId, identity);
    if (!byIdentity) return byIdentity.error();
    existing = std::move(*byIdentity);
  }
  // The hash is a fallback for a picture that arrives under a different link, and it is compared
  // only with rows of the candidate's kind.
  if (!existing && !cand.perceptualHash.empty()) {
    auto near = nearArtworkLocked(ctx, hold, cand.entityId, cand.kind, cand.perceptualHash);
    if (!near) return near.error();
    existing = std::move(*near);
  }

  std::string rowId;
  if (existing) {
    rowId = existing->id;
    // A candidate that is not better changes nothing in the row. One that wins also brings its
    // identity, so from then on the row is found by the new link and no longer by the old one.
    if (artworkBetter(cand, *existing)) {
      if (Error err = replaceArtworkCandidate(ctx, store_.DB(), rowId, identity, cand)) return err;
    }
  } else {
    rowId = newID();
    // A candidate whose kind and uri the entity has already is dropped; the
    // queue sync and browse refresh below then find nothing to do for it.
    if (Error err = execError(store_.DB().Exec(
            ctx,
            "INSERT OR IGNORE INTO artwork(id,entity_id,kind,uri,source,source_uri,identity_hash,"
            "perceptual_hash,width,height,has_transparency,materialized,caption,date,author,"
            "license,source_label) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            {rowId, cand.entityId, cand.kind, cand.uri, cand.source, cand.sourceUri, identity,
             nullableText(cand.perceptualHash), positiveOrNull(cand.width),
             positiveOrNull(cand.height), cand.hasTransparency, cand.materialized,
             nullableText(cand.caption), nullableText(cand.date), nullableText(cand.author),
             nullableText(cand.license), nullableText(cand.sourceLabel)}))) {
      return err;
    }
  }
  // The queue is brought in line after the row has its final content, and this runs for all
  // outcomes above, including a candidate that lost.
  if (Error err = syncArtworkMaterializeQueue(store_.DB(), rowId, base::FormatNineTime(now()))) {
    return err;
  }
  return refreshArtworkEntityLocked(ctx, hold, cand.entityId);
}

Error Artworks::UpdateArtworkComputed(const base::Context& ctx, std::string_view artworkId,
                                      std::string_view perceptualHash, int64_t width,
                                      int64_t height, bool hasTransparency) {
  WriterHold hold = store_.HoldWriter();
  auto changed = updateArtworkComputedTx(ctx, store_.DB(), artworkId, perceptualHash, width, height,
                                         hasTransparency);
  if (!changed) return changed.error();
  // An empty entity id means that no row was written, so there is nothing to refresh.
  if (changed->empty()) return Error();
  return refreshArtworkEntityLocked(ctx, hold, *changed);
}

// Returns the entity of the updated row, or "" when the id or hash is blank or the row is gone.
// The caller has to refresh the browse row; this method leaves that out so that it can run on any
// executor.
base::Result<std::string> Artworks::updateArtworkComputedTx(
    const base::Context& ctx, sql::Executor& tx, std::string_view artworkId,
    std::string_view perceptualHash, int64_t width, int64_t height, bool hasTransparency) {
  const std::string_view id = base::TrimSpace(artworkId);
  const std::string hash = base::ToLowerSimple(base::TrimSpace(perceptualHash));
  if (id.empty() || hash.empty()) return std::string();

  std::string entityId;
  Error err =
      tx.QueryRow(ctx, "SELECT entity_id FROM artwork WHERE id=?", {id}, [&](const sql::Row& row) {
        entityId = row.Text(0);
        return Error();
      });
  if (base::Is(err, sql::kErrNoRows)) return std::string();
  if (err) return err;
  // A size of zero or less clears the column here, unlike in replaceArtworkCandidate, which would
  // keep the old size.
  if (Error e = execError(
          tx.Exec(ctx,
                  "UPDATE artwork SET perceptual_hash=?, width=?, height=?, "
                  "has_transparency=? WHERE id=?",
                  {hash, positiveOrNull(width), positiveOrNull(height), hasTransparency, id}))) {
    return e;
  }
  return entityId;
}

namespace {

// A group of near pictures of one kind: the best row so far and every row
// that joined, in the order they joined.
struct cluster {
  // Always a copy of one of the members, so its id tells which member to keep.
  core::Artwork best;
  std::vector<core::Artwork> members;
};

}  // namespace

Error Artworks::CollapseArtworkDuplicates(const base::Context& ctx, std::string_view entityId) {
  const std::string_view id = base::TrimSpace(entityId);
  if (id.empty()) return Error();
  WriterHold hold = store_.HoldWriter();
  auto removed = collapseArtworkDuplicatesTx(ctx, store_.DB(), id);
  if (!removed) return removed.error();
  if (!*removed) return Error();
  return refreshArtworkEntityLocked(ctx, hold, id);
}

// Groups the rows first and deletes afterwards, reporting whether any row went. It neither takes
// the writer nor refreshes the browse row; CollapseArtworkDuplicates does both around it.
base::Result<bool> Artworks::collapseArtworkDuplicatesTx(const base::Context& ctx,
                                                         sql::Executor& tx,
                                                         std::string_view entityId) {
  const std::string_view id = base::TrimSpace(entityId);
  if (id.empty()) return false;

  std::vector<cluster> groups;
  // The order by id makes the grouping repeatable, since the group a row joins depends on the rows
  // read before it.
  Error err = tx.Query(ctx, artworkSelect() + "WHERE entity_id=? ORDER BY id", {id},
                       [&](const sql::Row& row) {
                         core::Artwork a = scanArtworkRow(row);
                         // Rows that have no hash yet join no group and are therefore not deleted.
                         if (base::TrimSpace(a.perceptualHash).empty()) return Error();
                         // A row is compared with the best picture of each group, not with all its
                         // members, and joins the first group that fits. Two members can thus be
                         // further apart than the near distance.
                         for (cluster& g : groups) {
                           if (g.best.kind != a.kind ||
                               !artworkHashesNear(g.best.perceptualHash, a.perceptualHash)) {
                             continue;
                           }
                           // On a tie the earlier row, the one with the lower id, stays best. The
                           // copy has to be made before the next line moves the row away.
                           if (artworkBetter(a, g.best)) g.best = a;
                           g.members.push_back(std::move(a));
                           return Error();
                         }
                         groups.push_back({a, {a}});
                         return Error();
                       });
  if (err) return err;

  const std::string at = base::FormatNineTime(now());
  int deleted = 0;
  // The writes wait until the query has finished, so no row is changed or deleted while the same
  // table is being read.
  for (const cluster& g : groups) {
    if (g.members.size() < 2) continue;
    for (const core::Artwork& a : g.members) {
      if (a.id == g.best.id) continue;
      // Every slot that shows the duplicate, of whatever entity, moves to the
      // kept picture first; the delete would otherwise cascade it away.
      if (Error e = execError(tx.Exec(
              ctx, "UPDATE artwork_selections SET artwork_id=?,updated_at=? WHERE artwork_id=?",
              {g.best.id, at, a.id}))) {
        return e;
      }
      if (Error e = execError(tx.Exec(ctx, "DELETE FROM artwork WHERE id=?", {a.id}))) {
        return e;
      }
      ++deleted;
    }
  }
  return deleted > 0;
}

}  // namespace orvane::graph
