// Provider presentation projection; see provider_projection.h.
#include "server/enrich/provider_projection.h"

#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "core/entity_text.h"
#include "enrich/external_links.h"
#include "enrich/pipeline_helpers.h"
#include "enrich/provider_helpers.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/artwork/artwork_hashes.h"
#include "server/artwork/artwork_prepare.h"

namespace orvane::server::pipeline {

using artwork::artworkSourceLabel;
using artwork::artworkStoreURI;
using artwork::classifyArtworkKind;

namespace {

// Field names as the projections use them: the description stands bare, an attribute carries the
// prefix, so "rating" becomes "attrs:rating". Candidates and managed fields must spell a field the
// same way, which is why both build attribute names through attrsField.
constexpr std::string_view kDescriptionField = "description";
constexpr std::string_view kAttrsPrefix = "attrs:";
// The link limit of a projected attribute.
constexpr int kProjectedLinkLimit = 16;

const std::unordered_set<std::string_view>& excludedKeys() {
  static const std::unordered_set<std::string_view> keys = {"album",
                                                            "albumArtist",
                                                            "albumId",
                                                            "album_artist",
                                                            "artist",
                                                            "artistId",
                                                            "author",
                                                            "bitDepth",
                                                            "bitrate",
                                                            "channelLayout",
                                                            "channels",
                                                            "chromaprint",
                                                            "chromaprint_duration_sec",
                                                            "codec",
                                                            "disc",
                                                            "durationSec",
                                                            "duration_sec",
                                                            "episode",
                                                            "ext",
                                                            "feedUrl",
                                                            "fingerprint",
                                                            "isbn",
                                                            "isbns",
                                                            "mainArtists",
                                                            "path",
                                                            "platform",
                                                            "resolution",
                                                            "sampleRate",
                                                            "scanTitle",
                                                            "season",
                                                            "series",
                                                            "show",
                                                            "size",
                                                            "sourceKey",
                                                            "title",
                                                            "trackCount",
                                                            "trackNo",
                                                            "tvEpisodeBatchSource",
                                                            "tvSeasonBatchStatus",
                                                            "uri",
                                                            "year",
                                                            "mbTracklist"};
  return keys;
}

const std::unordered_set<std::string_view>& allowedKeys() {
  // The views point at string literals, which live as long as the program. Building the set on
  // first use also makes sure that the key list it copies from exists by then.
  static const std::unordered_set<std::string_view> keys(presentationAttrKeys().begin(),
                                                         presentationAttrKeys().end());
  return keys;
}

// The value's JSON form as a parsed value (the records' member names).
template <typename T>
base::JsonValue jsonValueOf(const T& v) {
  // Goes through text so that nested records become ordinary JSON values. If the text does not
  // parse, the caller gets a default JsonValue and no error.
  auto parsed = base::ParseJson(base::ToJSON(v));
  return parsed ? std::move(*parsed) : base::JsonValue();
}

base::JsonValue textArray(const std::vector<std::string>& texts) {
  base::JsonArray a;
  for (const std::string& t : texts) a.emplace_back(t);
  return a;
}

// The character wins over the role. Name "Ann", character "Eve" and role "Actor" give "Ann as
// Eve"; without the character it is "Ann (Actor)", and with neither just "Ann".
std::string castText(const enrich::Credit& c) {
  if (!c.character.empty()) return c.name + " as " + c.character;
  if (!c.role.empty()) return c.name + " (" + c.role + ")";
  return c.name;
}

std::string attrsField(std::string_view key) {
  return std::string(kAttrsPrefix) + std::string(key);
}

// Either sign is enough, so a music.album handled under another mode still counts as music.
bool isMusic(const enrich::Input& in) {
  return in.modeId == "music" || in.entityType.starts_with("music.");
}

// The store form of the picture's path when the source may give it.
std::optional<std::string> allowedLocation(std::string_view source, const enrich::Art& art) {
  // The permission test looks at the converted location, not at the raw path. Artwork rows and
  // artwork keys both pass through this function, so they accept and refuse the same pictures.
  std::optional<std::string> location = artworkStoreURI(art.path);
  if (!location || !projectionArtworkAllowed(source, *location)) return std::nullopt;
  return location;
}

}  // namespace

// A key in this list does two things: it lets a provider's attribute of that name through, and it
// puts "attrs:" plus the key among the managed fields of every projection. The fields filled from
// typed members of the result, such as studios, cast and rating, need their keys here too, or they
// would be offered without being managed. The order here is the order of the managed fields.
const std::vector<std::string_view>& presentationAttrKeys() {
  static const std::vector<std::string_view> keys = {"air_date",
                                                     "aliases",
                                                     "airYear",
                                                     "albumCount",
                                                     "authors",
                                                     "began",
                                                     "birth",
                                                     "birthPlace",
                                                     "born",
                                                     "cast",
                                                     "catalogNumber",
                                                     "characters",
                                                     "city",
                                                     "contentRating",
                                                     "country",
                                                     "countryCode",
                                                     "credits",
                                                     "death",
                                                     "died",
                                                     "ended",
                                                     "episodeCount",
                                                     "externalLinks",
                                                     "folksonomy",
                                                     "formats",
                                                     "genres",
                                                     "hasLyrics",
                                                     "headquarters",
                                                     "imdbEpisodeMatch",
                                                     "imdbTitle",
                                                     "imdbVotes",
                                                     "inception",
                                                     "instrumental",
                                                     "isKnownFor",
                                                     "keywords",
                                                     "language",
                                                     "labels",
                                                     "latestReleaseDate",
                                                     "listeners",
                                                     "mood",
                                                     "moods",
                                                     "notableArtists",
                                                     "occasion",
                                                     "origin",
                                                     "parents",
                                                     "playcount",
                                                     "popularity",
                                                     "primaryType",
                                                     "productionLocations",
                                                     "publishers",
                                                     "rating",
                                                     "realName",
                                                     "releaseDate",
                                                     "releaseFormat",
                                                     "released",
                                                     "runtime",
                                                     "runtimeMinutes",
                                                     "secondaryTypes",
                                                     "shows",
                                                     "similar",
                                                     "stats",
                                                     "studios",
                                                     "styles",
                                                     "subgenres",
                                                     "subtitle",
                                                     "tags",
                                                     "texts",
                                                     "themes",
                                                     "videos",
                                                     "vocal",
                                                     "wikipediaTitle",
                                                     "wikidataDescription"};
  return keys;
}

bool isPresentationExcludedAttrKey(std::string_view key) { return excludedKeys().contains(key); }

// A web address is accepted from any source. Any other location, such as a local file, is accepted
// just from the four sources named below. The source is normalized here, so callers may pass it in
// either form; the scheme comparison is case-sensitive.
bool projectionArtworkAllowed(std::string_view source, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return true;
  const std::string s = enrich::normalizeProviderID(source);
  return s == "nfo" || s == "sidecar" || s == "embedded" || s == "localmusic";
}

// Returns two lists with different meanings. managedFields names what the projection covers,
// whatever the answer holds, while candidates has just the fields this answer gives a value for. A
// field in the first list and not in the second is therefore one the provider covers but has
// nothing to say about.
PresentationFields providerPresentationFields(const enrich::Result* result, const enrich::Input& in,
                                              const CleanGenresFunc& cleanGenres) {
  PresentationFields out;
  // The two extra places are for the description and for the episode title that may be appended at
  // the end.
  out.managedFields.reserve(presentationAttrKeys().size() + 2);
  out.managedFields.emplace_back(kDescriptionField);
  for (std::string_view key : presentationAttrKeys()) out.managedFields.push_back(attrsField(key));
  // Without an answer the managed fields are still returned, with no candidates beside them.
  if (result == nullptr) return out;
  const enrich::Result& r = *result;
  // Appends without looking for an earlier entry of the same field. If both r.rating and an attrs
  // key "rating" are present, two "attrs:rating" candidates result, the typed one first.
  auto add = [&](std::string field, base::JsonValue value) {
    out.candidates.push_back({std::move(field), std::move(value)});
  };

  // An overview made of nothing but whitespace gives no candidate, and the stored text is the
  // trimmed one.
  if (const std::string_view overview = base::TrimSpace(r.overview); !overview.empty()) {
    add(std::string(kDescriptionField), base::JsonValue(std::string(overview)));
  }
  if (!r.studios.empty()) add(attrsField("studios"), textArray(r.studios));
  // The cleaning hook is optional. Emptiness is tested on its output, so when cleaning removes
  // each genre, no empty array is offered.
  const std::vector<std::string> genres = cleanGenres ? cleanGenres(in.modeId, r.genres) : r.genres;
  if (!genres.empty()) add(attrsField("genres"), textArray(genres));
  if (!r.labels.empty()) add(attrsField("labels"), textArray(r.labels));
  if (!r.aliases.empty()) add(attrsField("aliases"), textArray(r.aliases));
  if (!r.texts.empty()) add(attrsField("texts"), jsonValueOf(r.texts));
  // As with genres, the test is on the cleaned list: links that are all dropped leave no
  // candidate.
  if (auto links = enrich::CleanExternalLinks(r.externalLinks, kProjectedLinkLimit);
      !links.empty()) {
    add(attrsField("externalLinks"), jsonValueOf(links));
  }
  // Zero and negative ratings count as "no rating" and are not offered.
  if (r.rating > 0) add(attrsField("rating"), base::JsonValue(r.rating));
  // One list of people feeds two fields in the same order: "cast" holds display lines, "credits"
  // the full records.
  if (!r.people.empty()) {
    base::JsonArray cast;
    for (const enrich::Credit& c : r.people) cast.emplace_back(castText(c));
    add(attrsField("cast"), std::move(cast));
    add(attrsField("credits"), jsonValueOf(r.people));
  }
  bool episodeTitle = false;
  for (const auto& kv : r.attrs) {
    // The trimmed key is used both for the comparisons and for the field name, so " mood " is
    // offered as "attrs:mood". A key of spaces alone is skipped.
    const std::string_view key = base::TrimSpace(std::string_view(kv.key()));
    if (key.empty()) continue;
    // This has to come before the exclusion test, because "title" is an excluded key and would be
    // dropped there. For other entity types it still is.
    if (in.entityType == "tv.episode" && key == "title") {
      add(attrsField(key), kv.value());
      episodeTitle = true;
      continue;
    }
    // Keys that are in neither list are dropped as well, without an error.
    if (isPresentationExcludedAttrKey(key) || !allowedKeys().contains(key)) continue;
    add(attrsField(key), kv.value());
  }
  // The episode title becomes a managed field just when this answer offers one. Otherwise the
  // projection makes no statement about titles.
  if (episodeTitle) out.managedFields.push_back(attrsField("title"));
  return out;
}

// Gives the identity of each accepted picture, as kind and location, in the order of the answer. A
// null result or an answer without accepted pictures gives an empty list.
std::vector<graph::ArtworkSourceKey> providerProjectionArtwork(std::string_view source,
                                                               const enrich::Result* result) {
  std::vector<graph::ArtworkSourceKey> keys;
  if (result == nullptr) return keys;
  std::set<std::pair<std::string, std::string>> seen;
  for (const enrich::Art& art : result->artworkPaths) {
    std::optional<std::string> location = allowedLocation(source, art);
    if (!location) continue;
    std::string kind = classifyArtworkKind(art.kind, *location, source);
    // Duplicates are judged by the classified kind, not by the kind the provider wrote. Two
    // pictures at one location that classify alike yield one key; the same location under two
    // kinds yields two. The emplace call copies both strings, so they are still whole for the
    // moves below.
    if (!seen.emplace(kind, *location).second) continue;
    keys.push_back({std::move(kind), std::move(*location)});
  }
  return keys;
}

// Gathers all that one provider says about one entity, without writing to the catalogue. A null
// result still builds a projection, marked as not current and with no candidates or pictures;
// nullopt is returned just for a blank entity ID.
std::optional<ProviderProjection> buildProviderProjection(const base::Context& ctx,
                                                          const ProjectionDeps& deps,
                                                          const enrich::Provider& provider,
                                                          const enrich::Result* result,
                                                          const enrich::Input& in) {
  // The trimming serves this test alone; the ID is stored below exactly as given.
  if (base::TrimSpace(in.entityId).empty()) return std::nullopt;
  const std::string source = enrich::normalizeProviderID(provider.ID());
  PresentationFields fields = providerPresentationFields(result, in, deps.cleanGenres);

  // The priority stays 0 when there is no registry hook or the hook returns no registry. The
  // lookup uses the provider's ID as it gives it, while the stored rows carry the normalized
  // source.
  int64_t priority = 0;
  if (deps.registry) {
    if (std::shared_ptr<const enrich::Registry> reg = deps.registry()) {
      priority = reg->ProviderPriority(in.modeId, provider.ID());
    }
  }

  // managedFields is moved out of fields here and candidates further down. They are separate
  // members, so the first move leaves the second intact.
  ProviderProjection out{.modeId = in.modeId,
                         .entityType = in.entityType,
                         .artwork = {},
                         .projection = {},
                         .managedFields = std::move(fields.managedFields)};
  if (result != nullptr) {
    for (const enrich::Art& art : result->artworkPaths) {
      std::optional<std::string> location = allowedLocation(source, art);
      if (!location) continue;
      // A label supplied with the picture wins; otherwise one is derived from the location and
      // source.
      const std::string label =
          core::firstNonEmptyString({art.sourceLabel, artworkSourceLabel(*location, source)});
      // Rows are not deduplicated here, unlike the keys: a picture listed twice gives two rows but
      // one key.
      out.artwork.push_back(core::Artwork{.entityId = in.entityId,
                                          .kind = classifyArtworkKind(art.kind, *location, source),
                                          .uri = *location,
                                          .source = source,
                                          .sourceUri = *location,
                                          .caption = art.caption,
                                          .date = art.date,
                                          .author = art.author,
                                          .license = art.license,
                                          .sourceLabel = label});
      // An optional hook that may return a second row for the same picture. That row follows the
      // first one in the list, and a hook that returns nothing leaves just the first. The call
      // happens while building, so its work is done before the unit of runProjections starts.
      if (deps.materialize) {
        if (std::optional<core::Artwork> copy = deps.materialize(ctx, in.entityId, source, art)) {
          // Whatever source the hook set is replaced, so that the copy belongs to the same source
          // as the projection.
          copy->source = source;
          out.artwork.push_back(std::move(*copy));
        }
      }
    }
  }
  // The current flag separates "the provider answered with nothing useful" from "there is no
  // answer": both can have empty candidates, but just the second has current set to false.
  out.projection = graph::PresentationSourceProjection{
      .entityId = in.entityId,
      .source = source,
      .revision = enrich::providerImplementationVersion(provider),
      .priority = priority,
      .current = result != nullptr,
      .candidates = result != nullptr ? std::move(fields.candidates)
                                      : std::vector<graph::PresentationCandidate>{},
      .artwork = providerProjectionArtwork(source, result)};
  return out;
}

// Finds the season's episodes in the catalogue and leaves the rest to the function below. The
// batch test comes first, so an answer without episodes costs no read, and a failed read is
// returned as an error and not as an empty list.
base::Result<std::vector<ProviderProjection>> buildTVEpisodeBatchProjections(
    const base::Context& ctx, graph::Store& store, const ProjectionDeps& deps,
    const enrich::Provider& provider, const enrich::Result* result, const enrich::Input& seasonIn) {
  if (!enrich::resultHasEpisodeBatch(result)) return std::vector<ProviderProjection>{};
  auto episodes = store.reads().AllRelated(ctx, seasonIn.entityId, "tv.in_season", false);
  if (!episodes) return episodes.error();
  return buildTVEpisodeBatchProjectionsFor(ctx, deps, provider, result, *episodes);
}

// Starts from the catalogue's episodes, not from the batch. With episodes 1, 2 and 3 in the
// catalogue and a batch of 1, 2 and 4, the first two get their data, 3 gets a projection without a
// result, and 4 is ignored.
std::vector<ProviderProjection> buildTVEpisodeBatchProjectionsFor(
    const base::Context& ctx, const ProjectionDeps& deps, const enrich::Provider& provider,
    const enrich::Result* result, const std::vector<core::Entity>& episodes) {
  std::vector<ProviderProjection> out;
  // This test must stay ahead of the line that dereferences result.
  if (!enrich::resultHasEpisodeBatch(result)) return out;
  const std::map<int64_t, const enrich::TVEpisode*> batch = enrich::episodeBatchIndex(*result);
  for (const core::Entity& ep : episodes) {
    if (ep.type != "tv.episode") continue;
    auto title = ep.attrs.find("title");
    // Each episode gets its own input, in place of the season's. Its title is the "title"
    // attribute when that is a string and not empty, else the canonical name.
    const enrich::Input in{
        .entityId = ep.id,
        .modeId = "tv",
        .entityType = ep.type,
        .title = core::firstNonEmptyString({title != ep.attrs.end() && title->value().is_string()
                                                ? std::string_view(title->value().get_string())
                                                : std::string_view(),
                                            ep.canonicalName}),
        .year = enrich::attrInt(ep.attrs, "year"),
        .attrs = ep.attrs};
    std::optional<ProviderProjection> p;
    // The match is by episode number, read from the entity's "episode" attribute; titles play no
    // part.
    if (auto it = batch.find(enrich::attrInt(ep.attrs, "episode")); it != batch.end()) {
      const enrich::TVEpisode& e = *it->second;
      // The batch entry is recast as an ordinary result, so episodes follow the same field and
      // artwork rules as a direct answer.
      enrich::Result r{.overview = e.overview,
                       .rating = e.rating,
                       .artworkPaths = e.artworkPaths,
                       .externalIds = e.externalIds,
                       .attrs = e.attrs};
      // The entry's own members are written over the copied attrs, but just when they hold
      // something: a runtime of 0 leaves an attrs "runtime" as it was. The title gets through the
      // later filter because the entity type here is tv.episode.
      if (const auto t = base::TrimSpace(e.title); !t.empty()) r.attrs["title"] = t;
      if (const auto d = base::TrimSpace(e.airDate); !d.empty()) r.attrs["air_date"] = d;
      if (e.runtime > 0) r.attrs["runtime"] = e.runtime;
      p = buildProviderProjection(ctx, deps, provider, &r, in);
    } else {
      // No entry for this episode: the null result yields a projection with current set to false,
      // so the provider's standing for it is still recorded.
      p = buildProviderProjection(ctx, deps, provider, nullptr, in);
    }
    if (p) out.push_back(std::move(*p));
  }
  return out;
}

// Works inside the caller's transaction in three steps: artwork rows, presentation sources, then
// folding of duplicates. An error stops it at once and leaves the earlier writes pending in tx, so
// the caller has to roll back. On success it returns the list of changes reported by the source
// replacement.
base::Result<std::vector<std::string>> applyProviderProjectionsTx(
    const base::Context& ctx, base::sqlite::Tx& tx, const ProjectionArtworkWriter& artwork,
    const std::vector<ProviderProjection>& projections) {
  if (projections.empty()) return std::vector<std::string>{};
  std::vector<graph::PresentationSourceProjection> sources;
  sources.reserve(projections.size());
  for (const ProviderProjection& p : projections) {
    for (const core::Artwork& row : p.artwork) {
      // Without a writer the pictures are skipped, but the break leaves just the inner loop, so
      // the projection itself is still collected.
      if (!artwork.addArtwork) break;
      if (base::Error err = artwork.addArtwork(ctx, tx, row)) return err;
    }
    sources.push_back(p.projection);
  }
  // All sources go in one call, after the artwork rows their keys refer to have been written.
  auto changed = graph::replaceEntityPresentationSourcesTx(ctx, tx, sources);
  if (!changed) return changed.error();
  if (artwork.collapseDuplicates) {
    // Several projections may concern one entity; the set makes the folding run once for each,
    // after all new rows are in.
    std::set<std::string> folded;
    for (const ProviderProjection& p : projections) {
      const std::string& entity = p.projection.entityId;
      if (!folded.insert(entity).second) continue;
      if (base::Error err = artwork.collapseDuplicates(ctx, tx, entity)) return err;
    }
  }
  return changed;
}

// Meant for after the commit. The two hooks have different conditions: the browse refresh needs at
// least one change, while the metadata invalidation needs a music projection, changed or not. A
// music.album whose replacement reports no change therefore still invalidates.
void afterProviderProjections(const base::Context& ctx, const ProjectionDeps& deps,
                              const std::vector<ProviderProjection>& projections,
                              const std::vector<std::string>& changed) {
  if (deps.refreshBrowse && !changed.empty()) deps.refreshBrowse(ctx, changed);
  if (!deps.invalidateMetadataFinalization) return;
  for (const ProviderProjection& p : projections) {
    if (isMusic({.modeId = p.modeId, .entityType = p.entityType})) {
      deps.invalidateMetadataFinalization();
      // One call covers the whole set, so the first music projection ends the search.
      return;
    }
  }
}

namespace {

// Applies the projections as one unit, then what follows the commit.
base::Error runProjections(const base::Context& ctx, const ProjectionDeps& deps,
                           const EnrichUnitRunner& run,
                           const std::vector<ProviderProjection>& projections) {
  // Nothing to apply counts as success, and no unit is started for it.
  if (projections.empty()) return base::Error();
  std::vector<std::string> changed;
  // The lambda writes to the local list by reference, so run must be finished with it before
  // returning. The list is assigned as a whole, not appended to.
  base::Error err = run(ctx, [&](const base::Context& c, base::sqlite::Tx& tx) {
    auto applied = applyProviderProjectionsTx(c, tx, deps.artwork, projections);
    if (!applied) return applied.error();
    changed = std::move(*applied);
    return base::Error();
  });
  // After a failed unit the hooks are not called, so no browse refresh is made for writes that did
  // not go through.
  if (err) return err;
  afterProviderProjections(ctx, deps, projections, changed);
  return base::Error();
}

}  // namespace

// Stores one provider's view of one entity. A missing runner or a blank entity ID is a quiet
// success with nothing written, so an empty error does not prove that rows were stored.
base::Error replaceProviderPresentation(const base::Context& ctx, const ProjectionDeps& deps,
                                        const EnrichUnitRunner& run,
                                        const enrich::Provider& provider,
                                        const enrich::Result* result, const enrich::Input& in) {
  // Tested before building, so the materialize hook does no work for a projection that could not
  // be written.
  if (!run) return base::Error();
  std::optional<ProviderProjection> p = buildProviderProjection(ctx, deps, provider, result, in);
  if (!p) return base::Error();
  return runProjections(ctx, deps, run, {std::move(*p)});
}

// Covers the episodes alone; the season's own projection is not part of it. An answer without a
// batch gives an empty list, which runProjections accepts as success.
base::Error replaceTVEpisodeBatchProviderPresentation(const base::Context& ctx, graph::Store& store,
                                                      const ProjectionDeps& deps,
                                                      const EnrichUnitRunner& run,
                                                      const enrich::Provider& provider,
                                                      const enrich::Result* result,
                                                      const enrich::Input& seasonIn) {
  if (!run) return base::Error();
  auto episodes = buildTVEpisodeBatchProjections(ctx, store, deps, provider, result, seasonIn);
  if (!episodes) return episodes.error();
  return runProjections(ctx, deps, run, *episodes);
}

// Builds the entity's own projection first and, for a tv.season, those of its episodes after it.
// Nothing is written here. If the entity ID is blank, the list is empty and the episodes are not
// looked up.
base::Result<std::vector<ProviderProjection>> buildCachedProviderPresentation(
    const base::Context& ctx, graph::Store& store, const ProjectionDeps& deps,
    const enrich::Provider& provider, const enrich::Result* result, const enrich::Input& in) {
  std::vector<ProviderProjection> all;
  std::optional<ProviderProjection> p = buildProviderProjection(ctx, deps, provider, result, in);
  if (!p) return all;
  all.push_back(std::move(*p));
  if (in.entityType == "tv.season") {
    auto episodes = buildTVEpisodeBatchProjections(ctx, store, deps, provider, result, in);
    if (!episodes) return episodes.error();
    for (ProviderProjection& e : *episodes) all.push_back(std::move(e));
  }
  return all;
}

// Puts a season and its episodes into one unit, where the two replace functions above would use a
// unit each. If reading the episodes fails, the error returns before the unit starts, so the
// season is not written either.
base::Error applyCachedProviderPresentation(const base::Context& ctx, graph::Store& store,
                                            const ProjectionDeps& deps, const EnrichUnitRunner& run,
                                            const enrich::Provider& provider,
                                            const enrich::Result* result, const enrich::Input& in) {
  if (!run) return base::Error();
  auto all = buildCachedProviderPresentation(ctx, store, deps, provider, result, in);
  if (!all) return all.error();
  return runProjections(ctx, deps, run, *all);
}

}  // namespace orvane::server::pipeline
