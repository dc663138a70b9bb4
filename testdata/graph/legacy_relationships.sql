-- Relationships written before claims existed, one per kind of source, and
-- one relationship that already has a claim of its own.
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
  ('a', 'music.album', 'A', NULL, NULL, 'music', NULL, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z'),
  ('b', 'music.artist', 'B', NULL, NULL, 'music', NULL, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z');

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
  ('r-manual', 'a', 'b', 'music.by', 'manual', 'Owner MANUAL edit', 1.0, '2023-01-01T00:00:01Z'),
  ('r-lock', 'a', 'b', 'music.by', 'lock', 'locked', 0.5, '2023-01-01T00:00:02Z'),
  ('r-sidecar', 'a', 'b', 'music.by', 'sidecar', 'sidecar', 0.9, '2023-01-01T00:00:03Z'),
  ('r-plex', 'a', 'b', 'music.by', 'plex', 'import.Plex', NULL, '2023-01-01T00:00:04Z'),
  ('r-local', 'a', 'b', 'music.by', 'local', 'local', 0.7, '2023-01-01T00:00:05Z'),
  ('r-crossmedia', 'a', 'b', 'music.by', 'crossmedia', 'crossmedia-link', 0.2, '2023-01-01T00:00:06Z'),
  ('r-musicbrainz', 'a', 'b', 'music.by', 'mb', 'musicbrainz', 0.8, '2023-01-01T00:00:07Z'),
  ('r-empty', 'a', 'b', 'music.by', 'empty', '', 0.6, '2023-01-01T00:00:08Z'),
  ('r-null', 'b', 'a', 'music.by', NULL, NULL, NULL, '2023-01-01T00:00:09Z'),
  ('r-claimed', 'b', 'a', 'music.related', '', 'scan', 1.0, '2023-01-01T00:00:10Z');

CREATE TABLE relationship_claims (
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
INSERT INTO relationship_claims VALUES
  ('claim1', 'r-claimed', 'b', 'a', 'music.related', '', 'scan', 1.0, 50, 'accepted', 'tag', NULL,
   '2023-02-01T00:00:00.000000000Z', '2023-02-01T00:00:00.000000000Z');
