-- An entities table from the layout that made names unique per type in the
-- table itself (albums included), with the rows that hang off it: file
-- links, relationships, artwork and outside identifiers. It also carries an
-- index and a trigger of its own that the rebuild must keep.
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
  ('file1', 'lib1', 'file:///music/queen/01.flac', '/music/queen/01.flac', 100, NULL, NULL, 'flac', 'audio', 'scanned'),
  ('file2', 'lib1', 'file:///music/queen/02.flac', '/music/queen/02.flac', 200, NULL, NULL, 'flac', 'audio', 'scanned');

CREATE TABLE entities (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  canonical_name TEXT NOT NULL,
  sort_name TEXT,
  description TEXT,
  mode_id TEXT,
  attrs TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(type, canonical_name)
);
CREATE INDEX idx_entities_type ON entities(type);
CREATE INDEX idx_entities_legacy_name ON entities(canonical_name);
CREATE TABLE entity_rename_log (entity_id TEXT, old_name TEXT, new_name TEXT);
CREATE TRIGGER legacy_entity_rename AFTER UPDATE OF canonical_name ON entities
BEGIN
  INSERT INTO entity_rename_log VALUES (OLD.id, OLD.canonical_name, NEW.canonical_name);
END;
INSERT INTO entities VALUES
  ('album1', 'music.album', 'Greatest Hits', 'greatest hits', NULL, 'music', '{"albumId":"src:1"}', '2023-01-02T03:04:05Z', '2023-01-02T03:04:05Z'),
  ('artist1', 'music.artist', 'Queen', 'queen', 'Band', 'music', NULL, '2023-01-02T03:04:05Z', '2023-01-02T03:04:05Z'),
  ('track1', 'music.track', 'Bohemian Rhapsody', 'bohemian rhapsody', NULL, 'music', '{"albumId":"album1"}', '2023-01-02T03:04:05Z', '2023-01-02T03:04:05Z'),
  ('track2', 'music.track', 'Somebody to Love', 'somebody to love', NULL, 'music', '{"albumId":"album1"}', '2023-01-02T03:04:05Z', '2023-01-02T03:04:05Z');

CREATE TABLE relationships (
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
INSERT INTO relationships VALUES
  ('rel1', 'album1', 'artist1', 'music.by', 'album_artist', 'scan', 1.0, '2023-01-02T03:04:05Z'),
  ('rel2', 'album1', 'track1', 'music.has_track', NULL, 'scan', NULL, '2023-01-02T03:04:05Z'),
  ('rel3', 'album1', 'track2', 'music.has_track', NULL, 'scan', NULL, '2023-01-02T03:04:05Z');

CREATE TABLE file_entities (
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  role TEXT,
  PRIMARY KEY(file_id, entity_id, role)
);
INSERT INTO file_entities VALUES
  ('file1', 'track1', 'primary'),
  ('file2', 'track2', 'primary'),
  ('file1', 'album1', 'member');

CREATE TABLE artwork (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  uri TEXT NOT NULL,
  source TEXT,
  UNIQUE(entity_id, kind, uri)
);
INSERT INTO artwork VALUES
  ('art1', 'album1', 'cover', 'file:///music/queen/cover.jpg', 'sidecar');

CREATE TABLE external_ids (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  external_id TEXT NOT NULL,
  url TEXT,
  UNIQUE(entity_id, provider)
);
INSERT INTO external_ids VALUES
  ('x1', 'artist1', 'musicbrainz.artist', '0383dadf-2a4e-4d10-a46a-e9e041da8eb3', NULL);
