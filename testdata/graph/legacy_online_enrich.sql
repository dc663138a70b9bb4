-- Online enrichment jobs from before stages and priorities were stored, with
-- the entity facts the priority rule reads. One job outlived its entity.
CREATE TABLE entities (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  canonical_name TEXT NOT NULL,
  sort_name TEXT,
  description TEXT,
  mode_id TEXT,
  attrs TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
INSERT INTO entities VALUES
  ('album', 'music.album', 'Album', NULL, NULL, 'music', NULL, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z'),
  ('track-print', 'music.track', 'Fingerprinted', NULL, NULL, 'music', NULL, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z'),
  ('track-mbid', 'music.track', 'Identified', NULL, NULL, 'music', NULL, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z'),
  ('track-blank', 'music.track', 'Blank print', NULL, NULL, 'music', NULL, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z'),
  ('genre', 'music.genre', 'Jazz', NULL, NULL, 'music', NULL, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z'),
  ('show', ' tv.show ', 'Show', NULL, NULL, 'tv', NULL, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z');

CREATE TABLE observations (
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
INSERT INTO observations (id, subject_type, subject_id, namespace, key, value_type, text_value, created_at) VALUES
  ('o1', 'entity', 'track-print', 'local.audio', 'chromaprint', 'text', 'AQADtJ', '2023-01-01T00:00:00Z'),
  ('o2', 'entity', 'track-mbid', 'local.audio', 'chromaprint', 'text', 'AQADzz', '2023-01-01T00:00:00Z'),
  ('o3', 'entity', 'track-blank', 'local.audio', 'chromaprint', 'text', '   ', '2023-01-01T00:00:00Z'),
  ('o4', 'file', 'album', 'local.audio', 'chromaprint', 'text', 'AQAD00', '2023-01-01T00:00:00Z');

CREATE TABLE external_ids (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  external_id TEXT NOT NULL,
  url TEXT,
  UNIQUE(entity_id, provider)
);
INSERT INTO external_ids VALUES
  ('x1', 'track-mbid', 'musicbrainz.recording', 'b1a9c0e9-d987-4042-ae91-78d6a3267d69', NULL);

CREATE TABLE online_enrich_queue (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL UNIQUE REFERENCES entities(id) ON DELETE CASCADE,
  payload_json TEXT NOT NULL,
  force INTEGER NOT NULL DEFAULT 0,
  rerun_requested INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  locked_at TEXT
);
INSERT INTO online_enrich_queue (id, entity_id, payload_json, status, created_at, updated_at) VALUES
  ('j-album', 'album', '{"version":2,"stageKey":"artwork","stageLabel":"Artwork"}', 'pending', '2023-01-01T00:00:00.000000000Z', '2023-01-01T00:00:00.000000000Z'),
  ('j-print', 'track-print', '{not json', 'pending', '2023-01-01T00:00:00.000000000Z', '2023-01-01T00:00:00.000000000Z'),
  ('j-mbid', 'track-mbid', '{"version":2,"stageKey":" bios ","stageLabel":"Bios and reviews"}', 'running', '2023-01-01T00:00:00.000000000Z', '2023-01-01T00:00:00.000000000Z'),
  ('j-blank', 'track-blank', '{"version":2,"stageKey":"  ","stageLabel":""}', 'failed', '2023-01-01T00:00:00.000000000Z', '2023-01-01T00:00:00.000000000Z'),
  ('j-genre', 'genre', '[1,2]', 'completed', '2023-01-01T00:00:00.000000000Z', '2023-01-01T00:00:00.000000000Z'),
  ('j-show', 'show', '{"stageKey":"extras"}', 'pending', '2023-01-01T00:00:00.000000000Z', '2023-01-01T00:00:00.000000000Z'),
  ('j-gone', 'deleted-entity', '{"stageKey":"artwork_bios","stageLabel":"Artwork and bios"}', 'pending', '2023-01-01T00:00:00.000000000Z', '2023-01-01T00:00:00.000000000Z');
