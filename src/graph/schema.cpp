// The catalogue schema script. The catalogue is a stored file format: a file
// written by one build must open under the next, so names, types, defaults,
// keys and indexes here never change once released. A column that older
// catalogues lack has its place in its table here and is appended to such a
// catalogue by a migration step. This script runs first on an old file, so
// an index here names only columns every layout has, or carries a name old
// catalogues already hold (the field-candidate election index, which a step
// rebuilds at every open); other indexes over added columns are the steps'.
#include "graph/schema.h"

#include <array>
#include <string>

#include <fmt/format.h>

namespace orvane::graph {
namespace {
// The core tables in creation order, each followed at once by its indexes,
// and the core triggers after them, in four runs; after each run come the
// facets' parts of its place (schema.h), in the order of their list.
// References may point forward (relationship_claims names provenance,
// play_events names profiles); SQLite resolves them when rows are written.
//
// Up to the relationships; then SchemaPlace::kAfterRelationships.
constexpr char kCoreToRelationships[] =
    // Instance bookkeeping.
    R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS secrets (
  ref TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS scheduled_task_receipts (
  task_name TEXT PRIMARY KEY,
  started_at TEXT NOT NULL,
  completed_at TEXT NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  outcome TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT ''
);
)sql"
    // Libraries and their folders.
    R"sql(
CREATE TABLE IF NOT EXISTS libraries (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  mode_id TEXT NOT NULL,
  library_type TEXT NOT NULL,
  visibility TEXT NOT NULL DEFAULT 'visible',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS library_folders (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  uri TEXT NOT NULL,
  kind TEXT NOT NULL,
  availability TEXT NOT NULL DEFAULT 'unknown',
  last_seen TEXT
);
CREATE INDEX IF NOT EXISTS idx_folders_lib ON library_folders(library_id);
)sql"
    // Household: users, identity bindings, library grants, invitations and
    // the access audit.
    R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  account_id TEXT,
  display_name TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'member' CHECK(role IN ('owner','member')),
  disabled INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_users_account ON users(account_id)
  WHERE account_id IS NOT NULL AND TRIM(account_id) != '';

CREATE TABLE IF NOT EXISTS identity_bindings (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider TEXT NOT NULL CHECK(provider IN ('email','apple','google','steam','plex')),
  external_id TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  UNIQUE(provider, external_id)
);
CREATE INDEX IF NOT EXISTS idx_identity_bindings_user ON identity_bindings(user_id, provider);

CREATE TABLE IF NOT EXISTS library_grants (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  library_id TEXT NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  can_view INTEGER NOT NULL DEFAULT 1,
  can_play INTEGER NOT NULL DEFAULT 1,
  can_download INTEGER NOT NULL DEFAULT 0,
  allow_transcode INTEGER NOT NULL DEFAULT 1,
  max_quality TEXT,
  rating_ceiling TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(user_id, library_id)
);
CREATE INDEX IF NOT EXISTS idx_library_grants_library ON library_grants(library_id, user_id);

CREATE TABLE IF NOT EXISTS invitations (
  id TEXT PRIMARY KEY,
  inviter_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  hint_email TEXT,
  hint_steamid TEXT,
  hint_plex TEXT,
  grants_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','claimed','revoked','expired')),
  claimed_by TEXT REFERENCES users(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_invitations_status ON invitations(status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_invitations_email ON invitations(hint_email, status);
CREATE INDEX IF NOT EXISTS idx_invitations_steam ON invitations(hint_steamid, status);

CREATE TABLE IF NOT EXISTS access_audit (
  id TEXT PRIMARY KEY,
  user_id TEXT,
  session_id TEXT,
  action TEXT NOT NULL,
  entity_id TEXT,
  library_id TEXT,
  decision TEXT,
  remote_addr TEXT,
  details_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_access_audit_created ON access_audit(created_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_access_audit_user ON access_audit(user_id, created_at DESC);
)sql"
    // Scan state and files.
    R"sql(
CREATE TABLE IF NOT EXISTS library_scan_state (
  library_id TEXT PRIMARY KEY REFERENCES libraries(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  requested_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  last_error TEXT,
  failed_paths_json TEXT NOT NULL DEFAULT '[]',
  retry_count INTEGER NOT NULL DEFAULT 0,
  next_retry_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_library_scan_state_status ON library_scan_state(status);

CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  uri TEXT NOT NULL UNIQUE,
  path TEXT NOT NULL,
  size INTEGER,
  modified_at TEXT,
  content_hash TEXT,
  extension TEXT,
  detected_type TEXT,
  scan_status TEXT NOT NULL DEFAULT 'pending'
);
CREATE INDEX IF NOT EXISTS idx_files_lib ON files(library_id);
CREATE INDEX IF NOT EXISTS idx_files_status ON files(scan_status);
CREATE INDEX IF NOT EXISTS idx_files_lib_path ON files(library_id, path);
CREATE INDEX IF NOT EXISTS idx_files_lib_status_path ON files(library_id, scan_status, path);
CREATE INDEX IF NOT EXISTS idx_files_lib_status_id ON files(library_id, scan_status, id);
-- A migration preview finds files by path with ASCII letters folded (a
-- drive path, a source folder mapped without letter case).
CREATE INDEX IF NOT EXISTS idx_files_path_nocase ON files(path COLLATE NOCASE);

CREATE TABLE IF NOT EXISTS music_file_fingerprints (
  file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  algorithm TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified_at TEXT,
  fingerprint TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_music_file_fingerprints_lookup
  ON music_file_fingerprints(algorithm, fingerprint, size);
)sql"
    // Entities. Name uniqueness per type is a partial index that exempts
    // albums, whose identity is their source identity, not their name. The
    // json_extract expression indexes serve browsing by attribute; a query
    // uses one only when it writes the same expression with the type first.
    R"sql(
CREATE TABLE IF NOT EXISTS entities (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  canonical_name TEXT NOT NULL,
  sort_name TEXT,
  description TEXT,
  mode_id TEXT,
  attrs TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  lookup_key TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_entities_type_name_unique ON entities(type, canonical_name)
  WHERE type <> 'music.album';
CREATE INDEX IF NOT EXISTS idx_entities_type ON entities(type);
CREATE INDEX IF NOT EXISTS idx_entities_mode ON entities(mode_id);
CREATE INDEX IF NOT EXISTS idx_entities_sort ON entities(type, sort_name);
CREATE INDEX IF NOT EXISTS idx_entities_type_mode_sort ON entities(type, mode_id, sort_name, id);
CREATE INDEX IF NOT EXISTS idx_entities_mode_type_sort ON entities(mode_id, type, sort_name, id);
CREATE INDEX IF NOT EXISTS idx_entities_canonical_nocase
  ON entities(type, canonical_name COLLATE NOCASE, id);
CREATE INDEX IF NOT EXISTS idx_entities_sort_nocase ON entities(type, sort_name COLLATE NOCASE, id);
CREATE INDEX IF NOT EXISTS idx_entities_attr_year
  ON entities(type, json_extract(attrs,'$.year'), sort_name, id);
CREATE INDEX IF NOT EXISTS idx_entities_attr_decade
  ON entities(type, json_extract(attrs,'$.decade'), sort_name, id);
CREATE INDEX IF NOT EXISTS idx_entities_attr_genre
  ON entities(type, json_extract(attrs,'$.genre'), sort_name, id);
CREATE INDEX IF NOT EXISTS idx_entities_attr_label
  ON entities(type, json_extract(attrs,'$.label'), sort_name, id);
CREATE INDEX IF NOT EXISTS idx_entities_attr_network
  ON entities(type, json_extract(attrs,'$.network'), sort_name, id);
CREATE INDEX IF NOT EXISTS idx_entities_attr_album_id
  ON entities(type, json_extract(attrs,'$.albumId'), sort_name, id);
CREATE INDEX IF NOT EXISTS idx_entities_attr_alias
  ON entities(type, json_extract(attrs,'$.alias'), sort_name, id);
-- The tracks of an artist as their attributes name it (a profile's
-- listening of the artists it is asked for).
CREATE INDEX IF NOT EXISTS idx_entities_track_artist_id
  ON entities(json_extract(attrs,'$.artistId')) WHERE type='music.track';
CREATE INDEX IF NOT EXISTS idx_entities_updated_id ON entities(updated_at, id);
-- The order keys of an entity's neighbours in its detail: an entity with
-- many neighbours sorts their keys from this index alone, without reading
-- each neighbour's row.
CREATE INDEX IF NOT EXISTS idx_entities_id_order_keys ON entities(id, sort_name, canonical_name);
-- The metadata refresh candidates' measures of an entity's own row (a
-- short description; an album without a positive rating), so that the
-- candidate query reads the candidate types' entities from this index alone
-- (refresh_candidates.cpp spells the same terms).
CREATE INDEX IF NOT EXISTS idx_entities_refresh_measures ON entities(type,
  length(trim(COALESCE(description, ''))) <= 50,
  (type = 'music.album' AND CAST(COALESCE(CASE WHEN json_valid(attrs)
    THEN json_extract(attrs, '$.rating') END, 0) AS REAL) <= 0), id, mode_id)
  WHERE type IN ('music.artist', 'music.album', 'movies.movie', 'tv.show', 'tv.season',
    'games.game', 'comics.series', 'comics.issue', 'audiobooks.book', 'podcasts.podcast');

CREATE TABLE IF NOT EXISTS entity_canonical_map (
  entity_id TEXT PRIMARY KEY REFERENCES entities(id) ON DELETE CASCADE,
  canonical_entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  rule TEXT NOT NULL DEFAULT '',
  confidence REAL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_entity_canonical_target
  ON entity_canonical_map(canonical_entity_id, entity_id);
CREATE INDEX IF NOT EXISTS idx_entity_canonical_kind
  ON entity_canonical_map(kind, canonical_entity_id, entity_id);

CREATE TABLE IF NOT EXISTS music_file_album_sources (
  file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  album_entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_music_file_album_source_album
  ON music_file_album_sources(album_entity_id, file_id);
)sql"
    // Relationships, their claims and the file links. An edge row is the
    // elected read model of its claims.
    R"sql(
CREATE TABLE IF NOT EXISTS relationships (
  id TEXT PRIMARY KEY,
  from_entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  to_entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  rel_type TEXT NOT NULL,
  role TEXT,
  source TEXT,
  confidence REAL,
  created_at TEXT NOT NULL,
  UNIQUE(from_entity_id, to_entity_id, rel_type, role)
);
CREATE INDEX IF NOT EXISTS idx_rel_from ON relationships(from_entity_id, rel_type);
CREATE INDEX IF NOT EXISTS idx_rel_to ON relationships(to_entity_id, rel_type);
CREATE INDEX IF NOT EXISTS idx_rel_from_type_to ON relationships(from_entity_id, rel_type, to_entity_id);
CREATE INDEX IF NOT EXISTS idx_rel_to_type_from ON relationships(to_entity_id, rel_type, from_entity_id);
CREATE INDEX IF NOT EXISTS idx_rel_type_from_to ON relationships(rel_type, from_entity_id, to_entity_id);
CREATE INDEX IF NOT EXISTS idx_rel_type_to_from ON relationships(rel_type, to_entity_id, from_entity_id);

)sql";

// Up to the match reviews; then SchemaPlace::kAfterMatchReviews.
constexpr char kCoreToMatchReviews[] =
    R"sql(
CREATE TABLE IF NOT EXISTS relationship_claims (
  id TEXT PRIMARY KEY,
  relationship_id TEXT NOT NULL REFERENCES relationships(id) ON DELETE CASCADE,
  from_entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  to_entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  rel_type TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL,
  confidence REAL,
  priority INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'accepted',
  evidence_code TEXT NOT NULL DEFAULT '',
  provenance_id TEXT REFERENCES provenance(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(from_entity_id, to_entity_id, rel_type, role, source, evidence_code)
);
CREATE INDEX IF NOT EXISTS idx_relationship_claims_edge
  ON relationship_claims(relationship_id, priority DESC, confidence DESC, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_relationship_claims_source
  ON relationship_claims(source, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_relationship_claims_to_entity
  ON relationship_claims(to_entity_id, relationship_id);

CREATE TABLE IF NOT EXISTS file_entities (
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  role TEXT,
  PRIMARY KEY(file_id, entity_id, role)
);
CREATE INDEX IF NOT EXISTS idx_fe_entity ON file_entities(entity_id);
CREATE INDEX IF NOT EXISTS idx_fe_entity_file ON file_entities(entity_id, file_id);
CREATE INDEX IF NOT EXISTS idx_fe_file_role_entity ON file_entities(file_id, role, entity_id);
)sql"
    // Outside identifiers and artwork.
    R"sql(
CREATE TABLE IF NOT EXISTS external_ids (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  external_id TEXT NOT NULL,
  url TEXT,
  UNIQUE(entity_id, provider)
);
CREATE INDEX IF NOT EXISTS idx_external_provider_id_entity
  ON external_ids(provider, external_id, entity_id);
CREATE INDEX IF NOT EXISTS idx_external_entity_provider_id
  ON external_ids(entity_id, provider, external_id);
-- The holders of one value under any spelling of a provider kind (the film
-- title guard compares kinds in lower case).
CREATE INDEX IF NOT EXISTS idx_external_ids_value ON external_ids(external_id);

CREATE TABLE IF NOT EXISTS artwork (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  uri TEXT NOT NULL,
  source TEXT,
  source_uri TEXT,
  identity_hash TEXT,
  perceptual_hash TEXT,
  width INTEGER,
  height INTEGER,
  has_transparency INTEGER,
  materialized INTEGER NOT NULL DEFAULT 0,
  caption TEXT,
  date TEXT,
  author TEXT,
  license TEXT,
  source_label TEXT,
  UNIQUE(entity_id, kind, uri)
);
CREATE INDEX IF NOT EXISTS idx_art_entity ON artwork(entity_id);
CREATE INDEX IF NOT EXISTS idx_art_entity_kind ON artwork(entity_id, kind);
CREATE INDEX IF NOT EXISTS idx_art_kind_entity ON artwork(kind, entity_id);

CREATE TABLE IF NOT EXISTS artwork_selections (
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  slot TEXT NOT NULL,
  artwork_id TEXT NOT NULL REFERENCES artwork(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(entity_id, slot)
);
CREATE INDEX IF NOT EXISTS idx_artwork_selections_artwork ON artwork_selections(artwork_id);

CREATE TABLE IF NOT EXISTS artwork_materialize_queue (
  id TEXT PRIMARY KEY,
  artwork_id TEXT NOT NULL UNIQUE REFERENCES artwork(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  locked_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_artwork_materialize_queue_claim
  ON artwork_materialize_queue(status, updated_at, created_at, artwork_id);
)sql"
    // Provenance and evidence: stored payloads, provenance records,
    // observations and media tags. Queries that use the partial tag indexes
    // repeat their WHERE terms literally.
    R"sql(
CREATE TABLE IF NOT EXISTS raw_payloads (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  request_key TEXT NOT NULL,
  url_redacted TEXT,
  method TEXT,
  status INTEGER,
  fetched_at TEXT NOT NULL,
  expires_at TEXT,
  etag TEXT,
  last_modified TEXT,
  content_type TEXT,
  content_encoding TEXT,
  sha256 TEXT,
  bytes INTEGER,
  body_blob_ref TEXT,
  body_zstd BLOB,
  parser_version TEXT,
  error TEXT,
  robots_status TEXT,
  UNIQUE(source, request_key)
);
CREATE INDEX IF NOT EXISTS idx_raw_payloads_source ON raw_payloads(source, fetched_at DESC);
CREATE INDEX IF NOT EXISTS idx_raw_payloads_sha ON raw_payloads(sha256);

CREATE TABLE IF NOT EXISTS provenance (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  payload_id TEXT REFERENCES raw_payloads(id) ON DELETE SET NULL,
  file_id TEXT REFERENCES files(id) ON DELETE SET NULL,
  url TEXT,
  external_id TEXT,
  analyzer TEXT,
  analyzer_version TEXT,
  created_at TEXT NOT NULL,
  confidence REAL,
  license_note TEXT
);
CREATE INDEX IF NOT EXISTS idx_provenance_source ON provenance(source, source_kind, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_provenance_file ON provenance(file_id);

CREATE TABLE IF NOT EXISTS observations (
  id TEXT PRIMARY KEY,
  subject_type TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  namespace TEXT NOT NULL,
  key TEXT NOT NULL,
  value_type TEXT,
  num_value REAL,
  text_value TEXT,
  json_value TEXT,
  unit TEXT,
  confidence REAL,
  weight REAL,
  source TEXT NOT NULL DEFAULT '',
  provenance_id TEXT REFERENCES provenance(id) ON DELETE SET NULL,
  analyzer_version TEXT NOT NULL DEFAULT '',
  valid_from TEXT,
  valid_until TEXT,
  created_at TEXT NOT NULL,
  UNIQUE(subject_type, subject_id, namespace, key, source, analyzer_version)
);
-- Every read of observations names its subject but a profile's thumbs: the
-- uniqueness index serves those that name its type, this one those that
-- name the id alone (moving a subject's rows). Every row pays for each
-- index, so there are no more.
CREATE INDEX IF NOT EXISTS idx_obs_subject_id ON observations(subject_id);
-- A profile's thumbs (source "profile:<id>"), which name no subject: the
-- taste vectors' currency check reads their latest time before a ranking.
-- Partial, so only thumb rows pay for it.
CREATE INDEX IF NOT EXISTS idx_obs_profile_thumbs ON observations(source, created_at, subject_id)
  WHERE subject_type='entity' AND namespace='agent.feedback' AND key='thumb';
-- The head of a track's acoustic fingerprint: the tracks sharing one are
-- found by it inside an enrichment's write. Partial, so only fingerprint
-- rows pay for it.
CREATE INDEX IF NOT EXISTS idx_obs_chromaprint_head
  ON observations(substr(ltrim(text_value, char(32,9,10,11,12,13)), 1, 32))
  WHERE subject_type='entity' AND namespace='local.audio' AND key='chromaprint';

CREATE TABLE IF NOT EXISTS media_tags (
  id TEXT PRIMARY KEY,
  subject_type TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  container TEXT NOT NULL,
  key TEXT NOT NULL,
  description TEXT,
  lang TEXT,
  value_text TEXT,
  value_num REAL,
  value_json TEXT,
  value_blob_ref TEXT,
  source_file_id TEXT REFERENCES files(id) ON DELETE CASCADE,
  provenance_id TEXT REFERENCES provenance(id) ON DELETE SET NULL
);
-- Two indexes serve every read of the tags: a subject's sets (replacing a
-- set, moving or deleting a subject's tags) and a source file's containers
-- and keys (a file's stored tags, its normalised names, the cascade of a
-- deleted file). Rows of equal key sit in rowid order, the insertion order
-- readers of a set rely on. Every row pays for each index, so there are no
-- more.
CREATE INDEX IF NOT EXISTS idx_media_tags_subject_set
  ON media_tags(subject_id, subject_type, container);
CREATE INDEX IF NOT EXISTS idx_media_tags_file_container_key
  ON media_tags(source_file_id, container, key);
)sql"
    // Probed file facts: container facts, streams, chapters, lyrics.
    R"sql(
CREATE TABLE IF NOT EXISTS file_media_info (
  file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  duration_ms INTEGER,
  container TEXT,
  bitrate INTEGER,
  source TEXT NOT NULL DEFAULT '',
  provenance_id TEXT REFERENCES provenance(id) ON DELETE SET NULL,
  probed_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS file_streams (
  id TEXT PRIMARY KEY,
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  stream_index INTEGER NOT NULL,
  stream_type TEXT NOT NULL,
  codec TEXT,
  profile TEXT,
  level TEXT,
  language TEXT,
  title TEXT,
  disposition TEXT,
  duration_ms INTEGER,
  bitrate INTEGER,
  sample_rate INTEGER,
  bit_depth INTEGER,
  channels INTEGER,
  channel_layout TEXT,
  width INTEGER,
  height INTEGER,
  frame_rate TEXT,
  pixel_format TEXT,
  color_metadata TEXT,
  raw_json TEXT,
  source TEXT NOT NULL DEFAULT '',
  provenance_id TEXT REFERENCES provenance(id) ON DELETE SET NULL,
  UNIQUE(file_id, stream_index, source)
);
CREATE INDEX IF NOT EXISTS idx_file_streams_file ON file_streams(file_id, stream_type);
CREATE INDEX IF NOT EXISTS idx_file_streams_effective_audio
  ON file_streams(file_id, (source='ffprobe') DESC, stream_index, duration_ms)
  WHERE stream_type='audio' AND duration_ms>0;
CREATE INDEX IF NOT EXISTS idx_file_streams_codec ON file_streams(stream_type, codec);
CREATE INDEX IF NOT EXISTS idx_file_streams_video_size ON file_streams(width, height);

CREATE TABLE IF NOT EXISTS file_chapters (
  id TEXT PRIMARY KEY,
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  chapter_index INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER,
  title TEXT,
  lang TEXT,
  source TEXT NOT NULL DEFAULT '',
  attrs TEXT,
  provenance_id TEXT REFERENCES provenance(id) ON DELETE SET NULL,
  UNIQUE(file_id, chapter_index, source)
);
CREATE INDEX IF NOT EXISTS idx_file_chapters_file ON file_chapters(file_id, start_ms);

CREATE TABLE IF NOT EXISTS lyrics (
  id TEXT PRIMARY KEY,
  entity_id TEXT REFERENCES entities(id) ON DELETE CASCADE,
  file_id TEXT REFERENCES files(id) ON DELETE CASCADE,
  recording_mbid TEXT,
  provider TEXT NOT NULL DEFAULT '',
  lang TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0,
  offset_ms INTEGER,
  plain_text TEXT,
  lrc_text TEXT,
  lines_json TEXT,
  hash TEXT,
  provenance_id TEXT REFERENCES provenance(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_lyrics_entity ON lyrics(entity_id, provider);
CREATE INDEX IF NOT EXISTS idx_lyrics_file ON lyrics(file_id);
CREATE INDEX IF NOT EXISTS idx_lyrics_mbid ON lyrics(recording_mbid);
)sql"
    // Vectors and waveforms. The indexes naming feature_vectors.space are
    // created by the migration steps, after the column exists.
    R"sql(
CREATE TABLE IF NOT EXISTS feature_vectors (
  id TEXT PRIMARY KEY,
  subject_type TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  space TEXT NOT NULL DEFAULT 'semantic',
  model TEXT NOT NULL,
  model_version TEXT NOT NULL DEFAULT '',
  dim INTEGER NOT NULL,
  vector_blob BLOB,
  norm REAL,
  quantized_blob BLOB,
  created_at TEXT NOT NULL,
  provenance_id TEXT REFERENCES provenance(id) ON DELETE SET NULL,
  UNIQUE(subject_type, subject_id, space, model, model_version)
);
CREATE INDEX IF NOT EXISTS idx_feature_vectors_subject ON feature_vectors(subject_type, subject_id);
CREATE INDEX IF NOT EXISTS idx_feature_vectors_subject_id ON feature_vectors(subject_id);
CREATE INDEX IF NOT EXISTS idx_feature_vectors_model ON feature_vectors(model, model_version);
CREATE INDEX IF NOT EXISTS idx_feature_vectors_search
  ON feature_vectors(subject_type, model, model_version, subject_id);

CREATE TABLE IF NOT EXISTS taste_vectors (
  profile_id TEXT NOT NULL,
  space TEXT NOT NULL,
  model TEXT NOT NULL,
  model_version TEXT NOT NULL DEFAULT '',
  dim INTEGER NOT NULL,
  vector_blob BLOB NOT NULL,
  signal_count INTEGER NOT NULL DEFAULT 0,
  total_weight REAL NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(profile_id, space, model, model_version)
);
CREATE INDEX IF NOT EXISTS idx_taste_vectors_profile_space
  ON taste_vectors(profile_id, space, updated_at DESC);

CREATE TABLE IF NOT EXISTS waveform_peaks (
  id TEXT PRIMARY KEY,
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  entity_id TEXT REFERENCES entities(id) ON DELETE CASCADE,
  resolution INTEGER NOT NULL,
  channels INTEGER NOT NULL,
  sample_count INTEGER,
  duration_ms INTEGER,
  format TEXT NOT NULL,
  blob BLOB,
  analyzer_version TEXT NOT NULL DEFAULT '',
  provenance_id TEXT REFERENCES provenance(id) ON DELETE SET NULL,
  UNIQUE(file_id, entity_id, resolution, analyzer_version)
);
CREATE INDEX IF NOT EXISTS idx_waveform_file ON waveform_peaks(file_id);
CREATE INDEX IF NOT EXISTS idx_waveform_entity ON waveform_peaks(entity_id);
)sql"
    // Edge attributes, identity claims and identity locks.
    R"sql(
CREATE TABLE IF NOT EXISTS relationship_attrs (
  id TEXT PRIMARY KEY,
  relationship_id TEXT NOT NULL REFERENCES relationships(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  value_type TEXT,
  num_value REAL,
  text_value TEXT,
  json_value TEXT,
  source TEXT NOT NULL DEFAULT '',
  provenance_id TEXT REFERENCES provenance(id) ON DELETE SET NULL,
  UNIQUE(relationship_id, key, source)
);
CREATE INDEX IF NOT EXISTS idx_rel_attrs_rel ON relationship_attrs(relationship_id);
CREATE INDEX IF NOT EXISTS idx_rel_attrs_lookup ON relationship_attrs(key, text_value);

CREATE TABLE IF NOT EXISTS identity_claims (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  external_id TEXT NOT NULL,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  canonical_entity_id TEXT REFERENCES entities(id) ON DELETE SET NULL,
  source TEXT NOT NULL DEFAULT '',
  confidence REAL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_identity_claims_key ON identity_claims(provider, external_id);
CREATE INDEX IF NOT EXISTS idx_identity_claims_entity ON identity_claims(entity_id);
CREATE INDEX IF NOT EXISTS idx_identity_claims_canonical
  ON identity_claims(provider, external_id, canonical_entity_id);
CREATE INDEX IF NOT EXISTS idx_identity_claims_canonical_entity
  ON identity_claims(canonical_entity_id);

CREATE TABLE IF NOT EXISTS identity_locks (
  entity_id TEXT PRIMARY KEY REFERENCES entities(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  locked_at TEXT NOT NULL
);
)sql"
    // Presentation: field candidates (the election order of a field is the
    // index below: locked first, then priority, source, newest revision and
    // newest choice; a migration step rebuilds it at every open) and
    // presentation sources.
    R"sql(
CREATE TABLE IF NOT EXISTS entity_field_candidates (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  field TEXT NOT NULL,
  source TEXT NOT NULL,
  source_revision TEXT NOT NULL DEFAULT '',
  value_json TEXT NOT NULL DEFAULT 'null',
  value_hash TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 0,
  locked INTEGER NOT NULL DEFAULT 0,
  selected_at TEXT NOT NULL,
  UNIQUE(entity_id, field, source, source_revision)
);
CREATE INDEX IF NOT EXISTS idx_entity_field_candidates_selected
  ON entity_field_candidates(entity_id, field, locked DESC, priority DESC, source,
                             source_revision DESC, selected_at DESC, id);

CREATE TABLE IF NOT EXISTS entity_presentation_sources (
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  source_revision TEXT NOT NULL DEFAULT '',
  priority INTEGER NOT NULL DEFAULT 0,
  projected_at TEXT NOT NULL,
  PRIMARY KEY(entity_id, source)
);
CREATE INDEX IF NOT EXISTS idx_entity_presentation_sources_source
  ON entity_presentation_sources(source, entity_id);
)sql"
    // Alternate versions: identity overlays, never merges. A member is
    // unique per entity and file (or entity and no file) across all sets.
    R"sql(
CREATE TABLE IF NOT EXISTS version_sets (
  id TEXT PRIMARY KEY,
  media_type TEXT NOT NULL CHECK(media_type IN ('album','track')),
  primary_member_id TEXT NOT NULL,
  provenance TEXT NOT NULL CHECK(provenance IN ('auto','owner')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS version_set_members (
  id TEXT PRIMARY KEY,
  set_id TEXT NOT NULL REFERENCES version_sets(id) ON DELETE CASCADE,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  file_id TEXT REFERENCES files(id) ON DELETE CASCADE,
  provenance TEXT NOT NULL CHECK(provenance IN ('auto','owner')),
  added_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_version_set_member_identity
  ON version_set_members(entity_id, COALESCE(file_id,''));
CREATE INDEX IF NOT EXISTS idx_version_set_members_set ON version_set_members(set_id, id);
CREATE INDEX IF NOT EXISTS idx_version_set_members_file ON version_set_members(file_id, set_id);

CREATE TABLE IF NOT EXISTS match_reviews (
  entity_id TEXT PRIMARY KEY REFERENCES entities(id) ON DELETE CASCADE,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_match_reviews_updated ON match_reviews(updated_at);
)sql";

// Up to the version-set triggers; then SchemaPlace::kAfterVersionTriggers.
constexpr char kCoreToVersionTriggers[] =
    // The music repairs' journal: one row per entity a repair merged, split
    // or deleted, written in the repair's transaction. It names entities
    // that may be gone, so it references none.
    R"sql(
CREATE TABLE IF NOT EXISTS music_repair_journal (
  id INTEGER PRIMARY KEY,
  repair TEXT NOT NULL,
  action TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  attrs_before TEXT,
  survivor_id TEXT,
  detail TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
)sql"
    // Enrichment verdicts and the per-provider execution ledger.
    R"sql(
CREATE TABLE IF NOT EXISTS entity_enrich (
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  fetched_at TEXT,
  status TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  PRIMARY KEY(entity_id, source)
);
CREATE INDEX IF NOT EXISTS idx_entity_enrich_status ON entity_enrich(source, status, fetched_at);
CREATE INDEX IF NOT EXISTS idx_entity_enrich_entity_status
  ON entity_enrich(entity_id, status, fetched_at);

CREATE TABLE IF NOT EXISTS enrich_provider_state (
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  input_hash TEXT NOT NULL,
  provider_version TEXT NOT NULL,
  status TEXT NOT NULL,
  capabilities TEXT NOT NULL DEFAULT '',
  result_payload_id TEXT REFERENCES raw_payloads(id) ON DELETE SET NULL,
  attempted_at TEXT NOT NULL,
  next_attempt_at TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  PRIMARY KEY(entity_id, provider)
);
CREATE INDEX IF NOT EXISTS idx_enrich_provider_retry
  ON enrich_provider_state(status, next_attempt_at, attempted_at);
CREATE INDEX IF NOT EXISTS idx_enrich_provider_payload ON enrich_provider_state(result_payload_id);
)sql"
    // Work queues: one durable job per file or entity (the UNIQUE column).
    // The claim-by-priority indexes are created by the migration steps,
    // after the priority columns exist.
    R"sql(
CREATE TABLE IF NOT EXISTS metadata_queue (
  id TEXT PRIMARY KEY,
  file_id TEXT NOT NULL UNIQUE REFERENCES files(id) ON DELETE CASCADE,
  mode_id TEXT NOT NULL,
  request_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  revivals INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  locked_at TEXT,
  priority INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_metadata_queue_status ON metadata_queue(status, updated_at);
CREATE INDEX IF NOT EXISTS idx_metadata_queue_mode ON metadata_queue(mode_id, status);

CREATE TABLE IF NOT EXISTS analysis_queue (
  id TEXT PRIMARY KEY,
  file_id TEXT NOT NULL UNIQUE REFERENCES files(id) ON DELETE CASCADE,
  mode_id TEXT NOT NULL,
  request_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  revivals INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  locked_at TEXT,
  priority INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_analysis_queue_status ON analysis_queue(status, updated_at);
CREATE INDEX IF NOT EXISTS idx_analysis_queue_mode ON analysis_queue(mode_id, status);
CREATE INDEX IF NOT EXISTS idx_analysis_queue_status_mode_updated
  ON analysis_queue(status, mode_id, updated_at);

CREATE TABLE IF NOT EXISTS enrich_queue (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL UNIQUE REFERENCES entities(id) ON DELETE CASCADE,
  force INTEGER NOT NULL DEFAULT 0,
  respect_window INTEGER NOT NULL DEFAULT 0,
  rerun_requested INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  locked_at TEXT,
  claim_type_rank INTEGER,
  claim_favorite_rank INTEGER,
  claim_popularity REAL
);
CREATE INDEX IF NOT EXISTS idx_enrich_queue_status ON enrich_queue(status, updated_at);
CREATE INDEX IF NOT EXISTS idx_enrich_queue_claim
  ON enrich_queue(status, updated_at, created_at, entity_id);
CREATE INDEX IF NOT EXISTS idx_enrich_queue_entity_status ON enrich_queue(entity_id, status);

CREATE TABLE IF NOT EXISTS online_enrich_queue (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL UNIQUE REFERENCES entities(id) ON DELETE CASCADE,
  payload_json TEXT NOT NULL,
  stage_key TEXT NOT NULL DEFAULT '',
  stage_label TEXT NOT NULL DEFAULT '',
  priority INTEGER NOT NULL DEFAULT 0,
  force INTEGER NOT NULL DEFAULT 0,
  rerun_requested INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  locked_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_online_enrich_queue_claim
  ON online_enrich_queue(status, updated_at, created_at, entity_id);
CREATE INDEX IF NOT EXISTS idx_online_enrich_queue_entity_status
  ON online_enrich_queue(entity_id, status);

CREATE TABLE IF NOT EXISTS metadata_refresh_queue (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL UNIQUE REFERENCES entities(id) ON DELETE CASCADE,
  refresh_all INTEGER NOT NULL DEFAULT 0,
  respect_window INTEGER NOT NULL DEFAULT 0,
  rerun_requested INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  locked_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_metadata_refresh_queue_claim
  ON metadata_refresh_queue(status, updated_at, created_at, entity_id);
CREATE INDEX IF NOT EXISTS idx_metadata_refresh_queue_entity_status
  ON metadata_refresh_queue(entity_id, status);
)sql"
    // Play events and the triggers that keep entities.attrs.playCount equal
    // to the number of counted events ("start", "play", "complete",
    // "repeat") of each entity. The count is recomputed from the ledger on
    // every change so that merges and deletions stay exact.
    R"sql(
CREATE TABLE IF NOT EXISTS play_events (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  profile_id TEXT NOT NULL DEFAULT 'default' REFERENCES profiles(id) ON DELETE CASCADE,
  event_type TEXT NOT NULL,
  position_sec REAL,
  duration_sec REAL,
  queue_source TEXT,
  session_id TEXT,
  created_at TEXT NOT NULL,
  attrs TEXT
);
CREATE INDEX IF NOT EXISTS idx_play_events_entity ON play_events(entity_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_play_events_profile ON play_events(profile_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_play_events_type ON play_events(event_type, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_play_events_entity_type_created
  ON play_events(entity_id, event_type, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_play_events_profile_entity_type_created
  ON play_events(profile_id, entity_id, event_type, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_play_events_profile_type_created
  ON play_events(profile_id, event_type, created_at DESC, entity_id);

CREATE TRIGGER IF NOT EXISTS entity_play_count_event_insert
AFTER INSERT ON play_events FOR EACH ROW
WHEN NEW.event_type IN ('start','play','complete','repeat')
BEGIN
  UPDATE entities SET attrs = CASE
    WHEN (SELECT COUNT(*) FROM play_events
          WHERE entity_id = NEW.entity_id
            AND event_type IN ('start','play','complete','repeat')) > 0
    THEN json_set(COALESCE(attrs,'{}'), '$.playCount',
                  (SELECT COUNT(*) FROM play_events
                   WHERE entity_id = NEW.entity_id
                     AND event_type IN ('start','play','complete','repeat')))
    ELSE json_remove(COALESCE(attrs,'{}'), '$.playCount')
  END
  WHERE id = NEW.entity_id;
END;

CREATE TRIGGER IF NOT EXISTS entity_play_count_event_delete
AFTER DELETE ON play_events FOR EACH ROW
WHEN OLD.event_type IN ('start','play','complete','repeat')
BEGIN
  UPDATE entities SET attrs = CASE
    WHEN (SELECT COUNT(*) FROM play_events
          WHERE entity_id = OLD.entity_id
            AND event_type IN ('start','play','complete','repeat')) > 0
    THEN json_set(COALESCE(attrs,'{}'), '$.playCount',
                  (SELECT COUNT(*) FROM play_events
                   WHERE entity_id = OLD.entity_id
                     AND event_type IN ('start','play','complete','repeat')))
    ELSE json_remove(COALESCE(attrs,'{}'), '$.playCount')
  END
  WHERE id = OLD.entity_id;
END;

CREATE TRIGGER IF NOT EXISTS entity_play_count_event_update
AFTER UPDATE OF entity_id, event_type ON play_events FOR EACH ROW
WHEN (OLD.entity_id IS NOT NEW.entity_id OR OLD.event_type IS NOT NEW.event_type)
  AND (OLD.event_type IN ('start','play','complete','repeat')
       OR NEW.event_type IN ('start','play','complete','repeat'))
BEGIN
  UPDATE entities SET attrs = CASE
    WHEN (SELECT COUNT(*) FROM play_events
          WHERE entity_id = OLD.entity_id
            AND event_type IN ('start','play','complete','repeat')) > 0
    THEN json_set(COALESCE(attrs,'{}'), '$.playCount',
                  (SELECT COUNT(*) FROM play_events
                   WHERE entity_id = OLD.entity_id
                     AND event_type IN ('start','play','complete','repeat')))
    ELSE json_remove(COALESCE(attrs,'{}'), '$.playCount')
  END
  WHERE id = OLD.entity_id;
  UPDATE entities SET attrs = CASE
    WHEN (SELECT COUNT(*) FROM play_events
          WHERE entity_id = NEW.entity_id
            AND event_type IN ('start','play','complete','repeat')) > 0
    THEN json_set(COALESCE(attrs,'{}'), '$.playCount',
                  (SELECT COUNT(*) FROM play_events
                   WHERE entity_id = NEW.entity_id
                     AND event_type IN ('start','play','complete','repeat')))
    ELSE json_remove(COALESCE(attrs,'{}'), '$.playCount')
  END
  WHERE id = NEW.entity_id;
END;
)sql"
    // Collections, profiles and what a profile accumulates. profiles.user_id
    // carries its reference only in catalogues created by this script; a
    // migration step adds the column to older ones without it.
    R"sql(
CREATE TABLE IF NOT EXISTS collections (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  media_scope TEXT NOT NULL DEFAULT 'global',
  query TEXT,
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS collection_items (
  collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  position INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(collection_id, entity_id)
);

CREATE TABLE IF NOT EXISTS profiles (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL DEFAULT 'owner' REFERENCES users(id),
  name TEXT NOT NULL,
  pin_hash TEXT,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS playback_progress (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  profile_id TEXT NOT NULL DEFAULT 'default' REFERENCES profiles(id) ON DELETE CASCADE,
  position_sec REAL NOT NULL DEFAULT 0,
  duration_sec REAL,
  completed INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  UNIQUE(entity_id, profile_id)
);

CREATE TABLE IF NOT EXISTS watched_rollups (
  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  watched_count INTEGER NOT NULL DEFAULT 0,
  watch_total INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(profile_id, entity_id)
);

CREATE TABLE IF NOT EXISTS favorites (
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  profile_id TEXT NOT NULL DEFAULT 'default' REFERENCES profiles(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY(entity_id, profile_id)
);
CREATE INDEX IF NOT EXISTS idx_favorites_profile ON favorites(profile_id, created_at DESC);

CREATE TABLE IF NOT EXISTS reference_cache (
  scope TEXT NOT NULL,
  cache_key TEXT NOT NULL,
  item_key TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  payload TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(scope, cache_key, item_key)
);
CREATE INDEX IF NOT EXISTS idx_reference_cache_lookup
  ON reference_cache(scope, cache_key, position, item_key);
)sql"
    // Import staging, kept apart from the graph state that scans own.
    R"sql(
CREATE TABLE IF NOT EXISTS import_sources (
  source_type TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  capabilities_json TEXT NOT NULL DEFAULT '{}',
  last_successful_run TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(source_type, instance_id)
);

CREATE TABLE IF NOT EXISTS import_runs (
  id TEXT PRIMARY KEY,
  source_type TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  snapshot_hash TEXT NOT NULL,
  adapter_version TEXT NOT NULL,
  normalizer_version TEXT NOT NULL,
  target_profile_id TEXT NOT NULL DEFAULT 'default',
  graph_revision INTEGER NOT NULL,
  state TEXT NOT NULL,
  counts_json TEXT NOT NULL DEFAULT '{}',
  error_code TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(source_type, instance_id, snapshot_hash, target_profile_id)
);
CREATE INDEX IF NOT EXISTS idx_import_runs_source
  ON import_runs(source_type, instance_id, created_at DESC);

CREATE TABLE IF NOT EXISTS import_items (
  run_id TEXT NOT NULL REFERENCES import_runs(id) ON DELETE CASCADE,
  source_key TEXT NOT NULL,
  parent_key TEXT NOT NULL DEFAULT '',
  item_type TEXT NOT NULL,
  normalized_json TEXT NOT NULL,
  external_ids_json TEXT NOT NULL DEFAULT '{}',
  user_state_json TEXT,
  payload_hash TEXT NOT NULL,
  PRIMARY KEY(run_id, source_key)
);

CREATE TABLE IF NOT EXISTS import_parts (
  run_id TEXT NOT NULL,
  source_key TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  path_hash TEXT NOT NULL DEFAULT '',
  path_basename TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  duration_sec REAL NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(run_id, source_key, ordinal),
  FOREIGN KEY(run_id, source_key) REFERENCES import_items(run_id, source_key) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS import_matches (
  run_id TEXT NOT NULL,
  source_key TEXT NOT NULL,
  orvane_file_id TEXT NOT NULL DEFAULT '',
  orvane_entity_id TEXT NOT NULL DEFAULT '',
  rule TEXT NOT NULL,
  score REAL NOT NULL DEFAULT 0,
  evidence_code TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  resolution_origin TEXT NOT NULL DEFAULT 'automatic',
  target_hash TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(run_id, source_key),
  FOREIGN KEY(run_id, source_key) REFERENCES import_items(run_id, source_key) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_import_matches_run_status ON import_matches(run_id, status, rule);

CREATE TABLE IF NOT EXISTS import_part_matches (
  run_id TEXT NOT NULL,
  source_key TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  orvane_file_id TEXT NOT NULL,
  orvane_entity_id TEXT NOT NULL,
  target_hash TEXT NOT NULL,
  PRIMARY KEY(run_id, source_key, ordinal),
  FOREIGN KEY(run_id, source_key, ordinal)
    REFERENCES import_parts(run_id, source_key, ordinal) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS import_path_maps (
  source_type TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  source_root TEXT NOT NULL,
  orvane_root TEXT NOT NULL,
  case_sensitive INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY(source_type, instance_id, source_root)
);

CREATE TABLE IF NOT EXISTS import_applied_facts (
  source_type TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  fact_key TEXT NOT NULL,
  run_id TEXT NOT NULL REFERENCES import_runs(id),
  target_kind TEXT NOT NULL,
  target_key TEXT NOT NULL,
  value_hash TEXT NOT NULL,
  provenance_id TEXT,
  applied_at TEXT NOT NULL,
  PRIMARY KEY(source_type, instance_id, fact_key)
);

CREATE TABLE IF NOT EXISTS import_user_state (
  source_type TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  source_key TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  rating REAL,
  watched INTEGER,
  position_sec REAL,
  duration_sec REAL,
  source_updated_at TEXT,
  applied_progress_updated_at TEXT,
  applied_present INTEGER NOT NULL DEFAULT 0,
  applied_at TEXT NOT NULL,
  value_hash TEXT NOT NULL,
  run_id TEXT NOT NULL REFERENCES import_runs(id),
  PRIMARY KEY(source_type, instance_id, source_key, profile_id)
);
CREATE INDEX IF NOT EXISTS idx_import_user_state_entity ON import_user_state(entity_id);
)sql"
    // The migration revision: an epoch that every change to a table read by
    // exact import matching or by the precedence of imported user state
    // advances, so an import previewed at one revision refuses to apply at
    // another. Writes to the staging tables do not advance it.
    R"sql(
CREATE TABLE IF NOT EXISTS migration_graph_revision (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  revision INTEGER NOT NULL
);
INSERT OR IGNORE INTO migration_graph_revision(singleton,revision) VALUES(1,0);
)sql"
    // The music graph revision (its triggers follow the migration
    // revision's).
    R"sql(
CREATE TABLE IF NOT EXISTS music_graph_revision (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  revision INTEGER NOT NULL
);
INSERT OR IGNORE INTO music_graph_revision(singleton,revision) VALUES(1,0);
)sql"
    // The external identifier revision (its triggers follow the music
    // graph revision's).
    R"sql(
CREATE TABLE IF NOT EXISTS external_id_revision (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  revision INTEGER NOT NULL
);
INSERT OR IGNORE INTO external_id_revision(singleton,revision) VALUES(1,0);
)sql"
    // The version-set input revision: raised on every change to what the
    // automatic version-set reconciliation reads (music tracks and albums,
    // files and their links, album sources, probed duration and bitrate,
    // audio streams, the two MusicBrainz identifiers, the owner's
    // version-set choices, the sets themselves), and the last run's record
    // of the revision it saw and what it computed, so that a run over an
    // unchanged catalogue reads two rows. A catalogue without the record
    // reconciles in full once.
    R"sql(
CREATE TABLE IF NOT EXISTS version_set_inputs (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  revision INTEGER NOT NULL
);
INSERT OR IGNORE INTO version_set_inputs(singleton,revision) VALUES(1,0);
CREATE TABLE IF NOT EXISTS version_set_reconciled (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  input_revision INTEGER NOT NULL,
  grouping TEXT NOT NULL,
  album_sets INTEGER NOT NULL,
  track_sets INTEGER NOT NULL,
  album_members INTEGER NOT NULL,
  track_members INTEGER NOT NULL
);
)sql"
    // The content revision (its triggers come last, after the migration
    // revision's).
    R"sql(
CREATE TABLE IF NOT EXISTS content_revision (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  revision INTEGER NOT NULL
);
INSERT OR IGNORE INTO content_revision(singleton,revision) VALUES(1,0);
)sql"
    // Revision triggers: files and entities advance only on changes that
    // matching reads (an entity's attributes without the figures that
    // playback and counting materialise in them: playCount, trackCount,
    // durationSec, as for the music revision; no attributes read as "{}");
    // file links never update; the rest on every change. Listening (play
    // events, progress) and artwork choices never move it: matching reads
    // none of them, and apply rereads progress and plays in its own
    // transaction.
    // Tags are added only by the evidence batch, which advances the revision
    // once per batch that added any: a trigger on that insert would make
    // each row's insert keep a statement journal of every page it touches.
    R"sql(
CREATE TRIGGER IF NOT EXISTS migration_rev_files_insert AFTER INSERT ON files FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_files_update AFTER UPDATE ON files FOR EACH ROW
WHEN OLD.uri IS NOT NEW.uri OR OLD.path IS NOT NEW.path OR OLD.size IS NOT NEW.size
  OR OLD.content_hash IS NOT NEW.content_hash OR OLD.scan_status IS NOT NEW.scan_status
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_files_delete AFTER DELETE ON files FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS migration_rev_entities_insert AFTER INSERT ON entities FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_entities_update AFTER UPDATE ON entities FOR EACH ROW
WHEN OLD.type IS NOT NEW.type OR OLD.canonical_name IS NOT NEW.canonical_name
  OR (OLD.attrs IS NOT NEW.attrs AND CASE
    WHEN json_valid(COALESCE(OLD.attrs,'{}')) AND json_valid(COALESCE(NEW.attrs,'{}'))
    THEN json_remove(COALESCE(OLD.attrs,'{}'),'$.playCount','$.trackCount','$.durationSec') IS NOT
      json_remove(COALESCE(NEW.attrs,'{}'),'$.playCount','$.trackCount','$.durationSec')
    ELSE 1 END)
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_entities_delete AFTER DELETE ON entities FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS migration_rev_fe_insert AFTER INSERT ON file_entities FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_fe_delete AFTER DELETE ON file_entities FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS migration_rev_rel_insert AFTER INSERT ON relationships FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_rel_update AFTER UPDATE ON relationships FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_rel_delete AFTER DELETE ON relationships FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS migration_rev_xid_insert AFTER INSERT ON external_ids FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_xid_update AFTER UPDATE ON external_ids FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_xid_delete AFTER DELETE ON external_ids FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS migration_rev_claim_insert AFTER INSERT ON identity_claims FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_claim_update AFTER UPDATE ON identity_claims FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_claim_delete AFTER DELETE ON identity_claims FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS migration_rev_stream_insert AFTER INSERT ON file_streams FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_stream_update AFTER UPDATE ON file_streams FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_stream_delete AFTER DELETE ON file_streams FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS migration_rev_music_tags_update AFTER UPDATE ON media_tags FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_music_tags_delete AFTER DELETE ON media_tags FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS migration_rev_music_sources_insert
AFTER INSERT ON music_file_album_sources FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_music_sources_update
AFTER UPDATE ON music_file_album_sources FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS migration_rev_music_sources_delete
AFTER DELETE ON music_file_album_sources FOR EACH ROW
BEGIN UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1; END;
)sql"
    // Music graph revision triggers: raised on every change to what the music
    // reconciliation reads or writes (music-library files, their links,
    // album sources, streams and normalised or MusicBrainz tags; music
    // entities, edges, album claims, album artwork and the album canonical
    // map), so that an unchanged revision proves the reconciliation's
    // markers still hold. Playback, progress, artwork choices and the
    // materialised figures of entity attributes (playCount, trackCount,
    // durationSec) never move it. Added tags move it once per evidence
    // batch, as for the migration revision.
    R"sql(
CREATE TRIGGER IF NOT EXISTS music_rev_files_insert AFTER INSERT ON files FOR EACH ROW
WHEN (SELECT mode_id FROM libraries WHERE id=NEW.library_id)='music'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_files_update AFTER UPDATE ON files FOR EACH ROW
WHEN ((SELECT mode_id FROM libraries WHERE id=OLD.library_id)='music'
    OR (SELECT mode_id FROM libraries WHERE id=NEW.library_id)='music')
  AND (OLD.id IS NOT NEW.id OR OLD.library_id IS NOT NEW.library_id OR OLD.uri IS NOT NEW.uri
    OR OLD.path IS NOT NEW.path OR OLD.size IS NOT NEW.size OR OLD.modified_at IS NOT NEW.modified_at
    OR OLD.content_hash IS NOT NEW.content_hash OR OLD.extension IS NOT NEW.extension
    OR OLD.detected_type IS NOT NEW.detected_type OR OLD.scan_status IS NOT NEW.scan_status)
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_files_delete AFTER DELETE ON files FOR EACH ROW
WHEN (SELECT mode_id FROM libraries WHERE id=OLD.library_id)='music'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS music_rev_entities_insert AFTER INSERT ON entities FOR EACH ROW
WHEN NEW.type GLOB 'music.*'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_entities_update AFTER UPDATE ON entities FOR EACH ROW
WHEN (OLD.type GLOB 'music.*' OR NEW.type GLOB 'music.*')
  AND (OLD.id IS NOT NEW.id OR OLD.type IS NOT NEW.type
    OR OLD.canonical_name IS NOT NEW.canonical_name OR OLD.sort_name IS NOT NEW.sort_name
    OR OLD.description IS NOT NEW.description OR OLD.mode_id IS NOT NEW.mode_id
    OR (OLD.attrs IS NOT NEW.attrs AND CASE WHEN json_valid(OLD.attrs) AND json_valid(NEW.attrs)
      THEN json_remove(OLD.attrs,'$.playCount','$.trackCount','$.durationSec') IS NOT
        json_remove(NEW.attrs,'$.playCount','$.trackCount','$.durationSec')
      ELSE 1 END))
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_entities_delete AFTER DELETE ON entities FOR EACH ROW
WHEN OLD.type GLOB 'music.*'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS music_rev_fe_insert AFTER INSERT ON file_entities FOR EACH ROW
WHEN (SELECT l.mode_id FROM files f JOIN libraries l ON l.id=f.library_id
  WHERE f.id=NEW.file_id)='music'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_fe_update AFTER UPDATE ON file_entities FOR EACH ROW
WHEN (SELECT l.mode_id FROM files f JOIN libraries l ON l.id=f.library_id
    WHERE f.id=OLD.file_id)='music'
  OR (SELECT l.mode_id FROM files f JOIN libraries l ON l.id=f.library_id
    WHERE f.id=NEW.file_id)='music'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_fe_delete AFTER DELETE ON file_entities FOR EACH ROW
WHEN (SELECT l.mode_id FROM files f JOIN libraries l ON l.id=f.library_id
  WHERE f.id=OLD.file_id)='music'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS music_rev_rel_insert AFTER INSERT ON relationships FOR EACH ROW
WHEN NEW.rel_type GLOB 'music.*'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_rel_update AFTER UPDATE ON relationships FOR EACH ROW
WHEN OLD.rel_type GLOB 'music.*' OR NEW.rel_type GLOB 'music.*'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_rel_delete AFTER DELETE ON relationships FOR EACH ROW
WHEN OLD.rel_type GLOB 'music.*'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS music_rev_sources_insert
AFTER INSERT ON music_file_album_sources FOR EACH ROW
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_sources_update
AFTER UPDATE ON music_file_album_sources FOR EACH ROW
WHEN OLD.file_id IS NOT NEW.file_id OR OLD.album_entity_id IS NOT NEW.album_entity_id
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_sources_delete
AFTER DELETE ON music_file_album_sources FOR EACH ROW
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS music_rev_map_insert AFTER INSERT ON entity_canonical_map FOR EACH ROW
WHEN NEW.kind='music.album'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_map_update AFTER UPDATE ON entity_canonical_map FOR EACH ROW
WHEN (OLD.kind='music.album' OR NEW.kind='music.album')
  AND (OLD.entity_id IS NOT NEW.entity_id OR OLD.canonical_entity_id IS NOT NEW.canonical_entity_id
    OR OLD.kind IS NOT NEW.kind)
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_map_delete AFTER DELETE ON entity_canonical_map FOR EACH ROW
WHEN OLD.kind='music.album'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS music_rev_claim_insert AFTER INSERT ON identity_claims FOR EACH ROW
WHEN (SELECT type FROM entities WHERE id=NEW.entity_id) GLOB 'music.*'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_claim_update AFTER UPDATE ON identity_claims FOR EACH ROW
WHEN ((SELECT type FROM entities WHERE id=OLD.entity_id) GLOB 'music.*'
    OR (SELECT type FROM entities WHERE id=NEW.entity_id) GLOB 'music.*')
  AND (OLD.entity_id IS NOT NEW.entity_id OR OLD.provider IS NOT NEW.provider
    OR OLD.external_id IS NOT NEW.external_id
    OR OLD.canonical_entity_id IS NOT NEW.canonical_entity_id OR OLD.source IS NOT NEW.source
    OR OLD.confidence IS NOT NEW.confidence OR OLD.status IS NOT NEW.status)
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_claim_delete AFTER DELETE ON identity_claims FOR EACH ROW
WHEN (SELECT type FROM entities WHERE id=OLD.entity_id) GLOB 'music.*'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS music_rev_artwork_insert AFTER INSERT ON artwork FOR EACH ROW
WHEN (SELECT type FROM entities WHERE id=NEW.entity_id)='music.album'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_artwork_update AFTER UPDATE ON artwork FOR EACH ROW
WHEN ((SELECT type FROM entities WHERE id=OLD.entity_id)='music.album'
    OR (SELECT type FROM entities WHERE id=NEW.entity_id)='music.album')
  AND (OLD.entity_id IS NOT NEW.entity_id OR OLD.kind IS NOT NEW.kind
    OR OLD.identity_hash IS NOT NEW.identity_hash)
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_artwork_delete AFTER DELETE ON artwork FOR EACH ROW
WHEN (SELECT type FROM entities WHERE id=OLD.entity_id)='music.album'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS music_rev_stream_insert AFTER INSERT ON file_streams FOR EACH ROW
WHEN (SELECT l.mode_id FROM files f JOIN libraries l ON l.id=f.library_id
  WHERE f.id=NEW.file_id)='music'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_stream_update AFTER UPDATE ON file_streams FOR EACH ROW
WHEN (SELECT l.mode_id FROM files f JOIN libraries l ON l.id=f.library_id
    WHERE f.id=OLD.file_id)='music'
  OR (SELECT l.mode_id FROM files f JOIN libraries l ON l.id=f.library_id
    WHERE f.id=NEW.file_id)='music'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_stream_delete AFTER DELETE ON file_streams FOR EACH ROW
WHEN (SELECT l.mode_id FROM files f JOIN libraries l ON l.id=f.library_id
  WHERE f.id=OLD.file_id)='music'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;

CREATE TRIGGER IF NOT EXISTS music_rev_tags_update AFTER UPDATE ON media_tags FOR EACH ROW
WHEN (OLD.container IN ('tag.normalized','tag.musicbrainz')
    OR NEW.container IN ('tag.normalized','tag.musicbrainz'))
  AND (OLD.source_file_id IS NOT NEW.source_file_id OR OLD.container IS NOT NEW.container
    OR OLD.key IS NOT NEW.key OR OLD.value_text IS NOT NEW.value_text
    OR OLD.value_num IS NOT NEW.value_num)
  AND ((SELECT l.mode_id FROM files f JOIN libraries l ON l.id=f.library_id
      WHERE f.id=OLD.source_file_id)='music'
    OR (SELECT l.mode_id FROM files f JOIN libraries l ON l.id=f.library_id
      WHERE f.id=NEW.source_file_id)='music')
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS music_rev_tags_delete AFTER DELETE ON media_tags FOR EACH ROW
WHEN OLD.container IN ('tag.normalized','tag.musicbrainz')
  AND (SELECT l.mode_id FROM files f JOIN libraries l ON l.id=f.library_id
    WHERE f.id=OLD.source_file_id)='music'
BEGIN UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1; END;
)sql"
    // External identifier revision triggers: raised on every insert and
    // delete of external_ids and on updates of its entity, provider or
    // value, which the music graph revision does not follow, so that a
    // music repair that reads identifiers can tell that none changed since
    // it last found nothing to do.
    R"sql(
CREATE TRIGGER IF NOT EXISTS external_id_rev_insert AFTER INSERT ON external_ids FOR EACH ROW
BEGIN UPDATE external_id_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS external_id_rev_update AFTER UPDATE ON external_ids FOR EACH ROW
WHEN OLD.entity_id IS NOT NEW.entity_id OR OLD.provider IS NOT NEW.provider
  OR OLD.external_id IS NOT NEW.external_id
BEGIN UPDATE external_id_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS external_id_rev_delete AFTER DELETE ON external_ids FOR EACH ROW
BEGIN UPDATE external_id_revision SET revision=revision+1 WHERE singleton=1; END;
)sql"
    // Version-set input triggers: entities only while they are music tracks
    // or albums, files, probed facts and identifiers only on the columns and
    // rows the reconciliation reads; the rest on every change.
    R"sql(
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_entities_insert
AFTER INSERT ON entities FOR EACH ROW
WHEN NEW.type IN ('music.track','music.album')
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_entities_update
AFTER UPDATE ON entities FOR EACH ROW
WHEN (OLD.type IN ('music.track','music.album') OR NEW.type IN ('music.track','music.album'))
  AND (OLD.id IS NOT NEW.id OR OLD.type IS NOT NEW.type OR OLD.attrs IS NOT NEW.attrs
    OR OLD.sort_name IS NOT NEW.sort_name OR OLD.canonical_name IS NOT NEW.canonical_name)
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_entities_delete
AFTER DELETE ON entities FOR EACH ROW
WHEN OLD.type IN ('music.track','music.album')
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_files_insert AFTER INSERT ON files FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_files_update AFTER UPDATE ON files FOR EACH ROW
WHEN OLD.id IS NOT NEW.id OR OLD.path IS NOT NEW.path OR OLD.size IS NOT NEW.size
  OR OLD.extension IS NOT NEW.extension OR OLD.scan_status IS NOT NEW.scan_status
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_files_delete AFTER DELETE ON files FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_fe_insert AFTER INSERT ON file_entities FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_sources_insert
AFTER INSERT ON music_file_album_sources FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_sets_insert
AFTER INSERT ON version_sets FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_members_insert
AFTER INSERT ON version_set_members FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_fe_update AFTER UPDATE ON file_entities FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_sources_update
AFTER UPDATE ON music_file_album_sources FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_sets_update
AFTER UPDATE ON version_sets FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_members_update
AFTER UPDATE ON version_set_members FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_fe_delete AFTER DELETE ON file_entities FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_sources_delete
AFTER DELETE ON music_file_album_sources FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_sets_delete
AFTER DELETE ON version_sets FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_members_delete
AFTER DELETE ON version_set_members FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_info_insert
AFTER INSERT ON file_media_info FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_info_update
AFTER UPDATE ON file_media_info FOR EACH ROW
WHEN OLD.file_id IS NOT NEW.file_id OR OLD.duration_ms IS NOT NEW.duration_ms
  OR OLD.bitrate IS NOT NEW.bitrate
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_info_delete
AFTER DELETE ON file_media_info FOR EACH ROW
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_streams_insert
AFTER INSERT ON file_streams FOR EACH ROW
WHEN NEW.stream_type='audio'
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_streams_update
AFTER UPDATE ON file_streams FOR EACH ROW
WHEN OLD.stream_type='audio' OR NEW.stream_type='audio'
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_streams_delete
AFTER DELETE ON file_streams FOR EACH ROW
WHEN OLD.stream_type='audio'
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_xid_insert AFTER INSERT ON external_ids FOR EACH ROW
WHEN NEW.provider IN ('musicbrainz.release_group','musicbrainz.recording')
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_xid_update AFTER UPDATE ON external_ids FOR EACH ROW
WHEN OLD.provider IN ('musicbrainz.release_group','musicbrainz.recording')
  OR NEW.provider IN ('musicbrainz.release_group','musicbrainz.recording')
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_xid_delete AFTER DELETE ON external_ids FOR EACH ROW
WHEN OLD.provider IN ('musicbrainz.release_group','musicbrainz.recording')
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_choice_insert
AFTER INSERT ON entity_field_candidates FOR EACH ROW
WHEN NEW.field GLOB 'version_set*'
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_choice_update
AFTER UPDATE ON entity_field_candidates FOR EACH ROW
WHEN OLD.field GLOB 'version_set*' OR NEW.field GLOB 'version_set*'
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS version_inputs_rev_choice_delete
AFTER DELETE ON entity_field_candidates FOR EACH ROW
WHEN OLD.field GLOB 'version_set*'
BEGIN UPDATE version_set_inputs SET revision=revision+1 WHERE singleton=1; END;
)sql";

// The content revision's triggers; then SchemaPlace::kLast.
constexpr char kCoreContentRevision[] =
    // The content revision's triggers: advanced by every change that can move how many
    // live files an entity reaches (its library track count): file links,
    // relationships, album merges, a file becoming live or not, an entity's
    // id or type, an artist's names (the Various Artists test), and rows
    // added or removed. Other writes (play events, progress, artwork,
    // enrichment of other entities' attributes) leave it, so a count kept
    // at one revision stays right while it stands.
    R"sql(
CREATE TRIGGER IF NOT EXISTS content_rev_files_insert AFTER INSERT ON files FOR EACH ROW
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_files_update AFTER UPDATE ON files FOR EACH ROW
WHEN OLD.id IS NOT NEW.id
  OR COALESCE(OLD.scan_status NOT IN ('missing','error'),0)
     <> COALESCE(NEW.scan_status NOT IN ('missing','error'),0)
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_files_delete AFTER DELETE ON files FOR EACH ROW
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_entities_insert AFTER INSERT ON entities FOR EACH ROW
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_entities_update AFTER UPDATE ON entities FOR EACH ROW
WHEN OLD.id IS NOT NEW.id OR OLD.type IS NOT NEW.type
  OR ((OLD.canonical_name IS NOT NEW.canonical_name OR OLD.attrs IS NOT NEW.attrs)
      AND NEW.type='music.artist')
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_entities_delete AFTER DELETE ON entities FOR EACH ROW
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_fe_insert AFTER INSERT ON file_entities FOR EACH ROW
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_fe_update AFTER UPDATE ON file_entities FOR EACH ROW
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_fe_delete AFTER DELETE ON file_entities FOR EACH ROW
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_rel_insert AFTER INSERT ON relationships FOR EACH ROW
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_rel_update AFTER UPDATE ON relationships FOR EACH ROW
WHEN OLD.from_entity_id IS NOT NEW.from_entity_id OR OLD.to_entity_id IS NOT NEW.to_entity_id
  OR OLD.rel_type IS NOT NEW.rel_type OR OLD.role IS NOT NEW.role OR OLD.source IS NOT NEW.source
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_rel_delete AFTER DELETE ON relationships FOR EACH ROW
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_canonical_insert
AFTER INSERT ON entity_canonical_map FOR EACH ROW
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_canonical_update
AFTER UPDATE ON entity_canonical_map FOR EACH ROW
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
CREATE TRIGGER IF NOT EXISTS content_rev_canonical_delete
AFTER DELETE ON entity_canonical_map FOR EACH ROW
BEGIN UPDATE content_revision SET revision=revision+1 WHERE singleton=1; END;
)sql";

// The list order of albums and tracks with content: one row per browse
// index row of those types (a row there is the content test passed), with
// the entity's own order keys and whether it is a hidden version (a member
// of a version set whose primary is another entity, whatever the setting).
// The two indexes hold the list's two orders (by name without regard to
// case, then id; newest first), so a page walks one index alone. The counts
// by type and hidden flag are the list's totals.
//
// The buckets cut each order into runs: a bucket holds the rows from its
// lower bound (in the list's order) up to the next bucket's, the head
// bucket (no bound) the rows before every bound, and each bucket counts
// its rows, shown and hidden. The rows in front of a bucket are the counts
// of the buckets before it, so a deep offset starts at the last bucket in
// front of it and walks the rest inside that bucket. The bounds are chosen
// when the order is built; later rows only move the counts.
constexpr char kEntityListTables[] = R"sql(
CREATE TABLE IF NOT EXISTS entity_list_rows (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  hidden INTEGER NOT NULL,
  sort_name TEXT COLLATE NOCASE,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_entity_list_rows_name
  ON entity_list_rows(type, sort_name, id, hidden);
CREATE INDEX IF NOT EXISTS idx_entity_list_rows_recent
  ON entity_list_rows(type, created_at DESC, updated_at DESC, id DESC, hidden);
CREATE TABLE IF NOT EXISTS entity_list_counts (
  type TEXT NOT NULL,
  hidden INTEGER NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY(type, hidden)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS entity_list_name_buckets (
  type TEXT NOT NULL,
  lo_name TEXT COLLATE NOCASE,
  lo_id TEXT,
  visible INTEGER NOT NULL,
  hidden INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_entity_list_name_buckets
  ON entity_list_name_buckets(type, lo_name, lo_id, visible, hidden);
CREATE TABLE IF NOT EXISTS entity_list_recent_buckets (
  type TEXT NOT NULL,
  lo_created TEXT,
  lo_updated TEXT,
  lo_id TEXT,
  visible INTEGER NOT NULL,
  hidden INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_entity_list_recent_buckets
  ON entity_list_recent_buckets(type, lo_created, lo_updated, lo_id, visible, hidden);
)sql";

// The hidden flag of the list row (or entity) whose id is idExpr: a member
// of a version set whose primary member is another entity.
std::string hiddenVersionOf(std::string_view idExpr) {
  // Take a set whose primary member m1 belongs to entity A and whose other member m2 belongs to B.
  // For B the primary's entity is A, which differs, so the expression yields 1; for A it compares
  // A with A and yields 0. An entity may hold several member rows, one per file, so EXISTS asks
  // whether one of them makes it hidden, and two files of A in A's own set leave A shown. Both
  // joins are inner: while primary_member_id names no stored member, no row matches and the entity
  // counts as shown.
  return fmt::format(
      "EXISTS (SELECT 1 FROM version_set_members member JOIN version_sets vs ON "
      "vs.id=member.set_id JOIN version_set_members pm ON pm.id=vs.primary_member_id "
      "WHERE member.entity_id={0} AND pm.entity_id<>{0})",
      idExpr);
}

// The hidden flags of the list rows of the entities the row source ids
// yields, recomputed.
std::string recomputeHidden(std::string_view ids) {
  // The id expression is pasted in twice as raw SQL, so it has to be a column reference, and a
  // qualified one: the three tables joined inside the subquery each have an id column, and a bare
  // id would not reach the outer row. Written as entity_list_rows.id, it ties the subquery to the
  // row being updated. The names member, vs and pm are taken by the subquery, so an outer table
  // under one of those aliases would be shadowed.
  const std::string hidden = hiddenVersionOf("entity_list_rows.id");
  // The flag expression serves twice, as the new value and as the test that it differs from the
  // stored one. Rows whose flag is already right are not written, so the count trigger does not
  // run for them. When a third member joins a set, ids names all three, but the newcomer alone
  // goes from 0 to 1 and is updated. ids must be a whole SELECT, since it sits inside IN (...); it
  // may use UNION, and an entity without a list row is simply not found. The version tables are
  // read as they stand after the change, hence the AFTER triggers.
  return fmt::format(
      "  UPDATE entity_list_rows SET hidden={0}\n   WHERE id IN ({1}) AND hidden IS NOT {0};\n",
      hidden, ids);
}

// The list row of the entity NEW.id as a row of NEW.type (when cond holds),
// written over any row it has.
std::string rowFromEntity(std::string_view cond) {
  // cond is pasted right behind e.id=NEW.id, so it must be empty or begin with " AND". The WHERE
  // also matters to SQLite's parser: without one, the ON of ON CONFLICT after a SELECT could be
  // taken for a join condition. If no entity has the id, nothing is selected and nothing written.
  // On a conflict the upsert updates the row in place, so the count update trigger sees its old
  // and new values; INSERT OR REPLACE would remove the old row without firing the delete trigger
  // unless recursive triggers were on, and the counts would drift.
  return fmt::format(
      "  INSERT INTO entity_list_rows(id, type, hidden, sort_name, created_at, updated_at)\n"
      "  SELECT e.id, NEW.type, {}, e.sort_name, e.created_at, e.updated_at\n"
      "    FROM entities e WHERE e.id=NEW.id{}\n"
      "  ON CONFLICT(id) DO UPDATE SET type=excluded.type, hidden=excluded.hidden,\n"
      "    sort_name=excluded.sort_name, created_at=excluded.created_at,\n"
      "    updated_at=excluded.updated_at;\n",
      hiddenVersionOf("e.id"), cond);
}

// The list row r ("NEW" or "OLD") added to (sign "+") or taken from (sign
// "-") its count and its bucket of each order.
std::string countRow(std::string_view r, std::string_view sign) {
  // Adding the first row of a type and flag creates its counter at 1; later ones raise it. Taking
  // away is a plain UPDATE, so a counter that falls to 0 stays stored, and a reader must expect a
  // zero as well as an absent row. When an album turns from shown to hidden, OLD with "-" moves
  // the counter (music.album, 0) from 10 to 9, and NEW with "+" moves (music.album, 1) from 4 to
  // 5. Any sign but "+" takes the second branch, yet the sign is also pasted into the bucket
  // statements below, so "+" and "-" are the two usable values.
  std::string out =
      sign == "+"
          ? fmt::format("  INSERT INTO entity_list_counts(type, hidden, n) VALUES ({0}.type, "
                        "{0}.hidden, 1)\n  ON CONFLICT(type, hidden) DO UPDATE SET n=n+1;\n",
                        r)
          : fmt::format("  UPDATE entity_list_counts SET n=n-1 WHERE type={0}.type AND "
                        "hidden={0}.hidden;\n",
                        r);
  // The bucket of each order: the one with the last bound at or before the
  // row in the list's order, else the head.
  const struct {
    // The comparison and the sort of each order belong together. Names ascend, so a bound in front
    // of the row is smaller and the greatest such bound wins: with bounds H and P, a row named
    // Miles falls into H. The recent order descends, so a bound in front of the row is a later
    // time, the comparison turns to >= and the smallest match wins: with bounds from 2024, 2022
    // and 2020, a row created in 2021 matches the first two and falls into 2022. Turning round one
    // without the other would count rows in the wrong bucket.
    std::string_view table, boundAtOrBefore, lastFirst;
  } orders[] = {
      {"entity_list_name_buckets", "(b.lo_name, b.lo_id) <= ({0}.sort_name, {0}.id)",
       "b.lo_name DESC, b.lo_id DESC"},
      {"entity_list_recent_buckets",
       "(b.lo_created, b.lo_updated, b.lo_id) >= ({0}.created_at, {0}.updated_at, {0}.id)",
       "b.lo_created, b.lo_updated, b.lo_id"},
  };
  // Both orders hold the same rows, so a change has to reach one bucket in each. The head bucket's
  // bounds are NULL, and a row comparison that starts with NULL is itself NULL, so the first
  // lookup cannot find the head; that is why a second lookup by lo_id IS NULL stands behind it in
  // the COALESCE. A row whose sort_name is NULL matches no name bound either and goes to the head,
  // which agrees with SQLite sorting NULL before every text in ascending order.
  for (const auto& o : orders) {
    // The condition carries its own {0} and is formatted first, because fmt does not expand
    // placeholders inside an argument; fmt::runtime is needed as that format string is not a
    // compile-time constant. The comparisons with 0 yield 1 or 0, so exactly one of the two
    // columns moves: for "+" and a hidden row, visible gains 0 and hidden gains 1. On the right of
    // SET, hidden is the bucket's own old figure, not the row's flag. While a type has no buckets,
    // both lookups give NULL, rowid=NULL matches nothing and the statement does nothing.
    out += fmt::format(
        "  UPDATE {1} SET visible=visible{2}({0}.hidden=0), hidden=hidden{2}({0}.hidden<>0)\n"
        "   WHERE rowid=COALESCE((SELECT b.rowid FROM {1} b WHERE b.type={0}.type AND {3}\n"
        "     ORDER BY {4} LIMIT 1),\n"
        "    (SELECT b.rowid FROM {1} b WHERE b.type={0}.type AND b.lo_id IS NULL));\n",
        r, o.table, sign, fmt::format(fmt::runtime(o.boundAtOrBefore), r), o.lastFirst);
  }
  // For one row the text holds three statements: its counter, its name bucket and its recent
  // bucket. They write three different tables and none reads what another wrote, so their order
  // does not matter. Each ends in a semicolon and a newline, which lets the update trigger join
  // the "-" text for OLD and the "+" text for NEW into one body of six statements.
  return out;
}

// The triggers that keep the list order current inside every write: rows
// follow the browse index rows of albums and tracks, their keys follow the
// entity, the hidden flag follows every change of a version set or its
// members (recomputed for the members of the sets a change touches), and
// the counts and bucket counts follow the rows.
std::string buildEntityListTriggers() {
  // The types that may have a list row. The trigger on a changed type fires whenever the type
  // differs, whatever it was or becomes, so its body uses this list to decide whether a new row is
  // due. The insert and delete triggers on hydrate_index spell the same two types in their WHEN,
  // so a further listed type has to be added in each of these places. The type stored in the list
  // row is that of the hydrate_index row, not entities.type.
  constexpr std::string_view kListed = "('music.album','music.track')";
  // The triggers work in two layers. The first writes entity_list_rows after changes to
  // hydrate_index, entities and the version tables; the last three sit on entity_list_rows and
  // move the counts. SQLite also fires triggers for rows that other triggers write, so the first
  // layer leaves the counts alone, and a direct write to entity_list_rows is counted as well. When
  // a type changes from album to track, the DELETE takes one from the albums and the INSERT adds
  // one to the tracks; when it changes to an unlisted type, the DELETE is all that takes effect.
  const struct {
    // The trigger's name, its event and table, and an optional WHEN, without the CREATE and BEGIN
    // that the loop adds. In trg_entity_list_count_update the column list alone is not enough: the
    // upsert in rowFromEntity assigns every column, changed or not, and so fires it each time. The
    // WHEN then stops a write that changed nothing before six statements run to no effect. A new
    // key column in the list would have to join both the column list and the WHEN.
    std::string_view head;
    // Whole statements, each closed by a semicolon. After a member row is deleted it can no longer
    // be found in version_set_members, so that body adds OLD.entity_id by hand; without it the
    // entity that left the set would keep its old flag. The update body does the same for both
    // ends of a move between sets. The key trigger compares sort_name under COLLATE BINARY because
    // the list column ignores case: a name changed from abba to ABBA would otherwise pass as equal
    // and the list would keep the old spelling.
    std::string body;
  } triggers[] = {
      {"trg_entity_list_hydrate_insert AFTER INSERT ON hydrate_index\n"
       "WHEN NEW.type IN ('music.album','music.track')",
       rowFromEntity("")},
      {"trg_entity_list_hydrate_delete AFTER DELETE ON hydrate_index\n"
       "WHEN OLD.type IN ('music.album','music.track')",
       "  DELETE FROM entity_list_rows WHERE id=OLD.id;\n"},
      {"trg_entity_list_hydrate_type AFTER UPDATE OF type ON hydrate_index\n"
       "WHEN OLD.type IS NOT NEW.type",
       "  DELETE FROM entity_list_rows WHERE id=OLD.id;\n" +
           rowFromEntity(fmt::format(" AND NEW.type IN {}", kListed))},
      {"trg_entity_list_entity_keys\nAFTER UPDATE OF sort_name, created_at, updated_at ON entities",
       "  UPDATE entity_list_rows SET sort_name=NEW.sort_name, created_at=NEW.created_at,\n"
       "    updated_at=NEW.updated_at\n"
       "   WHERE id=NEW.id AND (sort_name IS NOT NEW.sort_name COLLATE BINARY\n"
       "     OR created_at IS NOT NEW.created_at OR updated_at IS NOT NEW.updated_at);\n"},
      {"trg_entity_list_entity_delete AFTER DELETE ON entities",
       "  DELETE FROM entity_list_rows WHERE id=OLD.id;\n"},
      {"trg_entity_list_member_insert AFTER INSERT ON version_set_members",
       recomputeHidden("SELECT entity_id FROM version_set_members WHERE set_id=NEW.set_id")},
      {"trg_entity_list_member_delete AFTER DELETE ON version_set_members",
       recomputeHidden("SELECT OLD.entity_id UNION SELECT entity_id FROM version_set_members "
                       "WHERE set_id=OLD.set_id")},
      {"trg_entity_list_member_update AFTER UPDATE ON version_set_members",
       recomputeHidden("SELECT OLD.entity_id UNION SELECT NEW.entity_id UNION SELECT entity_id "
                       "FROM version_set_members WHERE set_id IN (OLD.set_id, NEW.set_id)")},
      {"trg_entity_list_set_insert AFTER INSERT ON version_sets",
       recomputeHidden("SELECT entity_id FROM version_set_members WHERE set_id=NEW.id")},
      {"trg_entity_list_set_update\nAFTER UPDATE OF id, primary_member_id ON version_sets",
       recomputeHidden(
           "SELECT entity_id FROM version_set_members WHERE set_id IN (OLD.id, NEW.id)")},
      {"trg_entity_list_set_delete AFTER DELETE ON version_sets",
       recomputeHidden("SELECT entity_id FROM version_set_members WHERE set_id=OLD.id")},
      {"trg_entity_list_count_insert AFTER INSERT ON entity_list_rows", countRow("NEW", "+")},
      {"trg_entity_list_count_delete AFTER DELETE ON entity_list_rows", countRow("OLD", "-")},
      {"trg_entity_list_count_update\n"
       "AFTER UPDATE OF type, hidden, sort_name, created_at, updated_at ON entity_list_rows\n"
       "WHEN OLD.type IS NOT NEW.type OR OLD.hidden IS NOT NEW.hidden\n"
       "  OR OLD.sort_name IS NOT NEW.sort_name COLLATE BINARY OR OLD.created_at IS NOT "
       "NEW.created_at\n  OR OLD.updated_at IS NOT NEW.updated_at",
       countRow("OLD", "-") + countRow("NEW", "+")},
  };
  // An entity's list row can be removed from two sides: by the trigger on entities and, when its
  // hydrate_index row goes as well, by the trigger there. Whichever DELETE comes second finds no
  // row. The count trigger runs once for each row really deleted, so the counts drop by one and
  // not by two. Keep the counting on entity_list_rows for this reason; done in the source
  // triggers, it would count such a deletion twice.
  std::string out;
  // SQLite refuses CREATE TRIGGER when the table the trigger sits on does not exist, while tables
  // named in a body are looked up when it fires. So hydrate_index, entities, the two version
  // tables and entity_list_rows must all be there before this text runs, and the sequence of the
  // triggers within it is free.
  for (const auto& t : triggers) {
    // IF NOT EXISTS goes by name alone: a catalogue that already holds a trigger of this name
    // keeps the body it has. A changed body therefore takes effect only where the old trigger has
    // been dropped first or the new one has another name. The body's closing newline puts END on
    // its own line, so a body must not leave its last statement open.
    out += fmt::format("CREATE TRIGGER IF NOT EXISTS {} BEGIN\n{}END;\n", t.head, t.body);
  }
  // Triggers see later writes only. Rows that hydrate_index held before these were created get no
  // list row, count or bucket from this text; they need a fill of their own.
  return out;
}

}  // namespace

// Builds the whole schema script: the four core runs in their fixed order, each followed by the
// parts that name its place. The core text can run again over an existing catalogue, since its
// objects are created with IF NOT EXISTS and the revision rows are seeded with INSERT OR IGNORE: a
// revision that stands at 57 is not set back to 0. A part is added as it is and has to keep to the
// same rule itself. With no parts, the result is the core script alone.
std::string schemaScriptWith(std::span<const SchemaPart> parts) {
  // The position in this array is the number a part's place is compared with, so the runs must
  // stay in the order of the SchemaPlace values, counted from 0. Each length is the array's size
  // less one, which leaves out the literal's closing NUL. Were it kept, it would end up in the
  // middle of the joined script, and SQLite stops reading SQL text at the first NUL, so the later
  // runs would be lost.
  static constexpr std::array<std::string_view, 4> kCore = {
      std::string_view(kCoreToRelationships, sizeof(kCoreToRelationships) - 1),
      std::string_view(kCoreToMatchReviews, sizeof(kCoreToMatchReviews) - 1),
      std::string_view(kCoreToVersionTriggers, sizeof(kCoreToVersionTriggers) - 1),
      std::string_view(kCoreContentRevision, sizeof(kCoreContentRevision) - 1),
  };
  // The order of the text matters more for some statements than for others. A REFERENCES clause
  // may name a table created further down, but CREATE INDEX and CREATE TRIGGER fail when their own
  // table is not there yet. A part that indexes media_tags, which the second run creates, would
  // fail on a new catalogue if it were placed after the first run, though it might pass on an old
  // one that already has the table. Try a moved part against an empty catalogue.
  std::string script;
  // With parts A at place 0, B at place 3 and C at place 0, the script becomes run 0, A, C, run 1,
  // run 2, run 3, B.
  for (std::size_t place = 0; place < kCore.size(); ++place) {
    script += kCore[place];
    // The whole list is walked again for each place, so the caller need not sort it by place, and
    // parts that share a place keep the order they were passed in. A part that builds on another
    // at the same place must come after it in the list.
    for (const SchemaPart& part : parts) {
      // A part whose place has a number past the last run matches no round and its text is left
      // out without an error, so a new SchemaPlace value needs a run of its own in the array
      // above. The text is joined with nothing in between: a part must consist of complete
      // statements and end with a semicolon, or its last statement runs into the CREATE that
      // follows.
      if (static_cast<std::size_t>(part.place) == place) script += part.text;
    }
  }
  // The result is one text of many statements. Semicolons also occur inside the trigger bodies,
  // and there are SQL comments between the tables, so it has to be run as a script by SQLite's own
  // parser; cutting it at every semicolon would break the triggers apart.
  return script;
}

// The tables of the list order, kept apart from the four core runs, so a catalogue made from those
// runs alone does not have them. This script has to run before entityListTriggersScript, whose
// count triggers sit on entity_list_rows. It creates empty tables and leaves existing ones as they
// are. The view points into a constant array and stays valid for the life of the program.
std::string_view entityListTablesScript() {
  // The length leaves out the closing NUL, as for the core runs.
  return {kEntityListTables, sizeof(kEntityListTables) - 1};
}

// The triggers that go with entityListTablesScript. Unlike that text, this one is put together at
// run time from the shared pieces above, so that the hidden test and the counting are spelled once
// and stay alike in every trigger that uses them.
std::string_view entityListTriggersScript() {
  // Built on the first call and kept; C++ guarantees that a local static is initialised once even
  // when several threads arrive together, the others waiting for it.
  static const std::string script = buildEntityListTriggers();
  // The view refers to the static string, not to a temporary, so callers may keep it while the
  // program runs, up to the destruction of statics at exit.
  return script;
}

// Runs the statements once for a catalogue and records that in meta under the marker. The record
// is written in the same transaction as the statements, so a failure on the way leaves no marker
// and a later call begins again from the first statement. The meta table must already exist, which
// means the schema script comes first. Each fill needs a marker of its own: two fills sharing one
// would leave the second undone. Success is returned both when the fill ran and when it had been
// done before.
base::Error fillOnce(base::sqlite::Pool& db, std::string_view marker,
                     std::initializer_list<std::string_view> statements) {
  // The function takes no context from its caller, so the caller has no handle here to cancel a
  // long fill; the same context serves the check and the writes.
  const base::Context ctx = base::Context::Background();
  // Set from inside the row callback. A query that finds no row does not call it, so the starting
  // false is what stands for a catalogue not yet filled.
  bool filled = false;
  // An Error tests true when something failed, so the branch below is the failure path. key is the
  // primary key of meta, so at most one row comes back. The marker is bound as a parameter, not
  // pasted into the SQL, and may hold quotes or other characters without changing the statement;
  // the string_view is copied into a string for the binding.
  if (base::Error err = db.Query(ctx, "SELECT 1 FROM meta WHERE key=?", {std::string(marker)},
                                 [&](const base::sqlite::Row&) {
                                   // The row's presence is the whole answer. Its value is not
                                   // selected, so setting it to '0' would not make the fill run
                                   // again; the row would have to be deleted.
                                   filled = true;
                                   // A default Error means no failure; a real one here would
                                   // report the query as failed and turn a filled catalogue into
                                   // an error for the caller.
                                   return base::Error();
                                 })) {
    // A failed read must not pass for an unfilled catalogue. With a missing meta table, for
    // instance, the caller gets the error and no statement has run.
    return err;
  }
  // A catalogue that has the marker is done after this one small read: no transaction is begun and
  // the write lock is not asked for, so the call costs little when repeated at every open.
  if (filled) return base::Error();
  // An immediate transaction takes SQLite's write lock at the start instead of at the first write.
  // A fill usually reads tables to write others; in a deferred transaction the step from reading
  // to writing can fail as busy when another connection has written in between, and part of the
  // work would already be done.
  auto tx = db.Begin(ctx, /*immediate=*/true);
  // Without the transaction nothing has been changed, so the error can be passed on with no
  // cleanup.
  if (!tx) return tx.error();
  // The statements run in the order given and inside one transaction, so a later one sees the rows
  // an earlier one wrote: rows first, then totals drawn from them, would be a valid list. An empty
  // list is allowed and writes the marker alone.
  for (std::string_view q : statements) {
    // Here the test is the other way round from the query above: Exec gives back a result that
    // tests true on success, so the negation marks the failure. Returning at this point skips the
    // marker and the Commit, so the statements that did succeed are not committed on their own.
    if (auto done = tx->Exec(ctx, q); !done) return done.error();
  }
  // The marker comes last and before the Commit, which ties it to the work: a catalogue has both
  // or neither. Written in a transaction of its own beforehand, a failing statement would leave
  // the catalogue marked but unfilled, and no later call would mend it. OR REPLACE accepts a
  // marker row that is already there instead of failing on the primary key. When the statements of
  // a fill change, catalogues that hold the marker will not run the new ones, so such a change
  // needs a new marker name.
  if (auto done = tx->Exec(ctx, "INSERT OR REPLACE INTO meta(key,value) VALUES(?,'1')",
                           {std::string(marker)});
      !done) {
    // A marker that cannot be written counts as a failure of the whole fill. Going on to commit
    // would keep the filled rows without their record, and the next call would run the same
    // statements over them.
    return done.error();
  }
  // The commit can fail too, and its error is the function's result; until it succeeds, neither
  // the filled rows nor the marker count as stored, so a caller must not take the fill as done
  // before it has seen this result.
  return tx->Commit();
}

}  // namespace orvane::graph
