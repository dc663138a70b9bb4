// The writes of the test catalogue builder: checks of the records' ids and
// paths, then one scan writer task holding every write, in phases whose
// order the foreign keys need (library, entities, files, links, edges,
// album sources, evidence and streams, artwork), each phase in the record
// order or a shuffled one.
#include "graph/music/testing/music_catalog_builder.h"

#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <set>

#include "base/text.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/file_probes.h"
#include "graph/scan/scan_writer.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace mcb_detail {

// The creation time of every claim, so that two builds store the same rows.
constexpr int64_t kClaimUnixTime = 1'700'000'000;

// The number is padded to six digits and widens beyond that, so ("album", 1) gives "album-000001".
std::string drawnId(std::string_view kind, std::size_t n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%06zu", n);
  return std::string(kind) + "-" + digits;
}

// A record's id: the given one, else the first numbered one from the
// record's position on that is not taken; either is taken from then on.
// The first id given twice is kept in duplicate.
std::string takeId(std::string id, std::string_view kind, std::size_t position,
                   std::set<std::string, std::less<>>& taken,
                   std::optional<std::string>& duplicate) {
  // A given id is kept even when it is already taken; the loop steers only drawn ids around taken
  // ones. If the first album was given "album-000002", a second album without an id starts at
  // position 2, finds that id taken and becomes "album-000003".
  if (id.empty()) {
    for (std::size_t n = position; id.empty() || taken.contains(id); ++n) id = drawnId(kind, n);
  }
  // The insert can fail only for a given id, since the loop above stops at a free one. The error
  // is held back here because the add methods return an id, not an Error; build() reports it.
  if (!taken.insert(id).second && !duplicate) duplicate = id;
  return id;
}

// A file whose read failed or that is gone: an import stores no evidence.
bool present(const MusicCatalogFile& f) {
  // Every other status counts as present, an empty one too. A file that is not present still gets
  // its row, link and album source; evidence() alone skips it.
  return f.scanStatus != core::kScanStatusMissing && f.scanStatus != core::kScanStatusError;
}

// The first two files the store would take for one: the same stored uri,
// or the same lookup path.
Error duplicatePaths(const std::vector<MusicCatalogFile>& files) {
  // Both kinds of key share this set; the "uri:" and "path:" prefixes keep a uri from colliding
  // with a lookup path.
  std::set<std::string, std::less<>> seen;
  for (const auto& f : files) {
    const std::string lookup = fileLookupPath(f.path);
    const bool uriSeen =
        !seen.insert("uri:" + canonicalStoredFileLocator("file://" + f.path)).second;
    // An empty lookup path is not recorded, otherwise two files without one would count as
    // duplicates of each other.
    const bool pathSeen = !lookup.empty() && !seen.insert("path:" + lookup).second;
    // The path reported is that of the later file of the pair, as its record gives it.
    if (uriSeen || pathSeen)
      return base::errorf("music catalog builder: duplicate path {}", f.path);
  }
  return Error();
}

// A splitmix64 sequence: the same permutations on every platform, unlike
// the standard distributions.
class Shuffler {
 public:
  // Whether to shuffle is kept apart from the state, so a seed of 0 still shuffles while a missing
  // seed leaves the record order.
  explicit Shuffler(std::optional<uint64_t> seed)
      : on_(seed.has_value()), state_(seed.value_or(0)) {}

  // The positions 0..n-1 in record order, or shuffled.
  std::vector<std::size_t> order(std::size_t n) {
    std::vector<std::size_t> out(n);
    std::iota(out.begin(), out.end(), std::size_t{0});
    if (!on_) return out;
    // A Fisher-Yates shuffle from the back: for n = 3 it swaps slot 2 with one of slots 0 to 2,
    // then slot 1 with one of slots 0 to 1. Each call goes on from where the last one left the
    // sequence, so a phase's permutation depends on the phases before it and their sizes.
    for (std::size_t i = n; i > 1; --i) std::swap(out[i - 1], out[next() % i]);
    return out;
  }

