// Sidecar documents: the XML reader and the mapping into a Result.
#include "nfo/document.h"

#include <charconv>
#include <cstdint>
#include <set>
#include <system_error>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "base/xml.h"
#include "enrich/text_values.h"

namespace orvane::nfo {

namespace {

// The roots "album" and "artist" both become kMusic, so the mapping cannot tell them apart.
enum class Kind { kMovie, kTVShow, kEpisode, kMusic };

// Holds both ways of writing a rating, <rating>7.5</rating> and
// <rating><value>7.5</value></rating>. Neither is chosen while reading; mapDocument hands both to
// parseRating.
struct Rating {
  std::string value;  // the child "value"
  std::string text;   // the element's own text
};

// The role is the part played: addActors stores it as the person's character and sets the person's
// role to "actor".
struct Actor {
  std::string name;
  std::string role;
};

// Both forms are kept because a fanart element may name its picture directly or through nested
// thumb elements; fanartPaths joins them.
struct Fanart {
  std::string path;  // the element's own text
  std::vector<std::string> thumbs;
};

// The type comes from the attribute and the value from the element's text, both as written.
// Trimming, lower case and duplicates are left to addExternalIDs.
struct UniqueID {
  std::string type;
  std::string value;
};

// Every field the four document kinds read; each kind's mapping uses only
// its own (a kind without a field never sees it).
struct Document {
  Kind kind = Kind::kMovie;
  // Shared by every kind.
  std::string title, originalTitle, sortTitle, tagline, runtime, status, certification;
  // A list gains one entry per element in document order, blank ones included, and is tidied only
  // when mapped. A single-valued field is overwritten by each repeat, so the last element wins,
  // even when it is empty.
  std::vector<std::string> countries, tags;
  // Kind-specific.
  std::string review, biography, plot, outline, year, premiered, aired, releaseDate;
  Rating rating;
  std::vector<std::string> genres, studios, directors, credits, writers, composers, narrators;
  std::vector<Actor> actors;
  std::vector<std::string> thumbs;
  Fanart fanart;
  std::vector<UniqueID> uniqueIds;
};

// The elements read as direct children of the root.
enum class Field {
  // Also the state between two children of the root, when no text is collected.
  kIgnored,
  kTitle,
  kOriginalTitle,
  kSortTitle,
  kTagline,
  kRuntime,
  kCountry,
  kStatus,
  kTag,
  kMpaa,
  kReview,
  kBiography,
  kPlot,
  kOutline,
  kYear,
  kPremiered,
  kAired,
  kReleaseDate,
  kRating,
  kGenre,
  kStudio,
  kDirector,
  kCredits,
  kWriter,
  kComposer,
  kNarrator,
  kActor,
  kThumb,
  kFanart,
  kUniqueID,
};

// Names are matched in exact lower case, unlike the root's name, which kindFor lowers first:
// <Movie> is accepted as a root, <Title> inside it is ignored.
Field fieldOf(std::string_view n) {
  static const std::pair<std::string_view, Field> kFields[] = {
      {"title", Field::kTitle},
      {"originaltitle", Field::kOriginalTitle},
      {"sorttitle", Field::kSortTitle},
      {"tagline", Field::kTagline},
      {"runtime", Field::kRuntime},
      {"country", Field::kCountry},
      {"status", Field::kStatus},
      {"tag", Field::kTag},
      {"mpaa", Field::kMpaa},
      {"review", Field::kReview},
      {"biography", Field::kBiography},
      {"plot", Field::kPlot},
      {"outline", Field::kOutline},
      {"year", Field::kYear},
      {"premiered", Field::kPremiered},
      {"aired", Field::kAired},
      {"releasedate", Field::kReleaseDate},
      {"rating", Field::kRating},
      {"genre", Field::kGenre},
      {"studio", Field::kStudio},
      {"director", Field::kDirector},
      {"credits", Field::kCredits},
      {"writer", Field::kWriter},
      {"composer", Field::kComposer},
      {"narrator", Field::kNarrator},
      {"actor", Field::kActor},
      {"thumb", Field::kThumb},
      {"fanart", Field::kFanart},
      {"uniqueid", Field::kUniqueID},
  };
  for (const auto& [name, f] : kFields) {
    if (name == n) return f;
  }
  // An unknown element is no error: its text and its children are passed over.
  return Field::kIgnored;
}

// The local part of a qualified name: the text after the first ":" when
// there is a non-empty prefix and a non-empty rest, else the whole name.
std::string_view localName(std::string_view n) {
  const auto i = n.find(':');
  // "x:title" gives "title", while ":title" and "title:" come back whole and so match no known
  // name.
  if (i == std::string_view::npos || i < 1 || i + 1 >= n.size()) return n;
  return n.substr(i + 1);
}

// The root and the mode have to agree: a "movie" root read in mode "tv" is not a document for that
// call, even though it is well formed.
std::optional<Kind> kindFor(std::string_view root, std::string_view mode) {
  const std::string r = base::AsciiLower(root);
  if (r == "movie" && mode == "movies") return Kind::kMovie;
  if (r == "tvshow" && mode == "tv") return Kind::kTVShow;
  if (r == "episodedetails" && mode == "tv") return Kind::kEpisode;
  if ((r == "album" || r == "artist") && mode == "music") return Kind::kMusic;
  return std::nullopt;
}

// The reader's state: the depth (1 inside the root), the child of the root
// being read with its own text, and the grandchild's name and text.
struct Reader : base::XmlHandler {
  // Not owned. decode sets it before parsing, since refuse calls through it.
  base::XmlParser* parser = nullptr;
  std::string_view mode;
  Document doc;
  bool refused = false;  // stopped on purpose: not a document for us
  int depth = 0;
  Field field = Field::kIgnored;
  // Filled piece by piece by OnText, moved out by OnEnd, and cleared when the next child of the
  // root starts.
  std::string childText;
  std::string grandName;
  std::string grandText;
  // The four compound values are built here while their element is open and move into doc when it
  // ends, so doc receives whole entries.
  Rating rating;
  Actor actor;
  Fanart fanart;
  UniqueID uniqueId;

