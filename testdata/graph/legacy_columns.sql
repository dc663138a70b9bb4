-- A catalogue written before the scan retry columns, the artwork details,
-- field-candidate and queue priorities, the queue flags, profile owners,
-- collection descriptions and vector spaces existed. It still holds the
-- retired claim indexes of the file queues and an older definition of the
-- field-candidate election index.
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);
INSERT INTO meta(key, value) VALUES ('schema_version', '14');

CREATE TABLE libraries (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  mode_id TEXT NOT NULL,
  library_type TEXT NOT NULL,
  visibility TEXT NOT NULL DEFAULT 'visible',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
INSERT INTO libraries VALUES
  ('lib1', 'Music', 'music', 'music', 'visible', '2023-01-02T03:04:05Z', '2023-01-02T03:04:05Z');

CREATE TABLE library_scan_state (
  library_id TEXT PRIMARY KEY REFERENCES libraries(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  requested_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  last_error TEXT
);
INSERT INTO library_scan_state VALUES
  ('lib1', 'completed', '2023-01-02T03:04:05Z', '2023-01-02T03:04:06Z', '2023-01-02T03:05:00Z', NULL);

CREATE TABLE files (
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
INSERT INTO files VALUES
  ('file1', 'lib1', 'file:///music/a.flac', '/music/a.flac', 1234, '2022-12-01T00:00:00Z', NULL, 'flac', 'audio', 'scanned'),
  ('file2', 'lib1', 'file:///music/b.mp3', '/music/b.mp3', 99, NULL, 'abc', 'mp3', 'audio', 'pending');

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
  ('album1', 'music.album', 'Blue', 'blue', NULL, 'music', '{"year":1971}', '2023-01-02T03:04:05Z', '2023-01-02T03:04:05Z'),
  ('artist1', 'music.artist', 'Joni Mitchell', 'mitchell, joni', 'Singer', 'music', NULL, '2023-01-02T03:04:05Z', '2023-01-03T00:00:00Z');

CREATE TABLE artwork (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  uri TEXT NOT NULL,
  source TEXT,
  UNIQUE(entity_id, kind, uri)
);
INSERT INTO artwork VALUES
  ('art1', 'album1', 'cover', 'file:///music/cover.jpg', ' Embedded '),
  ('art2', 'album1', 'poster', 'https://img.example/blue.jpg', 'coverartarchive'),
  ('art3', 'artist1', 'photo', 'file:///music/joni.jpg', NULL);

CREATE TABLE entity_field_candidates (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  field TEXT NOT NULL,
  source TEXT NOT NULL,
  source_revision TEXT NOT NULL DEFAULT '',
  value_json TEXT NOT NULL DEFAULT 'null',
  value_hash TEXT NOT NULL,
  locked INTEGER NOT NULL DEFAULT 0,
  selected_at TEXT NOT NULL,
  UNIQUE(entity_id, field, source, source_revision)
);
CREATE INDEX idx_entity_field_candidates_selected
  ON entity_field_candidates(entity_id, field, locked DESC, source, selected_at DESC);
INSERT INTO entity_field_candidates VALUES
  ('cand1', 'album1', 'description', 'manual', '', '"A classic"', 'h1', 1, '2023-02-01T00:00:00.000000000Z'),
  ('cand2', 'album1', 'description', 'musicbrainz', 'r7', '"Album"', 'h2', 0, '2023-02-02T00:00:00.000000000Z');

CREATE TABLE metadata_queue (
  id TEXT PRIMARY KEY,
  file_id TEXT NOT NULL UNIQUE REFERENCES files(id) ON DELETE CASCADE,
  mode_id TEXT NOT NULL,
  request_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  locked_at TEXT
);
CREATE INDEX idx_metadata_queue_claim ON metadata_queue(status, updated_at, created_at, id);
INSERT INTO metadata_queue VALUES
  ('mq1', 'file1', 'music', '{"fileId":"file1"}', 'pending', 2, 'timeout', '2023-03-01T00:00:00.000000000Z', '2023-03-01T00:00:01.000000000Z', NULL);

CREATE TABLE analysis_queue (
  id TEXT PRIMARY KEY,
  file_id TEXT NOT NULL UNIQUE REFERENCES files(id) ON DELETE CASCADE,
  mode_id TEXT NOT NULL,
  request_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  locked_at TEXT
);
CREATE INDEX idx_analysis_queue_claim ON analysis_queue(status, updated_at, created_at, id);
INSERT INTO analysis_queue VALUES
  ('aq1', 'file1', 'music', '{}', 'running', 1, NULL, '2023-03-01T00:00:00.000000000Z', '2023-03-01T00:00:02.000000000Z', '2023-03-01T00:00:02.000000000Z'),
  ('aq2', 'file2', 'music', '{}', 'failed', 5, 'decode error', '2023-03-01T00:00:00.000000000Z', '2023-03-01T00:00:03.000000000Z', NULL);

CREATE TABLE enrich_queue (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL UNIQUE REFERENCES entities(id) ON DELETE CASCADE,
  force INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  locked_at TEXT
);
INSERT INTO enrich_queue VALUES
  ('eq1', 'album1', 1, 'completed', 1, NULL, '2023-03-02T00:00:00.000000000Z', '2023-03-02T00:10:00.000000000Z', NULL);

CREATE TABLE metadata_refresh_queue (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL UNIQUE REFERENCES entities(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  locked_at TEXT
);
INSERT INTO metadata_refresh_queue VALUES
  ('rq1', 'artist1', 'pending', 0, NULL, '2023-03-03T00:00:00.000000000Z', '2023-03-03T00:00:00.000000000Z', NULL);

-- Vectors keyed without a space.
CREATE TABLE feature_vectors (
  id TEXT PRIMARY KEY,
  subject_type TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  model TEXT NOT NULL,
  model_version TEXT NOT NULL DEFAULT '',
  dim INTEGER NOT NULL,
  vector_blob BLOB,
  norm REAL,
  quantized_blob BLOB,
  created_at TEXT NOT NULL,
  provenance_id TEXT REFERENCES provenance(id) ON DELETE SET NULL,
  UNIQUE(subject_type, subject_id, model, model_version)
);
INSERT INTO feature_vectors VALUES
  ('fv1', 'entity', 'album1', 'text-embed', 'v1', 2, X'0000803F00000040', 2.236, NULL, '2023-04-01T00:00:00Z', NULL),
  ('fv2', 'entity', 'album1', 'local-audio-dsp', '3', 2, X'000000000000803F', 1.0, X'7F', '2023-04-01T00:00:00Z', NULL);

CREATE TABLE profiles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  pin_hash TEXT,
  created_at TEXT NOT NULL
);
INSERT INTO profiles VALUES
  ('default', 'Family', NULL, '2022-06-01T00:00:00.000000000Z'),
  ('kids', 'Kids', 'pinhash', '2022-06-02T00:00:00.000000000Z');

CREATE TABLE collections (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  media_scope TEXT NOT NULL DEFAULT 'global',
  query TEXT,
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL
);
INSERT INTO collections VALUES
  ('col1', 'Road trip', 'static', 'music', NULL, 'owner', '2023-05-01T00:00:00Z');