 private:
  uint64_t next() {
    // The state moves by a fixed odd step and wraps modulo 2^64, which is well defined for
    // unsigned integers; the lines below only mix a copy of it.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  bool on_;
  uint64_t state_;
};

// The artists keep their order, and all four keys are written even where a value is empty.
base::JsonValue mainArtistsJson(const std::vector<musicmeta::MusicMainArtist>& artists) {
  base::JsonArray out;
  for (const auto& a : artists) {
    out.push_back(base::JsonObject{{"mbid", a.mbid},
                                   {"name", a.name},
                                   {"creditedName", a.creditedName},
                                   {"joinPhrase", a.joinPhrase}});
  }
  return out;
}

// A key present on both sides takes the value from extra: a derived title "A" merged with
// {"title": "B"} ends as "B".
void mergeAttrs(base::JsonObject& into, const base::JsonObject& extra) {
  for (const auto& [key, value] : extra) into[key] = value;
}

// Without a canonical name the id is put into it, so that two albums with the same title still get
// different names: title "Blue" with id "album-000001" gives "Blue [album-000001]".
core::Entity albumEntity(const MusicCatalogAlbum& a) {
  core::Entity e{
      .id = a.id,
      .type = "music.album",
      .canonicalName = a.canonicalName.empty() ? a.title + " [" + a.id + "]" : a.canonicalName,
      .sortName = a.title,
      .modeId = "music"};
  // Empty fields are left out rather than stored as empty strings, so a reader sees the key as
  // absent.
  if (!a.title.empty()) e.attrs["title"] = a.title;
  if (!a.artist.empty()) e.attrs["artist"] = a.artist;
  if (!a.mainArtists.empty()) e.attrs["mainArtists"] = mainArtistsJson(a.mainArtists);
  // Merged last, so that a record's own attrs can override the derived ones or add keys the record
  // has no field for.
  mergeAttrs(e.attrs, a.attrs);
  return e;
}

// The fallback name is built from the id alone, so tracks that share a title, or have none, stay
// distinct. The title still goes into the sort name.
core::Entity trackEntity(const MusicCatalogTrack& t) {
  core::Entity e{.id = t.id,
                 .type = "music.track",
                 .canonicalName = t.canonicalName.empty() ? "track:" + t.id : t.canonicalName,
                 .sortName = t.title,
                 .modeId = "music"};
  if (!t.title.empty()) e.attrs["title"] = t.title;
  if (!t.albumId.empty()) e.attrs["albumId"] = t.albumId;
  if (!t.album.empty()) e.attrs["album"] = t.album;
  if (!t.artist.empty()) e.attrs["artist"] = t.artist;
  // Zero stands for "not given" in disc and trackNo and stores no key; a literal 0 can still be
  // stored through attrs.
  if (t.disc != 0) e.attrs["disc"] = t.disc;
  if (t.trackNo != 0) e.attrs["trackNo"] = t.trackNo;
  mergeAttrs(e.attrs, t.attrs);
  return e;
}

// A given extension is returned as it is, without lowering its case. Otherwise it is what follows
// the last dot of the last path component: "/music/Song.FLAC" gives "flac", while
// "/music/a.b/song" gives "" because its last dot comes before the last slash.
std::string extensionOf(const MusicCatalogFile& f) {
  if (!f.extension.empty()) return f.extension;
  const std::size_t dot = f.path.rfind('.');
  const std::size_t slash = f.path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return base::AsciiLower(f.path.substr(dot + 1));
}

// The evidence batch a tag import of the file stores: its normalised and
// MusicBrainz tags and the identity claims, with ids of its own.
EvidenceBatch fileEvidence(const MusicCatalogFile& f, const std::string& albumId) {
  // The ids of the batch's rows are built from the file's id, which build() requires to be unique,
  // so rows of different files stay apart and a second build makes the same ids.
  EvidenceBatch batch;
  batch.provenance = ProvenanceRecord{.id = "provenance-" + f.id,
                                      .source = "local.import",
                                      .sourceKind = "local_tag",
                                      .fileId = f.id,
                                      .analyzer = "scan",
                                      .createdAt = base::Time::FromUnix(kClaimUnixTime)};
  // One counter runs through both containers, and absent values use up no number. A file
  // "file-000001" with an album, a disc and one MusicBrainz tag gets "tag-file-000001-1", "-2" and
  // "-3".
  std::size_t tagNo = 0;
  auto tag = [&](std::string_view container, std::string_view key) {
    return core::MediaTag{.id = "tag-" + f.id + "-" + std::to_string(++tagNo),
                          .subjectType = "file",
                          .subjectId = f.id,
                          .container = std::string(container),
                          .key = std::string(key),
                          .sourceFileId = f.id};
  };
  MediaTagReplacement normalized{.subjectType = "file",
                                 .subjectId = f.id,
                                 .sourceFileId = f.id,
                                 .container = "tag.normalized"};
  // The table points at the optionals of f instead of copying them. Presence decides, not content:
  // a tag that is set to an empty string is still stored.
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"album", &f.tags.album},
      {"title", &f.tags.title},
      {"artist", &f.tags.artist},
      {"album_artist", &f.tags.albumArtist}};
  for (const auto& [key, value] : texts) {
    if (!value->has_value()) continue;
    core::MediaTag t = tag("tag.normalized", key);
    // The first star follows the pointer, the second unwraps the optional; the check above makes
    // the second one valid.
    t.valueText = **value;
    normalized.tags.push_back(std::move(t));
  }
  const std::pair<std::string_view, const std::optional<double>*> numbers[] = {
      {"disc", &f.tags.disc}, {"track", &f.tags.track}};
  for (const auto& [key, value] : numbers) {
    if (!value->has_value()) continue;
    core::MediaTag t = tag("tag.normalized", key);
    // Disc and track numbers go into valueNum, whereas the four texts above use valueText.
    t.valueNum = **value;
    normalized.tags.push_back(std::move(t));
  }
  // A container without tags adds no replacement to the batch.
  if (!normalized.tags.empty()) batch.mediaTags.push_back(std::move(normalized));
  if (!f.musicBrainzTags.empty()) {
    MediaTagReplacement mb{.subjectType = "file",
                           .subjectId = f.id,
                           .sourceFileId = f.id,
                           .container = "tag.musicbrainz"};
    for (const auto& [key, value] : f.musicBrainzTags) {
      core::MediaTag t = tag("tag.musicbrainz", key);
      t.valueText = value;
      mb.tags.push_back(std::move(t));
    }
    batch.mediaTags.push_back(std::move(mb));
  }
  // The counter is shared by the five calls below, so their order fixes the ids: two recordings
  // and one release give claims 1 and 2 on the track and claim 3 on the album. An empty list adds
  // nothing.
  std::size_t claimNo = 0;
  auto claims = [&](const std::string& entityId, std::string_view provider,
                    const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      batch.identityClaims.push_back(
          core::IdentityClaim{.id = "claim-" + f.id + "-" + std::to_string(++claimNo),
                              .provider = std::string(provider),
                              .externalId = id,
                              .entityId = entityId,
                              .source = "embedded_tag",
                              .confidence = 0.95,
                              .createdAt = base::Time::FromUnix(kClaimUnixTime)});
    }
  };
  claims(f.trackId, "musicbrainz.recording", f.claims.recordings);
  claims(f.trackId, "musicbrainz.release_track", f.claims.releaseTracks);
  claims(f.trackId, "acoustid", f.claims.acoustIds);
  // albumId is "" only when the file has neither release nor release group claims, as claimAlbum()
  // sees to; both calls then add nothing.
  claims(albumId, "musicbrainz.release", f.claims.releases);
  claims(albumId, "musicbrainz.release_group", f.claims.releaseGroups);
  return batch;
}