  void refuse() {
    refused = true;
    parser->Stop();
  }

  // UTF-8 only: a document that says it is in another encoding is not read.
  void OnDeclaration(std::string_view encoding) override {
    // A declaration without an encoding passes, and the name is compared without regard to letter
    // case, so "UTF-8" and "utf-8" are both read.
    if (!encoding.empty() && !base::EqualFold(encoding, "utf-8")) refuse();
  }
  void OnStart(std::string_view qname, std::span<const base::XmlAttr> attrs) override;
  void OnEnd(std::string_view qname) override;
  void OnText(std::string_view text) override;
};

void Reader::OnStart(std::string_view qname, std::span<const base::XmlAttr> attrs) {
  const std::string_view name = localName(qname);
  // Counted before the tests, so the root itself is at depth 1. OnEnd takes the count back for
  // every element, ignored ones included; the two must stay paired or later elements would be read
  // at the wrong level.
  ++depth;
  if (depth == 1) {
    auto kind = kindFor(name, mode);
    // Refusing at the root stops the parse before any field is stored.
    if (!kind) return refuse();
    doc.kind = *kind;
    return;
  }
  if (depth == 2) {
    field = fieldOf(name);
    // OnEnd may have moved the string away, and OnText appends, so it has to start empty for each
    // child.
    childText.clear();
    switch (field) {
      // Compound values start afresh for each element; otherwise an actor without a role could
      // take over what the previous one left behind.
      case Field::kRating:
        rating = {};
        break;
      case Field::kActor:
        actor = {};
        break;
      case Field::kFanart:
        fanart = {};
        break;
      case Field::kUniqueID:
        uniqueId = {};
        // The first attribute with the local name "type" counts. Without one the type stays empty
        // and addExternalIDs drops the identifier.
        for (const base::XmlAttr& a : attrs) {
          if (localName(a.name) == "type") {
            uniqueId.type = a.value;
            break;
          }
        }
        break;
      default:
        break;
    }
    return;
  }
  // Deeper elements change nothing but the depth. The grandchild's name has to be kept here
  // because OnEnd does not use the name it is given.
  if (depth == 3) {
    grandName.assign(name);
    grandText.clear();
  }
}

void Reader::OnEnd(std::string_view) {
  const int ended = depth--;  // the depth of the element that ended
  // An element that ends at depth 3 may complete a part of a compound value; one that ends at
  // depth 2 completes a field of the document.
  if (ended == 3) {
    const std::string_view g = grandName;
    switch (field) {
      case Field::kRating:
        if (g == "value") rating.value = std::move(grandText);
        break;
      case Field::kActor:
        // The name can equal at most one of the two, so the text is moved at most once.
        if (g == "name") actor.name = std::move(grandText);
        if (g == "role") actor.role = std::move(grandText);
        break;
      case Field::kFanart:
        if (g == "thumb") fanart.thumbs.push_back(std::move(grandText));
        break;
      default:
        break;
    }
    return;
  }
  // The end of the root, or of an element nested deeper than a grandchild, stores nothing.
  if (ended != 2) return;
  Document& d = doc;
  std::string& t = childText;
  switch (field) {
    case Field::kIgnored:
      break;
    case Field::kTitle:
      d.title = std::move(t);
      break;
    case Field::kOriginalTitle:
      d.originalTitle = std::move(t);
      break;
    case Field::kSortTitle:
      d.sortTitle = std::move(t);
      break;
    case Field::kTagline:
      d.tagline = std::move(t);
      break;
    case Field::kRuntime:
      d.runtime = std::move(t);
      break;
    case Field::kCountry:
      d.countries.push_back(std::move(t));
      break;
    case Field::kStatus:
      d.status = std::move(t);
      break;
    case Field::kTag:
      d.tags.push_back(std::move(t));
      break;
    case Field::kMpaa:
      d.certification = std::move(t);
      break;
    case Field::kReview:
      d.review = std::move(t);
      break;
    case Field::kBiography:
      d.biography = std::move(t);
      break;
    case Field::kPlot:
      d.plot = std::move(t);
      break;
    case Field::kOutline:
      d.outline = std::move(t);
      break;
    case Field::kYear:
      d.year = std::move(t);
      break;
    case Field::kPremiered:
      d.premiered = std::move(t);
      break;
    case Field::kAired:
      d.aired = std::move(t);
      break;
    case Field::kReleaseDate:
      d.releaseDate = std::move(t);
      break;
    case Field::kRating:
      // The nested "value" was stored when that child ended, before this point. A second rating
      // element replaces the first as a whole, both parts together.
      rating.text = std::move(t);
      d.rating = std::move(rating);
      break;
    case Field::kGenre:
      d.genres.push_back(std::move(t));
      break;
    case Field::kStudio:
      d.studios.push_back(std::move(t));
      break;
    case Field::kDirector:
      d.directors.push_back(std::move(t));
      break;
    case Field::kCredits:
      d.credits.push_back(std::move(t));
      break;
    case Field::kWriter:
      d.writers.push_back(std::move(t));
      break;
    case Field::kComposer:
      d.composers.push_back(std::move(t));
      break;
    case Field::kNarrator:
      d.narrators.push_back(std::move(t));
      break;
    case Field::kActor:
      // The actor's own text is dropped; only the nested name and role count.
      d.actors.push_back(std::move(actor));
      break;
    case Field::kThumb:
      d.thumbs.push_back(std::move(t));
      break;
    case Field::kFanart:
      fanart.path = std::move(t);
      d.fanart = std::move(fanart);
      break;
    case Field::kUniqueID:
      uniqueId.value = std::move(t);
      d.uniqueIds.push_back(std::move(uniqueId));
      break;
  }
  // Back to the idle state, so OnText drops the white space between this child and the next at its
  // first test.
  field = Field::kIgnored;
}

// Text is appended because it can arrive in several pieces, and it belongs to the level it stands
// at. <plot>a<i>b</i>c</plot> gives the plot "ac": the "b" goes to grandText, which OnEnd does not
// use for a plot.
void Reader::OnText(std::string_view text) {
  if (field == Field::kIgnored) return;
  if (depth == 2) childText.append(text);
  if (depth == 3) grandText.append(text);
}

// The document for mode, or nothing when it is not one. The reader's
// defaults refuse entity declarations (no sidecar needs them, and expanding
// them is the classic way to make a small file cost gigabytes) and
// undefined entities, read the input as UTF-8 only, and never read
// anything outside the file.
std::optional<Document> decode(std::string_view bytes, std::string_view mode) {
  base::XmlParser parser;
  Reader r;
  r.parser = &parser;
  r.mode = mode;
  // All or nothing: an error at the very end of the input discards every field read before it.
  // Parse has to run first, as it is what sets refused through the handler's calls.
  if (parser.Parse(bytes, r) || r.refused) return std::nullopt;
  return std::move(r.doc);
}

// --- mapping ---

void addAttr(enrich::Result& res, std::string_view key, std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  // A blank text adds no key at all. finishResult counts any attribute as content, so an empty
  // entry would turn an empty document into a found one.
  if (t.empty()) return;
  res.attrs[key] = t;
}

void addCommonAttrs(enrich::Result& res, const Document& d) {
  addAttr(res, "title", d.title);
  addAttr(res, "originalTitle", d.originalTitle);
  addAttr(res, "sortTitle", d.sortTitle);
  addAttr(res, "tagline", d.tagline);
  addAttr(res, "status", d.status);
  addAttr(res, "certification", d.certification);
  const auto countries = enrich::cleanStrings(d.countries);
  // The first country is the single value; the list appears only from two on and repeats the
  // first. Japan and France give "country" Japan and "productionLocations" with both; Japan alone
  // sets no list.
  if (!countries.empty()) res.attrs["country"] = countries.front();
  if (countries.size() >= 2) {
    base::JsonArray list;
    for (const auto& c : countries) list.emplace_back(c);
    res.attrs["productionLocations"] = std::move(list);
  }
  const auto tags = enrich::cleanStrings(d.tags);
  if (!tags.empty()) {
    base::JsonArray list;
    for (const auto& t : tags) list.emplace_back(t);
    res.attrs["tags"] = std::move(list);
  }
  // A whole number of minutes and nothing else: "120 min" and "2:00" set
  // nothing.
  std::string_view rt = base::TrimSpace(d.runtime);
  // from_chars accepts a minus but no plus sign, so one plus is taken off: "+90" gives 90. "+-90"
  // keeps its plus and fails, instead of being read as a negative number.
  if (rt.size() > 1 && rt[0] == '+' && rt[1] != '-') rt.remove_prefix(1);
  int64_t minutes = 0;
  const auto [end, ec] = std::from_chars(rt.data(), rt.data() + rt.size(), minutes);
  // The number has to reach the end of the text: "120 min" stops at the blank and sets nothing. A
  // number too large for 64 bits comes back as an error in ec, and zero or less fails the last
  // test.
  if (!rt.empty() && ec == std::errc() && end == rt.data() + rt.size() && minutes >= 1) {
    res.attrs["runtimeMinutes"] = minutes;
  }
}

// One call is one role, and the names are cleaned as a single list within that call.
void addCredits(enrich::Result& res, const std::vector<std::string>& names, std::string_view role) {
  for (auto& n : enrich::cleanStrings(names)) {
    res.people.push_back({.name = std::move(n), .role = std::string(role)});
  }
}

// An actor without a name is skipped even when a role is given. Repeated names stay, so a person
// listed twice with different parts yields two entries.
void addActors(enrich::Result& res, const std::vector<Actor>& actors) {
  for (const auto& a : actors) {
    const std::string_view name = base::TrimSpace(a.name);
    if (name.empty()) continue;
    res.people.push_back({.name = std::string(name),
                          .role = "actor",
                          .character = std::string(base::TrimSpace(a.role))});
  }
}

// Drops blank entries and keeps the order. The results are still references as written; addArtwork
// resolves them.
std::vector<std::string> thumbPaths(const std::vector<std::string>& thumbs) {
  std::vector<std::string> out;
  for (const auto& t : thumbs) {
    const std::string_view p = base::TrimSpace(t);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

std::vector<std::string> fanartPaths(const Fanart& f) {
  auto out = thumbPaths(f.thumbs);
  const std::string_view own = base::TrimSpace(f.path);
  // The nested thumbs come first and the element's own text last. Where thumbs are nested, that
  // text is often just the indentation between them, which trims to nothing.
  if (!own.empty()) out.emplace_back(own);
  return out;
}

// A reference is kept when it resolves to a local path and the caller's check accepts that path.
// With an empty check no picture is taken at all, as there is nothing to vouch for it. The kept
// ones stay in the order of the sidecar.
void addArtwork(enrich::Result& res, std::string_view kind, std::string_view folder,
                const std::vector<std::string>& refs, const PictureCheck& pictureOk) {
  for (const auto& ref : refs) {
    auto path = localArtworkPath(folder, ref);
    if (!path || !pictureOk || !pictureOk(*path)) continue;
    res.artworkPaths.push_back({.kind = std::string(kind), .path = std::move(*path)});
  }
}

void addExternalIDs(enrich::Result& res, const std::vector<UniqueID>& ids) {
  std::set<std::string, std::less<>> seen;
  for (const auto& u : ids) {
    // The lowered type makes "IMDB" and "imdb" one provider; the value keeps its letter case, so
    // values differing in case stay separate.
    std::string provider = base::ToLowerSimple(base::TrimSpace(u.type));
    const std::string_view value = base::TrimSpace(u.value);
    if (provider.empty() || value.empty()) continue;
    std::string key = provider;
    // The separator keeps the pairs apart: without it "ab" with "c" and "a" with "bc" would both
    // give the key "abc" and the second would be lost.
    key.push_back('\0');
    key.append(value);
    // The first of equal pairs stays, in its place in the document.
    if (!seen.insert(std::move(key)).second) continue;
    res.externalIds.push_back({.provider = std::move(provider), .externalId = std::string(value)});
  }
}

// The order of the arguments is the order of preference. The pointers save copying the fields and
// must not be null.
std::string firstNonBlank(std::initializer_list<const std::string*> texts) {
  for (const auto* t : texts) {
    const std::string_view v = base::TrimSpace(*t);
    if (!v.empty()) return std::string(v);
  }
  return {};
}

// A zero from parseYear means no usable year, so a year element that cannot be read does not hide
// a good date after it.
int64_t firstYear(std::initializer_list<const std::string*> texts) {
  for (const auto* t : texts) {
    if (int64_t y = enrich::parseYear(*t); y != 0) return y;
  }
  return 0;
}

// Decides whether anything was found, and so has to run last. The overview is trimmed before the
// test, so blanks do not count; a zero year or rating means absent.
std::optional<enrich::Result> finishResult(enrich::Result res) {
  res.overview = std::string(base::TrimSpace(res.overview));
  const bool found = !res.overview.empty() || !res.genres.empty() || !res.studios.empty() ||
                     !res.people.empty() || res.year != 0 || res.rating != 0 ||
                     !res.artworkPaths.empty() || !res.externalIds.empty() || !res.attrs.empty();
  if (!found) return std::nullopt;
  return res;
}

std::optional<enrich::Result> mapDocument(const Document& d, std::string_view folder,
                                          const PictureCheck& pictureOk) {
  const bool music = d.kind == Kind::kMusic;
  enrich::Result res;
  // 1. Overview, genres, studios, year, rating.
  switch (d.kind) {
    // A film takes its plot before its outline, and its year element before the premiere date.
    case Kind::kMovie:
      res.overview = firstNonBlank({&d.plot, &d.outline});
      res.year = firstYear({&d.year, &d.premiered});
      break;
    case Kind::kTVShow:
      res.overview = firstNonBlank({&d.plot, &d.outline});
      res.year = firstYear({&d.year, &d.premiered, &d.aired});
      break;
    // An episode falls back on its air date for the year; a premiere date in its document is not
    // used.
    case Kind::kEpisode:
      res.overview = firstNonBlank({&d.plot, &d.outline});
      res.year = firstYear({&d.year, &d.aired});
      break;
    // Album and artist share this branch: a review is preferred, then a biography, then a plot.
    case Kind::kMusic:
      res.overview = firstNonBlank({&d.review, &d.biography, &d.plot});
      res.year = firstYear({&d.year, &d.releaseDate});
      break;
  }
  // Genres and studios in an episode's document are read but left out of the result.
  if (d.kind != Kind::kEpisode) {
    res.genres = enrich::cleanStrings(d.genres);
    res.studios = enrich::cleanStrings(d.studios);
  }
  res.rating = enrich::parseRating(d.rating.value, d.rating.text);
  // 2. People.
  if (!music) {
    addCredits(res, d.directors, "director");
    // Both elements name writers, so they are joined before cleaning and treated as one list, with
    // the credits first.
    std::vector<std::string> writers = d.credits;
    writers.insert(writers.end(), d.writers.begin(), d.writers.end());
    addCredits(res, writers, "writer");
  }
  // Composers and narrators are taken for every kind; directors, writers and actors are skipped
  // for music.
  addCredits(res, d.composers, "composer");
  addCredits(res, d.narrators, "narrator");
  if (!music) addActors(res, d.actors);
  // 3. Pictures: the root's thumbs are posters, the fanart's are backdrops.
  addArtwork(res, core::kArtworkKindPoster, folder, thumbPaths(d.thumbs), pictureOk);
  addArtwork(res, core::kArtworkKindBackdrop, folder, fanartPaths(d.fanart), pictureOk);
  // 4. External identifiers.
  addExternalIDs(res, d.uniqueIds);
  // 5. Kind-specific attributes (a film's premiere date feeds only its year).
  switch (d.kind) {
    case Kind::kMovie:
      break;
    // A show's dates serve twice: as fallbacks for the year above and, as written, as attributes
    // here.
    case Kind::kTVShow:
      addAttr(res, "aired", d.aired);
      addAttr(res, "premiered", d.premiered);
      break;
    case Kind::kEpisode:
      addAttr(res, "aired", d.aired);
      break;
    case Kind::kMusic:
      addAttr(res, "releasedate", d.releaseDate);
      break;
  }
  // 6. Common attributes.
  addCommonAttrs(res, d);
  return finishResult(std::move(res));
}

}  // namespace

// Turns a sidecar's picture reference into something local, or nothing. A file URL is returned
// trimmed but otherwise as written, an absolute path is normalised, and a relative one is placed
// under folder. Whether the picture exists is not asked here; that is left to the caller's check.
std::optional<std::string> localArtworkPath(std::string_view folder, std::string_view reference) {
  const std::string_view ref = base::TrimSpace(reference);
  if (ref.empty()) return std::nullopt;
  // Has to come before the general "://" test, which would otherwise refuse file URLs along with
  // remote ones.
  if (base::HasPrefixFold(ref, "file://")) {
    auto u = base::Url::Parse(ref);
    if (!u || u->Path().empty()) return std::nullopt;
    return std::string(ref);
  }
  if (ref.find("://") != std::string_view::npos) return std::nullopt;
  if (ref.starts_with("/")) return base::CleanSlashPath(ref);
  // A relative reference has no meaning without the sidecar's folder.
  if (folder.empty()) return std::nullopt;
  // Sidecars written on Windows separate relative folders with "\".
  std::string rel(ref);
  // With the folder "/media/film", "extras\poster.jpg" becomes "/media/film/extras/poster.jpg".
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  std::string joined(folder);
  joined += '/';
  joined += rel;
  return base::CleanSlashPath(joined);
}

// Reads first, then maps. Nothing is returned for input that is too long, malformed, of another
// kind than mode, or without any usable content; the caller cannot tell these cases apart.
std::optional<enrich::Result> parseNFO(std::string_view bytes, std::string_view folder,
                                       std::string_view mode, const PictureCheck& pictureOk) {
  // Sidecars are read under a 1 MiB cap; anything of 2 GiB or more is no
  // sidecar.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  auto doc = decode(bytes, mode);
  if (!doc) return std::nullopt;
  return mapDocument(*doc, folder, pictureOk);
}

}  // namespace orvane::nfo
