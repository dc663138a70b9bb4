-- Resume points from before profiles owned them: one per entity, no
-- profile column. One profile was stored with a blank owner.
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
  ('movie1', 'movies.movie', 'Alien', 'alien', NULL, 'movies', NULL, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z'),
  ('movie2', 'movies.movie', 'Heat', 'heat', NULL, 'movies', NULL, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z'),
  ('ep1', 'tv.episode', 'Pilot', 'pilot', NULL, 'tv', NULL, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z');

CREATE TABLE profiles (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL DEFAULT 'owner',
  name TEXT NOT NULL,
  pin_hash TEXT,
  created_at TEXT NOT NULL
);
INSERT INTO profiles VALUES
  ('guest', '  ', 'Guest', NULL, '2022-06-01T00:00:00.000000000Z'),
  ('kids', 'member1', 'Kids', NULL, '2022-06-02T00:00:00.000000000Z');

CREATE TABLE playback_progress (
  id TEXT PRIMARY KEY,
  entity_id TEXT NOT NULL UNIQUE REFERENCES entities(id) ON DELETE CASCADE,
  position_sec REAL NOT NULL DEFAULT 0,
  duration_sec REAL,
  completed INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_progress_updated ON playback_progress(updated_at DESC);
INSERT INTO playback_progress VALUES
  ('p1', 'movie1', 1234.5, 7000.25, 0, '2023-06-01T20:00:00Z'),
  ('p2', 'movie2', 0, NULL, 1, '2023-06-02T20:00:00Z'),
  ('p3', 'ep1', 61.0, 1800, 0, '2023-06-03T20:00:00Z');