// The writes of one build inside the scan writer's open task.
class Writer {
 public:
  // The writer keeps references, so the context, scan writer, shuffler and library id must outlive
  // it. The shuffler is shared by the phases, each of which advances it.
  Writer(const base::Context& ctx, ScanWriter& w, Shuffler& order, const std::string& libraryId)
      : ctx_(ctx), w_(w), order_(order), libraryId_(libraryId) {}

  // The music library with one folder, unless the store has it already.
  Error library() {
    return w_.RunInTask(ctx_, "", [&](sql::Tx& tx) -> Error {
      // Built from the fixed time and bound once as ?2, so created_at and updated_at are equal and
      // do not vary between builds.
      const std::string stamp = base::FormatSecondsTime(base::Time::FromUnix(kClaimUnixTime));
      auto lib =
          tx.Exec(ctx_,
                  "INSERT INTO libraries(id,name,mode_id,library_type,visibility,"
                  "created_at,updated_at) VALUES(?1,'Music','music','music','visible',?2,?2) "
                  "ON CONFLICT(id) DO NOTHING",
                  {libraryId_, stamp});
      if (!lib) return lib.error();
      // No affected row means that the conflict clause found the library already there. It is then
      // left as it is, and no folder is added to it.
      if (lib->rowsAffected == 0) return Error();
      auto folder = tx.Exec(
          ctx_,
          "INSERT INTO library_folders(id,library_id,uri,kind,availability) "
          "VALUES(?,?,'file:///music',?,?)",
          {"folder-" + libraryId_, libraryId_, core::kFolderKindLocal, core::kAvailabilityUnknown});
      return folder ? Error() : folder.error();
    });
  }

