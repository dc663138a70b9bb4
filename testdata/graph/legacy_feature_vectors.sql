-- A vector table that already has a space column but whose unique key still
-- leaves the space out, with rows whose space was written empty.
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
  space TEXT NOT NULL DEFAULT '',
  UNIQUE(subject_type, subject_id, model, model_version)
);
CREATE INDEX idx_feature_vectors_subject ON feature_vectors(subject_type, subject_id);
INSERT INTO feature_vectors
  (id, subject_type, subject_id, model, model_version, dim, vector_blob, norm, quantized_blob, created_at, provenance_id, space)
VALUES
  ('fv-text-empty', 'entity', 'e1', 'text-embed', 'v1', 2, X'0000803F00000040', 2.236, NULL, '2023-04-01T00:00:00Z', NULL, ''),
  ('fv-text-sem', 'entity', 'e2', 'text-embed', 'v1', 2, X'0000803F0000803F', 1.414, X'0102', '2023-04-02T00:00:00Z', NULL, 'semantic'),
  ('fv-audio-empty', 'entity', 'e1', 'local-audio-dsp', '3', 1, X'0000803F', 1.0, NULL, '2023-04-03T00:00:00Z', NULL, ''),
  ('fv-audio-sem', 'file', 'f1', 'local-audio-dsp', '3', 1, X'00000040', 2.0, NULL, '2023-04-04T00:00:00Z', NULL, 'semantic'),
  ('fv-other-space', 'entity', 'e3', 'clip', '', 1, NULL, NULL, NULL, '2023-04-05T00:00:00Z', NULL, 'image');