  Error entities(const std::vector<MusicCatalogAlbum>& albums,
                 const std::vector<MusicCatalogTrack>& tracks) {
    // Albums and tracks go into one list, so a shuffled order mixes them and a track may be
    // written before its album. That works because a track names its album just in its attrs here;
    // the edges follow in a later phase.
    std::vector<core::Entity> all;
    for (const auto& a : albums) all.push_back(albumEntity(a));
    for (const auto& t : tracks) all.push_back(trackEntity(t));
    for (std::size_t i : order_.order(all.size())) {
      auto got = w_.UpsertEntity(all[i]);
      if (!got) return got.error();
      // The upsert may settle on an entity that is already stored and return that one's id. Links,
      // edges, claims and artwork use the planned ids, so a mismatch has to stop the build here.
      if (*got != all[i].id) {
        return base::errorf("music catalog builder: {} '{}' was matched to {} instead of {}",
                            all[i].type, all[i].canonicalName, *got, all[i].id);
      }
    }
    return Error();
  }

  // The store draws a file's id; the row is given the planned one before
  // anything refers to it (no write path takes a file id).
  Error files(const std::vector<MusicCatalogFile>& files) {
    // Pairs of the id the store returned and the planned id, in the order of the writes.
    std::vector<std::pair<std::string, std::string>> renames;
    for (std::size_t i : order_.order(files.size())) {
      const MusicCatalogFile& f = files[i];
      auto got = w_.UpsertFile(core::File{.libraryId = libraryId_,
                                          .uri = "file://" + f.path,
                                          .path = f.path,
                                          .size = f.size,
                                          .modifiedAt = base::Time::FromUnix(kClaimUnixTime),
                                          .contentHash = f.contentHash,
                                          .extension = extensionOf(f),
                                          .detectedType = "audio",
                                          .scanStatus = f.scanStatus});
      if (!got) return got.error();
      renames.emplace_back(*got, f.id);
    }
    return w_.RunInTask(ctx_, "", [&](sql::Tx& tx) -> Error {
      for (const auto& [from, to] : renames) {
        auto res = tx.Exec(ctx_, "UPDATE files SET id=?2 WHERE id=?1", {from, to});
        if (!res) return res.error();
        // Exactly one row must change. If the store had returned the same id for two files, the
        // first rename would move the row away and the second would find none, which ends the
        // build with an error.
        if (res->rowsAffected != 1) {
          return base::errorf("music catalog builder: file {} was not renamed to {}", from, to);
        }
      }
      return Error();
    });
  }

  // Uses the planned file ids, so it must run after files() has renamed the rows and after
  // entities() has stored the tracks. A file without a track stays unlinked.
  Error links(const std::vector<MusicCatalogFile>& files) {
    for (std::size_t i : order_.order(files.size())) {
      const MusicCatalogFile& f = files[i];
      if (f.trackId.empty()) continue;
      if (Error err = w_.LinkFileEntity(f.id, f.trackId, f.role)) return err;
    }
    return Error();
  }

  // The ids of both ends are passed on as the records give them, with no check against the added
  // albums and tracks, so entities() has to come first.
  Error edges(const std::vector<MusicCatalogHasTrack>& edges) {
    for (std::size_t i : order_.order(edges.size())) {
      auto r = w_.UpsertRelationship(core::Relationship{.fromEntityId = edges[i].albumId,
                                                        .toEntityId = edges[i].trackId,
                                                        .relType = "music.has_track",
                                                        .role = edges[i].role,
                                                        .source = "scan"});
      if (!r) return r.error();
    }
    return Error();
  }

  // A file without an album source is skipped, so nothing is set for it. The same field serves
  // claimAlbum() as its second choice of album.
  Error albumSources(const std::vector<MusicCatalogFile>& files) {
    for (std::size_t i : order_.order(files.size())) {
      if (files[i].albumSource.empty()) continue;
      if (Error err = w_.SetMusicFileAlbumSource(files[i].id, files[i].albumSource)) return err;
    }
    return Error();
  }

  Error evidence(const std::vector<MusicCatalogFile>& files,
                 const std::vector<MusicCatalogTrack>& tracks) {
    // Keys and values are views into the strings of tracks, which must not change while the map is
    // in use. Track ids are unique by now, so emplace drops no entry.
    std::map<std::string_view, std::string_view> albumOfTrack;
    for (const auto& t : tracks) albumOfTrack.emplace(t.id, t.albumId);
    for (std::size_t i : order_.order(files.size())) {
      const MusicCatalogFile& f = files[i];
      if (!present(f)) continue;
      // The album is settled before the transaction callback, so a file whose claims name no album
      // fails before its evidence is written.
      auto album = claimAlbum(f, albumOfTrack);
      if (!album) return album.error();
      Error err = w_.RunInTask(ctx_, f.id, [&](sql::Tx& tx) -> Error {
        auto stored = persistEvidenceBatchTx(ctx_, tx, fileEvidence(f, *album));
        if (!stored) return stored.error();
        // A duration of zero or less means that the file gets its tags and claims but no stream
        // row.
        if (f.durationMs <= 0) return Error();
        return insertFileStream(ctx_, tx,
                                core::FileStream{.id = "stream-" + f.id,
                                                 .fileId = f.id,
                                                 .streamIndex = 0,
                                                 .streamType = "audio",
                                                 .durationMs = f.durationMs,
                                                 .source = "ffprobe"});
      });
      if (err) return err;
    }
    return Error();
  }

  // Each record becomes a cover of 600 by 600; the size is fixed and not read from any image. The
  // entity it names must have been stored by entities().
  Error artwork(const std::vector<MusicCatalogArtwork>& artwork) {
    for (std::size_t i : order_.order(artwork.size())) {
      if (Error err = w_.AddArtwork(core::Artwork{.entityId = artwork[i].entityId,
                                                  .kind = std::string(core::kArtworkKindCover),
                                                  .uri = artwork[i].address,
                                                  .source = "sidecar",
                                                  .width = 600,
                                                  .height = 600})) {
        return err;
      }
    }
    return Error();
  }

 private:
  // The album of a file's release claims; "" when it has none.
  static base::Result<std::string> claimAlbum(
      const MusicCatalogFile& f, const std::map<std::string_view, std::string_view>& albumOfTrack) {
    // Recording, release track and acoustid claims go to the track, so a file with only those
    // needs no album.
    if (f.claims.releases.empty() && f.claims.releaseGroups.empty()) return std::string();
    // The explicit claim album wins over the album source, which wins over the album of the file's
    // track. With claimAlbumId "album-000002" and a track on "album-000001", the release claims go
    // to "album-000002".
    if (!f.claimAlbumId.empty()) return f.claimAlbumId;
    if (!f.albumSource.empty()) return f.albumSource;
    // A track that is known but has no album counts as no answer and falls through to the error,
    // so that no claim is stored with an empty entity id.
    if (auto it = albumOfTrack.find(f.trackId); it != albumOfTrack.end() && !it->second.empty()) {
      return std::string(it->second);
    }
    return base::errorf("music catalog builder: the release claims of {} name no album", f.path);
  }

  const base::Context& ctx_;
  ScanWriter& w_;
  Shuffler& order_;
  const std::string& libraryId_;
};

}  // namespace mcb_detail
}  // namespace

// Positions count from 1, so the first album without an id tries "album-000001". The returned id
// is a copy that stays valid as more albums are added, and can be used in tracks, edges and
// artwork.
std::string MusicCatalogBuilder::addAlbum(MusicCatalogAlbum album) {
  album.id = mcb_detail::takeId(std::move(album.id), "album", albums_.size() + 1, entityIds_,
                                duplicateId_);
  albums_.push_back(std::move(album));
  return albums_.back().id;
}

// Tracks share the set of taken ids with albums, as both become entities: a track given the id of
// an album is a duplicate. The position counts tracks alone, so numbering starts at 1 however many
// albums there are.
std::string MusicCatalogBuilder::addTrack(MusicCatalogTrack track) {
  track.id = mcb_detail::takeId(std::move(track.id), "track", tracks_.size() + 1, entityIds_,
                                duplicateId_);
  tracks_.push_back(std::move(track));
  return tracks_.back().id;
}

// Files have a set of ids of their own, so a file may carry the same id as an album or track.
std::string MusicCatalogBuilder::addFile(MusicCatalogFile file) {
  file.id =
      mcb_detail::takeId(std::move(file.id), "file", files_.size() + 1, fileIds_, duplicateId_);
  files_.push_back(std::move(file));
  return files_.back().id;
}

// Nothing is checked here, so an edge may be added before the album and track it names; they need
// to exist by the time build() runs.
void MusicCatalogBuilder::addHasTrack(MusicCatalogHasTrack edge) {
  edges_.push_back(std::move(edge));
}

void MusicCatalogBuilder::addArtwork(MusicCatalogArtwork artwork) {
  artwork_.push_back(std::move(artwork));
}

// Any seed turns shuffling on, 0 included, and a later call replaces the earlier seed.
MusicCatalogBuilder& MusicCatalogBuilder::shuffle(uint64_t seed) {
  seed_ = seed;
  return *this;
}

// Takes effect at build(), which uses the id for the library row, its folder and every file.
MusicCatalogBuilder& MusicCatalogBuilder::libraryId(std::string id) {
  libraryId_ = std::move(id);
  return *this;
}

// Both checks come before the store is touched, so a duplicate id or path leaves it unchanged. The
// builder itself is not altered and can build again.
Error MusicCatalogBuilder::build(const base::Context& ctx, Store& store) const {
  if (duplicateId_) return base::errorf("music catalog builder: duplicate id {}", *duplicateId_);
  if (Error err = mcb_detail::duplicatePaths(files_)) return err;

  auto opened = store.scanWriters().BeginScanWrite(ctx);
  if (!opened) return opened.error();
  ScanWriter& w = **opened;
  // A new shuffler for each build, so the same seed and records repeat the same orders.
  mcb_detail::Shuffler order(seed_);
  mcb_detail::Writer write(ctx, w, order, libraryId_);
  // The first error sticks: each later phase is skipped, as is EndTask(), and control falls
  // through to the rollback. Moving a phase means checking what it refers to; links, album sources
  // and evidence, for example, need the renamed file rows.
  Error err = w.BeginTask();
  if (!err) err = write.library();
  if (!err) err = write.entities(albums_, tracks_);
  if (!err) err = write.files(files_);
  if (!err) err = write.links(files_);
  if (!err) err = write.edges(edges_);
  if (!err) err = write.albumSources(files_);
  if (!err) err = write.evidence(files_, tracks_);
  if (!err) err = write.artwork(artwork_);
  if (!err) {
    auto ended = w.EndTask();
    if (!ended) err = ended.error();
  }
  // The result of the rollback is dropped so that the caller gets the error that caused it.
  if (err) {
    (void)w.Rollback();
    return err;
  }
  // Reached once every phase and the end of the task have succeeded; a failure to commit becomes
  // the result of the build.
  return w.Commit(ctx);
}

}  // namespace orvane::graph
