// Tests of the catalogue schema script on a temporary database file with
// foreign keys enforced: the exact set and order of objects, idempotence,
// keys and constraints, cascades, and the play-count and revision triggers.
#include "graph/open/catalogue_schema.h"
#include "graph/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane::graph {
namespace {

// A minimal handle over the C API, enough for these tests.
class Db {
 public:
  // Opens the file for reading and writing and creates it when it is missing. A failed open is
  // recorded as a non-fatal failure, because gtest's ASSERT macros return from the function and
  // cannot be used in a constructor. SQLite normally leaves a handle in db_ even after a failed
  // open, which is why its message can be read here and why the destructor closes it either way.
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
    // Result codes on this connection now carry the extended value, so a broken unique key answers
    // SQLITE_CONSTRAINT_UNIQUE and not just the general SQLITE_CONSTRAINT. KeysAndChecks needs
    // that difference to tell a UNIQUE refusal from a CHECK or a foreign key one.
    sqlite3_extended_result_codes(db_, 1);
  }
  // The object owns the connection, so copying is deleted below: two copies would close one handle
  // twice. Rows finalizes its statement before it returns, so no open statement keeps the
  // connection alive past this close.
  ~Db() { sqlite3_close_v2(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one or more statements; answers the extended result code.
  int Exec(std::string_view sql) {
    // sqlite3_exec reads up to a terminating NUL, which a string_view does not promise, so the
    // text is copied into a std::string first.
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    // The message is memory allocated by SQLite, so it is copied before the free below. On success
    // err stays null and lastError_ becomes empty, so it describes the latest Exec and not an
    // older failure. sqlite3_free accepts null, so no branch is needed. Failures inside Rows are
    // reported there and do not reach lastError_.
    lastError_ = err ? err : "";
    sqlite3_free(err);
    // sqlite3_exec stops at the first statement that fails. Outside a transaction the statements
    // before it are already committed, so a refused script can leave part of its work behind;
    // inside a savepoint, as in KeysAndChecks, the caller can roll that part back. The code is
    // read at once, before another call on the connection can replace it.
    return rc == SQLITE_OK ? SQLITE_OK : sqlite3_extended_errcode(db_);
  }
  void MustExec(std::string_view sql) {
    // ASSERT_EQ needs a function returning void and leaves just this function, not the test that
    // called it. After a failure here the test is marked failed but carries on, so later
    // expectations may fail as a consequence; the first reported failure, with its message and
    // SQL, is the one to read.
    ASSERT_EQ(Exec(sql), SQLITE_OK) << lastError_ << "\n" << sql;
  }

  // Every row of a query, each column as text ("<null>" for NULL).
  std::vector<std::vector<std::string>> Rows(std::string_view sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    // The length is passed along with the pointer, so unlike Exec this needs no terminated copy.
    // The null last argument drops the position after the first statement: a text holding several
    // statements would have its first one prepared and the rest ignored, so Rows takes one query
    // at a time.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << "\n" << sql;
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // SQLite converts the value to text, so numbers compare as strings, for example "0" for a
        // revision of 0. The pointer belongs to the statement and ends with the next step or the
        // finalize, so emplace_back copies the bytes at once. It is null for an SQL NULL, which
        // must not reach the std::string constructor, hence the substitute word.
        const unsigned char* t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string Text(std::string_view sql) {
    auto rows = Rows(sql);
    // Answers the first column of the first row and ignores the rest. An empty result gives "<no
    // row>", distinct from the "<null>" of Rows, so an expectation of "<null>" proves that the row
    // survived and lost just its value. DeletesCascadeAlongReferences relies on this for the
    // provenance and identity claim rows.
    if (rows.empty() || rows[0].empty()) return "<no row>";
    return rows[0][0];
  }
  // std::stoll throws when the text does not start with a number, so a query that finds no row or
  // a NULL raises an exception instead of passing as 0. COUNT and the singleton revision rows give
  // a number as long as their table and row exist.
  int64_t Int(std::string_view sql) { return std::stoll(Text(sql)); }

  const std::string& lastError() const { return lastError_; }

 private:
  sqlite3* db_ = nullptr;
  std::string lastError_;
};

// Gives each test its own database file with the full schema script already run and foreign keys
// enforced. Rows are not seeded here: a test that needs them calls SeedBasics itself, which keeps
// the untouched state available to the tests that compare the object lists or the starting
// revision.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and the process id make the path distinct, for example
    // schema_DefaultsOfNewRows_4711.db, so tests of this fixture can run at the same time in
    // separate processes without opening each other's file.
    path_ = std::filesystem::path(::testing::TempDir()) /
            (std::string("schema_") + info->name() + "_" + std::to_string(::getpid()) + ".db");
    // A file left by an earlier run with the same name would already hold tables, and the guarded
    // statements would then skip them, so the test would look at the old schema. Removing a file
    // that does not exist is no error.
    std::filesystem::remove(path_);
    db_ = std::make_unique<Db>(path_.string());
    // SQLite enforces foreign keys per connection, and the setting has no effect inside an open
    // transaction, so it is set right after opening. Without enforcement the cascades would not
    // run and the deletes expected to be refused would succeed.
    db_->MustExec("PRAGMA foreign_keys=ON");
    db_->MustExec("PRAGMA synchronous=OFF");  // no fsync per statement in tests
    // The whole script goes through one Exec call, the multi-statement execution that the
    // catalogue's open is described as using. A statement that fails here stops the script, so the
    // objects after it would be missing from the lists compared below.
    db_->MustExec(schemaScript());
  }
  void TearDown() override {
    // The connection is closed before its file is removed. The rollback journal sits beside the
    // database under the same name with "-journal" added, and is normally gone by then; the second
    // removal covers one that was left behind.
    db_.reset();
    std::filesystem::remove(path_);
    std::filesystem::remove(path_.string() + "-journal");
  }

  Db& db() { return *db_; }
  // Reads the counter that the migration_rev_ triggers advance. The value is an absolute total
  // that also includes what SeedBasics caused, so the step tests compare a reading before and
  // after each statement and do not expect fixed numbers.
  int64_t Revision() {
    return db().Int("SELECT revision FROM migration_graph_revision WHERE singleton=1");
  }

  // The rows the migration steps seed, plus one library, two entities and
  // the owner's library for the behavioural cases.
  void SeedBasics() {
    // The order follows the references: the user before the profile that names it, the library
    // before any file. The ids 'owner' and 'default' are not free choices. profiles.user_id
    // defaults to 'owner' and play_events.profile_id to 'default', so inserts that leave those
    // columns out need these two rows to satisfy the foreign keys. The value 't' stands in for
    // timestamps wherever a test does not look at them.
    db().MustExec(R"sql(
      INSERT INTO users(id,display_name,role,created_at,updated_at)
        VALUES('owner','Owner','owner','t','t');
      INSERT INTO profiles(id,user_id,name,created_at) VALUES('default','owner','Default','t');
      INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at)
        VALUES('lib','Music','music','music','t','t');
      INSERT INTO entities(id,type,canonical_name,created_at,updated_at)
        VALUES('e1','music.artist','Artist One','t','t'),
              ('e2','music.artist','Artist Two','t','t');
    )sql");
  }

  std::filesystem::path path_;
  // Held by pointer so that SetUp can open it once the path is known and TearDown can close it
  // before removing the file.
  std::unique_ptr<Db> db_;
};

// One expected index or trigger with the table it belongs to, as plain literals so that the long
// lists below can be written as brace pairs. Expected turns them into strings before anything is
// compared.
struct Named {
  const char* table;
  const char* name;
};

// Schema objects of one type in creation order, without the indexes SQLite
// makes for table constraints.
std::vector<std::pair<std::string, std::string>> Objects(Db& db, const char* type) {
  // Reads sqlite_master in rowid order, which is creation order here because the script is the
  // sole thing that has run and it starts from an empty file. The order therefore shows where a
  // statement stands in the script, and moving one changes the result even when the set of objects
  // stays the same.
  std::vector<std::pair<std::string, std::string>> out;
  // In LIKE an underscore matches any character, so it is escaped to mean itself; the doubled
  // backslashes are the C++ spelling of one. The filter drops SQLite's own names such as
  // sqlite_autoindex_..., whose numbering follows the constraints of a table. Uniqueness declared
  // inside a table is therefore not visible in the index list and is covered by KeysAndChecks
  // instead.
  for (auto& row : db.Rows(std::string("SELECT tbl_name, name FROM sqlite_master WHERE type='") +
                           type + "' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid")) {
    out.emplace_back(row[0], row[1]);
  }
  return out;
}

// Brings the literals into the shape Objects returns. Comparing std::string pairs compares the
// contents, where const char* would compare addresses, and it lets gtest print both lists when
// they differ.
std::vector<std::pair<std::string, std::string>> Expected(const std::vector<Named>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& n : list) out.emplace_back(n.table, n.name);
  return out;
}

TEST_F(SchemaTest, CreatesExactlyTheCatalogueTablesInOrder) {
  // The position of a name counts as much as its presence, so a new table has to be entered where
  // its CREATE stands in the script. attribute_member_rels and attribute_members follow
  // relationships, and unmatched_files follows match_reviews, in line with two of the SchemaPlace
  // values. entity_list_rows and entity_list_counts are absent, since entityListTablesScript() is
  // a separate script that this fixture does not run.
  const std::vector<const char*> want = {
      "meta",
      "settings",
      "secrets",
      "scheduled_task_receipts",
      "libraries",
      "library_folders",
      "users",
      "identity_bindings",
      "library_grants",
      "invitations",
      "access_audit",
      "library_scan_state",
      "files",
      "music_file_fingerprints",
      "entities",
      "entity_canonical_map",
      "music_file_album_sources",
      "relationships",
      "attribute_member_rels",
      "attribute_members",
      "relationship_claims",
      "file_entities",
      "external_ids",
      "artwork",
      "artwork_selections",
      "artwork_materialize_queue",
      "raw_payloads",
      "provenance",
      "observations",
      "media_tags",
      "file_media_info",
      "file_streams",
      "file_chapters",
      "lyrics",
      "feature_vectors",
      "taste_vectors",
      "waveform_peaks",
      "relationship_attrs",
      "identity_claims",
      "identity_locks",
      "entity_field_candidates",
      "entity_presentation_sources",
      "version_sets",
      "version_set_members",
      "match_reviews",
      "unmatched_files",
      "music_repair_journal",
      "entity_enrich",
      "enrich_provider_state",
      "metadata_queue",
      "analysis_queue",
      "enrich_queue",
      "online_enrich_queue",
      "metadata_refresh_queue",
      "play_events",
      "collections",
      "collection_items",
      "profiles",
      "playback_progress",
      "watched_rollups",
      "favorites",
      "reference_cache",
      "import_sources",
      "import_runs",
      "import_items",
      "import_parts",
      "import_matches",
      "import_part_matches",
      "import_path_maps",
      "import_applied_facts",
      "import_user_state",
      "migration_graph_revision",
      "music_graph_revision",
      "external_id_revision",
      "version_set_inputs",
      "version_set_reconciled",
      "content_revision",
  };
  std::vector<std::string> got;
  // For a table, tbl_name and name are the same, so one of the two is enough.
  for (auto& [table, name] : Objects(db(), "table")) got.push_back(name);
  EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.end()));
}

TEST_F(SchemaTest, CreatesExactlyTheCatalogueIndexesInOrder) {
  // Each pair names the owning table too, so an index that keeps its name but moves to another
  // table is noticed. What the pairs do not show is the column list, uniqueness or partial
  // condition of an index; where one of these carries a rule, such as one artist per name, the
  // cases of KeysAndChecks test the behaviour.
  const std::vector<Named> want = {
      {"library_folders", "idx_folders_lib"},
      {"users", "idx_users_account"},
      {"identity_bindings", "idx_identity_bindings_user"},
      {"library_grants", "idx_library_grants_library"},
      {"invitations", "idx_invitations_status"},
      {"invitations", "idx_invitations_email"},
      {"invitations", "idx_invitations_steam"},
      {"access_audit", "idx_access_audit_created"},
      {"access_audit", "idx_access_audit_user"},
      {"library_scan_state", "idx_library_scan_state_status"},
      {"files", "idx_files_lib"},
      {"files", "idx_files_status"},
      {"files", "idx_files_lib_path"},
      {"files", "idx_files_lib_status_path"},
      {"files", "idx_files_lib_status_id"},
      {"files", "idx_files_path_nocase"},
      {"music_file_fingerprints", "idx_music_file_fingerprints_lookup"},
      {"entities", "idx_entities_type_name_unique"},
      {"entities", "idx_entities_type"},
      {"entities", "idx_entities_mode"},
      {"entities", "idx_entities_sort"},
      {"entities", "idx_entities_type_mode_sort"},
      {"entities", "idx_entities_mode_type_sort"},
      {"entities", "idx_entities_canonical_nocase"},
      {"entities", "idx_entities_sort_nocase"},
      {"entities", "idx_entities_attr_year"},
      {"entities", "idx_entities_attr_decade"},
      {"entities", "idx_entities_attr_genre"},
      {"entities", "idx_entities_attr_label"},
      {"entities", "idx_entities_attr_network"},
      {"entities", "idx_entities_attr_album_id"},
      {"entities", "idx_entities_attr_alias"},
      {"entities", "idx_entities_track_artist_id"},
      {"entities", "idx_entities_updated_id"},
      {"entities", "idx_entities_id_order_keys"},
      {"entities", "idx_entities_refresh_measures"},
      {"entity_canonical_map", "idx_entity_canonical_target"},
      {"entity_canonical_map", "idx_entity_canonical_kind"},
      {"music_file_album_sources", "idx_music_file_album_source_album"},
      {"relationships", "idx_rel_from"},
      {"relationships", "idx_rel_to"},
      {"relationships", "idx_rel_from_type_to"},
      {"relationships", "idx_rel_to_type_from"},
      {"relationships", "idx_rel_type_from_to"},
      {"relationships", "idx_rel_type_to_from"},
      {"attribute_members", "idx_attribute_members_connected"},
      {"attribute_members", "idx_attribute_members_ordered"},
      {"attribute_members", "idx_attribute_members_member"},
      {"relationship_claims", "idx_relationship_claims_edge"},
      {"relationship_claims", "idx_relationship_claims_source"},
      {"relationship_claims", "idx_relationship_claims_to_entity"},
      {"file_entities", "idx_fe_entity"},
      {"file_entities", "idx_fe_entity_file"},
      {"file_entities", "idx_fe_file_role_entity"},
      {"external_ids", "idx_external_provider_id_entity"},
      {"external_ids", "idx_external_entity_provider_id"},
      {"external_ids", "idx_external_ids_value"},
      {"artwork", "idx_art_entity"},
      {"artwork", "idx_art_entity_kind"},
      {"artwork", "idx_art_kind_entity"},
      {"artwork_selections", "idx_artwork_selections_artwork"},
      {"artwork_materialize_queue", "idx_artwork_materialize_queue_claim"},
      {"raw_payloads", "idx_raw_payloads_source"},
      {"raw_payloads", "idx_raw_payloads_sha"},
      {"provenance", "idx_provenance_source"},
      {"provenance", "idx_provenance_file"},
      {"observations", "idx_obs_subject_id"},
      {"observations", "idx_obs_profile_thumbs"},
      {"observations", "idx_obs_chromaprint_head"},
      {"media_tags", "idx_media_tags_subject_set"},
      {"media_tags", "idx_media_tags_file_container_key"},
      {"file_streams", "idx_file_streams_file"},
      {"file_streams", "idx_file_streams_effective_audio"},
      {"file_streams", "idx_file_streams_codec"},
      {"file_streams", "idx_file_streams_video_size"},
      {"file_chapters", "idx_file_chapters_file"},
      {"lyrics", "idx_lyrics_entity"},
      {"lyrics", "idx_lyrics_file"},
      {"lyrics", "idx_lyrics_mbid"},
      {"feature_vectors", "idx_feature_vectors_subject"},
      {"feature_vectors", "idx_feature_vectors_subject_id"},
      {"feature_vectors", "idx_feature_vectors_model"},
      {"feature_vectors", "idx_feature_vectors_search"},
      {"taste_vectors", "idx_taste_vectors_profile_space"},
      {"waveform_peaks", "idx_waveform_file"},
      {"waveform_peaks", "idx_waveform_entity"},
      {"relationship_attrs", "idx_rel_attrs_rel"},
      {"relationship_attrs", "idx_rel_attrs_lookup"},
      {"identity_claims", "idx_identity_claims_key"},
      {"identity_claims", "idx_identity_claims_entity"},
      {"identity_claims", "idx_identity_claims_canonical"},
      {"identity_claims", "idx_identity_claims_canonical_entity"},
      {"entity_field_candidates", "idx_entity_field_candidates_selected"},
      {"entity_presentation_sources", "idx_entity_presentation_sources_source"},
      {"version_set_members", "idx_version_set_member_identity"},
      {"version_set_members", "idx_version_set_members_set"},
      {"version_set_members", "idx_version_set_members_file"},
      {"match_reviews", "idx_match_reviews_updated"},
      {"unmatched_files", "idx_unmatched_files_path"},
      {"unmatched_files", "idx_unmatched_files_lib_path"},
      {"entity_enrich", "idx_entity_enrich_status"},
      {"entity_enrich", "idx_entity_enrich_entity_status"},
      {"enrich_provider_state", "idx_enrich_provider_retry"},
      {"enrich_provider_state", "idx_enrich_provider_payload"},
      {"metadata_queue", "idx_metadata_queue_status"},
      {"metadata_queue", "idx_metadata_queue_mode"},
      {"analysis_queue", "idx_analysis_queue_status"},
      {"analysis_queue", "idx_analysis_queue_mode"},
      {"analysis_queue", "idx_analysis_queue_status_mode_updated"},
      {"enrich_queue", "idx_enrich_queue_status"},
      {"enrich_queue", "idx_enrich_queue_claim"},
      {"enrich_queue", "idx_enrich_queue_entity_status"},
      {"online_enrich_queue", "idx_online_enrich_queue_claim"},
      {"online_enrich_queue", "idx_online_enrich_queue_entity_status"},
      {"metadata_refresh_queue", "idx_metadata_refresh_queue_claim"},
      {"metadata_refresh_queue", "idx_metadata_refresh_queue_entity_status"},
      {"play_events", "idx_play_events_entity"},
      {"play_events", "idx_play_events_profile"},
      {"play_events", "idx_play_events_type"},
      {"play_events", "idx_play_events_entity_type_created"},
      {"play_events", "idx_play_events_profile_entity_type_created"},
      {"play_events", "idx_play_events_profile_type_created"},
      {"favorites", "idx_favorites_profile"},
      {"reference_cache", "idx_reference_cache_lookup"},
      {"import_runs", "idx_import_runs_source"},
      {"import_matches", "idx_import_matches_run_status"},
      {"import_user_state", "idx_import_user_state_entity"},
  };
  EXPECT_EQ(Objects(db(), "index"), Expected(want));
}

TEST_F(SchemaTest, CreatesExactlyTheCatalogueTriggersInOrder) {
  // Triggers fire on an event of one table, so the families repeat the same tables with insert,
  // update and delete variants. Gaps are meaningful: there is no migration_rev_fe_update and no
  // insert trigger for media_tags among the revision families, which the step tests below confirm
  // with a delta of 0. attribute_members_edge_changes and unmatched_files_checks are not in the
  // table list above although triggers stand on them; they are views.
  const std::vector<Named> want = {
      {"play_events", "entity_play_count_event_insert"},
      {"play_events", "entity_play_count_event_delete"},
      {"play_events", "entity_play_count_event_update"},
      {"files", "migration_rev_files_insert"},
      {"files", "migration_rev_files_update"},
      {"files", "migration_rev_files_delete"},
      {"entities", "migration_rev_entities_insert"},
      {"entities", "migration_rev_entities_update"},
      {"entities", "migration_rev_entities_delete"},
      {"file_entities", "migration_rev_fe_insert"},
      {"file_entities", "migration_rev_fe_delete"},
      {"relationships", "migration_rev_rel_insert"},
      {"relationships", "migration_rev_rel_update"},
      {"relationships", "migration_rev_rel_delete"},
      {"external_ids", "migration_rev_xid_insert"},
      {"external_ids", "migration_rev_xid_update"},
      {"external_ids", "migration_rev_xid_delete"},
      {"identity_claims", "migration_rev_claim_insert"},
      {"identity_claims", "migration_rev_claim_update"},
      {"identity_claims", "migration_rev_claim_delete"},
      {"file_streams", "migration_rev_stream_insert"},
      {"file_streams", "migration_rev_stream_update"},
      {"file_streams", "migration_rev_stream_delete"},
      {"media_tags", "migration_rev_music_tags_update"},
      {"media_tags", "migration_rev_music_tags_delete"},
      {"music_file_album_sources", "migration_rev_music_sources_insert"},
      {"music_file_album_sources", "migration_rev_music_sources_update"},
      {"music_file_album_sources", "migration_rev_music_sources_delete"},
      {"files", "music_rev_files_insert"},
      {"files", "music_rev_files_update"},
      {"files", "music_rev_files_delete"},
      {"entities", "music_rev_entities_insert"},
      {"entities", "music_rev_entities_update"},
      {"entities", "music_rev_entities_delete"},
      {"file_entities", "music_rev_fe_insert"},
      {"file_entities", "music_rev_fe_update"},
      {"file_entities", "music_rev_fe_delete"},
      {"relationships", "music_rev_rel_insert"},
      {"relationships", "music_rev_rel_update"},
      {"relationships", "music_rev_rel_delete"},
      {"music_file_album_sources", "music_rev_sources_insert"},
      {"music_file_album_sources", "music_rev_sources_update"},
      {"music_file_album_sources", "music_rev_sources_delete"},
      {"entity_canonical_map", "music_rev_map_insert"},
      {"entity_canonical_map", "music_rev_map_update"},
      {"entity_canonical_map", "music_rev_map_delete"},
      {"identity_claims", "music_rev_claim_insert"},
      {"identity_claims", "music_rev_claim_update"},
      {"identity_claims", "music_rev_claim_delete"},
      {"artwork", "music_rev_artwork_insert"},
      {"artwork", "music_rev_artwork_update"},
      {"artwork", "music_rev_artwork_delete"},
      {"file_streams", "music_rev_stream_insert"},
      {"file_streams", "music_rev_stream_update"},
      {"file_streams", "music_rev_stream_delete"},
      {"media_tags", "music_rev_tags_update"},
      {"media_tags", "music_rev_tags_delete"},
      {"external_ids", "external_id_rev_insert"},
      {"external_ids", "external_id_rev_update"},
      {"external_ids", "external_id_rev_delete"},
      {"entities", "version_inputs_rev_entities_insert"},
      {"entities", "version_inputs_rev_entities_update"},
      {"entities", "version_inputs_rev_entities_delete"},
      {"files", "version_inputs_rev_files_insert"},
      {"files", "version_inputs_rev_files_update"},
      {"files", "version_inputs_rev_files_delete"},
      {"file_entities", "version_inputs_rev_fe_insert"},
      {"music_file_album_sources", "version_inputs_rev_sources_insert"},
      {"version_sets", "version_inputs_rev_sets_insert"},
      {"version_set_members", "version_inputs_rev_members_insert"},
      {"file_entities", "version_inputs_rev_fe_update"},
      {"music_file_album_sources", "version_inputs_rev_sources_update"},
      {"version_sets", "version_inputs_rev_sets_update"},
      {"version_set_members", "version_inputs_rev_members_update"},
      {"file_entities", "version_inputs_rev_fe_delete"},
      {"music_file_album_sources", "version_inputs_rev_sources_delete"},
      {"version_sets", "version_inputs_rev_sets_delete"},
      {"version_set_members", "version_inputs_rev_members_delete"},
      {"file_media_info", "version_inputs_rev_info_insert"},
      {"file_media_info", "version_inputs_rev_info_update"},
      {"file_media_info", "version_inputs_rev_info_delete"},
      {"file_streams", "version_inputs_rev_streams_insert"},
      {"file_streams", "version_inputs_rev_streams_update"},
      {"file_streams", "version_inputs_rev_streams_delete"},
      {"external_ids", "version_inputs_rev_xid_insert"},
      {"external_ids", "version_inputs_rev_xid_update"},
      {"external_ids", "version_inputs_rev_xid_delete"},
      {"entity_field_candidates", "version_inputs_rev_choice_insert"},
      {"entity_field_candidates", "version_inputs_rev_choice_update"},
      {"entity_field_candidates", "version_inputs_rev_choice_delete"},
      {"attribute_members_edge_changes", "attribute_members_edge_change"},
      {"relationships", "attribute_members_rel_insert"},
      {"relationships", "attribute_members_rel_delete"},
      {"relationships", "attribute_members_rel_update"},
      {"entities", "attribute_members_entity_update"},
      {"files", "content_rev_files_insert"},
      {"files", "content_rev_files_update"},
      {"files", "content_rev_files_delete"},
      {"entities", "content_rev_entities_insert"},
      {"entities", "content_rev_entities_update"},
      {"entities", "content_rev_entities_delete"},
      {"file_entities", "content_rev_fe_insert"},
      {"file_entities", "content_rev_fe_update"},
      {"file_entities", "content_rev_fe_delete"},
      {"relationships", "content_rev_rel_insert"},
      {"relationships", "content_rev_rel_update"},
      {"relationships", "content_rev_rel_delete"},
      {"entity_canonical_map", "content_rev_canonical_insert"},
      {"entity_canonical_map", "content_rev_canonical_update"},
      {"entity_canonical_map", "content_rev_canonical_delete"},
      {"unmatched_files_checks", "unmatched_files_recheck"},
      {"files", "unmatched_files_file_insert"},
      {"files", "unmatched_files_file_update"},
      {"files", "unmatched_files_file_delete"},
      {"file_entities", "unmatched_files_fe_insert"},
      {"file_entities", "unmatched_files_fe_update"},
      {"file_entities", "unmatched_files_fe_delete"},
      {"match_reviews", "unmatched_files_review_insert"},
      {"match_reviews", "unmatched_files_review_update"},
      {"match_reviews", "unmatched_files_review_delete"},
      {"metadata_queue", "unmatched_files_job_insert"},
      {"metadata_queue", "unmatched_files_job_update"},
      {"metadata_queue", "unmatched_files_job_delete"},
  };
  EXPECT_EQ(Objects(db(), "trigger"), Expected(want));
}

// Walks the objects once in creation order with two pieces of state: the table created last, and
// whether the closing block of triggers has begun. It checks the grouping by rule, where the three
// lists before it check the exact names.
TEST_F(SchemaTest, ObjectsAreCreatedTableThenIndexes) {
  // Each index and each play-count trigger comes after its table and
  // before the next table; the triggers kept on other tables (the
  // migration's, the version-set inputs' and the content revisions, the
  // attribute members) come after the seeded tables, last in the script.
  auto rows = db().Rows(
      "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' ORDER BY rowid");
  // Empty until the first table is met, so an index created before any table would fail the
  // comparison with its own table's name.
  std::string currentTable;
  bool revisionTriggers = false;
  for (const auto& r : rows) {
    SCOPED_TRACE(r[1]);
    // The type is tested before the name prefixes, so a table is handled as a table whatever it is
    // called. rfind(prefix, 0) == 0 is a starts-with test. A view such as unmatched_files_checks
    // is no table, so its prefix takes it to the second branch, where it opens or continues the
    // closing block.
    if (r[0] == "table") {
      EXPECT_FALSE(revisionTriggers) << "table after the revision triggers";
      currentTable = r[1];
    } else if (r[1].rfind("migration_rev_", 0) == 0 || r[1].rfind("music_rev_", 0) == 0 ||
               r[1].rfind("external_id_rev_", 0) == 0 ||
               r[1].rfind("version_inputs_rev_", 0) == 0 ||
               r[1].rfind("attribute_members_", 0) == 0 || r[1].rfind("content_rev_", 0) == 0 ||
               r[1].rfind("unmatched_files_", 0) == 0) {
      // Once set, this stays set, so a later table or index fails. A new family of triggers placed
      // at the end of the script needs its prefix in the condition above; otherwise it falls
      // through to the last branch and is expected to belong to the table created last.
      revisionTriggers = true;
    } else {
      EXPECT_FALSE(revisionTriggers);
      // Example: after the table play_events come its idx_play_events_ indexes and then
      // entity_play_count_event_insert. All of them have play_events as tbl_name and match
      // currentTable, until the table collections replaces it.
      EXPECT_EQ(r[2], currentTable);
    }
  }
}

TEST_F(SchemaTest, SecondRunChangesNothing) {
  SeedBasics();
  db().MustExec(
      "INSERT INTO files(id,library_id,uri,path) "
      "VALUES('f1','lib','file:///m/a.flac','/m/a.flac')");
  // The sql column is part of the comparison, so a definition that was dropped and created anew
  // with other text would show as well as an added or missing object. Sorting by name keeps the
  // order independent of rowids.
  const char* kMaster = "SELECT type,name,tbl_name,sql FROM sqlite_master ORDER BY name";
  auto before = db().Rows(kMaster);
  int64_t revision = Revision();
  // The revision must have moved away from its seeded 0 before the second run. Otherwise a script
  // that set the row back to 0 would give the same number and the comparison below would prove
  // nothing.
  ASSERT_GT(revision, 0);

  db().MustExec(schemaScript());
  EXPECT_EQ(db().Rows(kMaster), before);
  EXPECT_EQ(Revision(), revision);
  // The seeded row is inserted with OR IGNORE, so the second run meets the existing key and leaves
  // both the row and its count alone.
  EXPECT_EQ(db().Int("SELECT COUNT(*) FROM migration_graph_revision"), 1);
}

// Uses the fixture without SeedBasics: creating the objects and seeding the counter's own row must
// not fire a revision trigger. The first entity or file inserted afterwards is what moves it.
TEST_F(SchemaTest, NewCatalogueStartsAtRevisionZero) { EXPECT_EQ(Revision(), 0); }

TEST_F(SchemaTest, DeletesCascadeAlongReferences) {
  // The rows below are laid out so that each reference to e1 and f1 is met from a different side.
  // Edge r12 leaves e1 and r21 arrives at it, claim c1 hangs on r21 and also names the provenance
  // p1, and the identity claim ic1 belongs to e2 while naming e1 as its canonical entity.
  SeedBasics();
  db().MustExec(R"sql(
    INSERT INTO files(id,library_id,uri,path) VALUES('f1','lib','file:///m/a.flac','/m/a.flac');
    INSERT INTO file_entities(file_id,entity_id,role) VALUES('f1','e1','primary'),('f1','e2',NULL);
    INSERT INTO media_tags(id,subject_type,subject_id,container,key,source_file_id)
      VALUES('t1','file','f1','tag.normalized','title','f1');
    INSERT INTO provenance(id,source,source_kind,file_id,created_at)
      VALUES('p1','scan','local_tag','f1','t');
    INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,created_at)
      VALUES('r12','e1','e2','music.member_of','t'),('r21','e2','e1','music.member_of','t');
    INSERT INTO relationship_claims(id,relationship_id,from_entity_id,to_entity_id,rel_type,
        source,provenance_id,created_at,updated_at)
      VALUES('c1','r21','e2','e1','music.member_of','scan','p1','t','t');
    INSERT INTO identity_claims(id,provider,external_id,entity_id,canonical_entity_id,
        created_at,updated_at)
      VALUES('ic1','musicbrainz.artist','x','e2','e1','t','t');
    INSERT INTO play_events(id,entity_id,event_type,created_at) VALUES('pe1','e1','play','t');
  )sql");

  // A file's links, tags go with it; provenance only loses its reference.
  db().MustExec("DELETE FROM files WHERE id='f1'");
  // f1 had two links, one with a role and one with NULL, to two entities. Both must go, while e1
  // and e2 themselves stay for the next part.
  EXPECT_EQ(db().Int("SELECT COUNT(*) FROM file_entities"), 0);
  EXPECT_EQ(db().Int("SELECT COUNT(*) FROM media_tags"), 0);
  // The provenance row outlives the file with its file_id cleared. It is still needed: claim c1
  // names p1, and a later statement attaches a new claim to it.
  EXPECT_EQ(db().Text("SELECT file_id FROM provenance WHERE id='p1'"), "<null>");

  // An entity's edges in both directions and their claims go with it; an
  // identity claim that only names it as canonical keeps its row. The
  // play-count trigger running during the cascade must not fail it.
  db().MustExec("DELETE FROM entities WHERE id='e1'");
  // Both edges touch e1, one at each end, so a cascade on just one of the two columns would leave
  // a count of 1 here. The claims are counted separately, because they have to follow although no
  // statement deletes them directly.
  EXPECT_EQ(db().Int("SELECT COUNT(*) FROM relationships"), 0);
  EXPECT_EQ(db().Int("SELECT COUNT(*) FROM relationship_claims"), 0);
  EXPECT_EQ(db().Int("SELECT COUNT(*) FROM play_events"), 0);
  // The row is kept because its entity_id is e2, which still exists; just the column that pointed
  // at e1 becomes NULL. Had the row been removed, the answer would be "<no row>".
  EXPECT_EQ(db().Text("SELECT canonical_entity_id FROM identity_claims WHERE id='ic1'"), "<null>");

  // Deleting a provenance record clears claims that name it.
  db().MustExec(R"sql(
    INSERT INTO entities(id,type,canonical_name,created_at,updated_at)
      VALUES('e3','music.artist','Artist Three','t','t');
    INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,created_at)
      VALUES('r23','e2','e3','music.member_of','t');
    INSERT INTO relationship_claims(id,relationship_id,from_entity_id,to_entity_id,rel_type,
        source,provenance_id,created_at,updated_at)
      VALUES('c2','r23','e2','e3','music.member_of','scan','p1','t','t');
    DELETE FROM provenance WHERE id='p1';
  )sql");
  // e1 is gone by now, so the new edge r23 runs from e2 to a fresh entity e3. Deleting p1 clears
  // the reference in c2 but keeps the claim, unlike the deletion of an edge, which takes its
  // claims along.
  EXPECT_EQ(db().Text("SELECT provenance_id FROM relationship_claims WHERE id='c2'"), "<null>");

  // A library takes its files with it.
  db().MustExec(
      "INSERT INTO files(id,library_id,uri,path) "
      "VALUES('f2','lib','file:///m/b.flac','/m/b.flac')");
  // f2 is needed because f1 was deleted at the start; without a file in the library the count of 0
  // would hold before the delete as well.
  db().MustExec("DELETE FROM libraries WHERE id='lib'");
  EXPECT_EQ(db().Int("SELECT COUNT(*) FROM files"), 0);
}

TEST_F(SchemaTest, ReferencesWithoutActionRefuseDeletes) {
  // Foreign keys without ON DELETE make SQLite refuse to remove the parent row while a child names
  // it. SeedBasics supplies the first such pair, the profile 'default' that names the user
  // 'owner'.
  SeedBasics();
  // A user is refused while a profile names it.
  EXPECT_EQ(db().Exec("DELETE FROM users WHERE id='owner'"), SQLITE_CONSTRAINT_FOREIGNKEY);
  // An import run is refused while applied facts name it; its items go.
  db().MustExec(R"sql(
    INSERT INTO import_runs(id,source_type,instance_id,snapshot_hash,adapter_version,
        normalizer_version,graph_revision,state,created_at,updated_at)
      VALUES('run1','plex','i1','h','1','1',0,'previewed','t','t'),
            ('run2','plex','i1','h2','1','1',0,'previewed','t','t');
    INSERT INTO import_items(run_id,source_key,item_type,normalized_json,payload_hash)
      VALUES('run2','k','movie','{}','h');
    INSERT INTO import_parts(run_id,source_key,ordinal) VALUES('run2','k',0);
    INSERT INTO import_part_matches(run_id,source_key,ordinal,orvane_file_id,orvane_entity_id,
        target_hash) VALUES('run2','k',0,'f','e','h');
    INSERT INTO import_applied_facts(source_type,instance_id,fact_key,run_id,target_kind,
        target_key,value_hash,applied_at) VALUES('plex','i1','fact','run1','entity','e1','h','t');
  )sql");
  // The two runs differ in what hangs on them: run1 has an applied fact and no items, run2 has an
  // item, a part and a part match but no fact. One table can so show both behaviours, the refusal
  // here and the cascade next.
  EXPECT_EQ(db().Exec("DELETE FROM import_runs WHERE id='run1'"), SQLITE_CONSTRAINT_FOREIGNKEY);
  // The delete travels down from run2 to its item, part and part match, which share the run and
  // source key. The part match names file 'f' and entity 'e', neither of which exists, and its
  // insert still succeeded with foreign keys on, so those two columns are not enforced references.
  db().MustExec("DELETE FROM import_runs WHERE id='run2'");
  EXPECT_EQ(db().Int("SELECT COUNT(*) FROM import_part_matches"), 0);
  EXPECT_EQ(db().Int("SELECT COUNT(*) FROM import_parts"), 0);
}

// Each case runs its statements inside a savepoint that is rolled back
// afterwards; all but the last must succeed, the last answers want.
TEST_F(SchemaTest, KeysAndChecks) {
  SeedBasics();
  // A case is one rule of the schema. The statements before the last set up the situation, and
  // want is the extended code of the last one. SQLITE_OK in want marks something the schema must
  // permit, so a constraint that became too strict fails as well as one that was lost.
  struct Case {
    const char* name;
    std::vector<const char*> statements;
    int want;
  };
  // An artist that two of the cases start from. Its name is fixed as 'Same', so the second insert
  // of a case decides the outcome: 'Same' again is refused, 'SAME' is accepted because the unique
  // index compares case as it stands. Albums of one name are allowed.
  const char* kArtist =
      "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
      "VALUES('a1','music.artist','Same','t','t')";
  // The file that cases needing one share. In the first case the second file has another id and
  // path but the same uri, so the refusal can come from the uri alone.
  const char* kFile =
      "INSERT INTO files(id,library_id,uri,path) VALUES('f1','lib','file:///m/a.flac','/a')";
  // SQLite treats NULLs in a unique key as different from each other, which many cases turn on.
  // Two edges without a role are accepted, two with the role '' are refused. Members of version
  // sets go the other way: e1 without a file in sets s1 and s2 is refused, so the index must not
  // leave the missing file as a bare NULL. Accounts that are absent, empty or blank may repeat, as
  // '' does for u3 and u5, while 'acct' twice is refused.
  const Case cases[] = {
      {"files.uri is unique",
       {kFile,
        "INSERT INTO files(id,library_id,uri,path) VALUES('f2','lib','file:///m/a.flac','/b')"},
       SQLITE_CONSTRAINT_UNIQUE},
      {"one external id per entity and provider",
       {"INSERT INTO external_ids(id,entity_id,provider,external_id) "
        "VALUES('x1','e1','musicbrainz.artist','A')",
        "INSERT INTO external_ids(id,entity_id,provider,external_id) "
        "VALUES('x2','e1','musicbrainz.artist','B')"},
       SQLITE_CONSTRAINT_UNIQUE},
      {"one identifier on two entities",
       {"INSERT INTO external_ids(id,entity_id,provider,external_id) "
        "VALUES('x1','e1','musicbrainz.artist','A')",
        "INSERT INTO external_ids(id,entity_id,provider,external_id) "
        "VALUES('x2','e2','musicbrainz.artist','A')"},
       SQLITE_OK},
      {"two albums of one name",
       {"INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
        "VALUES('al1','music.album','Same','t','t')",
        "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
        "VALUES('al2','music.album','Same','t','t')"},
       SQLITE_OK},
      {"two artists of one name",
       {kArtist,
        "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
        "VALUES('a2','music.artist','Same','t','t')"},
       SQLITE_CONSTRAINT_UNIQUE},
      {"artist names that differ in case",
       {kArtist,
        "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
        "VALUES('a2','music.artist','SAME','t','t')"},
       SQLITE_OK},
      {"edges differing only by a NULL role",
       {"INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,created_at) "
        "VALUES('r1','e1','e2','music.by','t')",
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,created_at) "
        "VALUES('r2','e1','e2','music.by','t')"},
       SQLITE_OK},
      {"edges with the empty role twice",
       {"INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,created_at) "
        "VALUES('r1','e1','e2','music.by','','t')",
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,created_at) "
        "VALUES('r2','e1','e2','music.by','','t')"},
       SQLITE_CONSTRAINT_UNIQUE},
      {"file link differing only by a NULL role",
       {kFile, "INSERT INTO file_entities(file_id,entity_id) VALUES('f1','e1')",
        "INSERT INTO file_entities(file_id,entity_id) VALUES('f1','e1')"},
       SQLITE_OK},
      {"second observation with the same analyser version",
       {"INSERT INTO observations(id,subject_type,subject_id,namespace,key,source,created_at) "
        "VALUES('o1','entity','e1','local.audio','bpm','s','t')",
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,source,created_at) "
        "VALUES('o2','entity','e1','local.audio','bpm','s','t')"},
       SQLITE_CONSTRAINT_UNIQUE},
      {"second observation with another analyser version",
       {"INSERT INTO observations(id,subject_type,subject_id,namespace,key,source,created_at) "
        "VALUES('o1','entity','e1','local.audio','bpm','s','t')",
        "INSERT INTO observations(id,subject_type,subject_id,namespace,key,source,"
        "analyzer_version,created_at) VALUES('o2','entity','e1','local.audio','bpm','s','2','t')"},
       SQLITE_OK},
      {"feature vectors in two spaces",
       {"INSERT INTO feature_vectors(id,subject_type,subject_id,model,dim,created_at) "
        "VALUES('v1','entity','e1','m',4,'t')",
        "INSERT INTO feature_vectors(id,subject_type,subject_id,space,model,dim,created_at) "
        "VALUES('v2','entity','e1','audio','m',4,'t')"},
       SQLITE_OK},
      {"feature vectors in the default space twice",
       {"INSERT INTO feature_vectors(id,subject_type,subject_id,model,dim,created_at) "
        "VALUES('v1','entity','e1','m',4,'t')",
        "INSERT INTO feature_vectors(id,subject_type,subject_id,space,model,dim,created_at) "
        "VALUES('v2','entity','e1','semantic','m',4,'t')"},
       SQLITE_CONSTRAINT_UNIQUE},
      {"version member with two files in two sets",
       {kFile,
        "INSERT INTO files(id,library_id,uri,path) VALUES('f2','lib','file:///m/b.flac','/b')",
        "INSERT INTO version_sets(id,media_type,primary_member_id,provenance,created_at,"
        "updated_at) VALUES('s1','track','m1','auto','t','t'),('s2','track','m2','owner','t','t')",
        "INSERT INTO version_set_members(id,set_id,entity_id,file_id,provenance,added_at) "
        "VALUES('m1','s1','e1','f1','auto','t')",
        "INSERT INTO version_set_members(id,set_id,entity_id,file_id,provenance,added_at) "
        "VALUES('m2','s2','e1','f2','auto','t')"},
       SQLITE_OK},
      {"version member twice with one file",
       {kFile,
        "INSERT INTO version_sets(id,media_type,primary_member_id,provenance,created_at,"
        "updated_at) VALUES('s1','track','m1','auto','t','t'),('s2','track','m2','owner','t','t')",
        "INSERT INTO version_set_members(id,set_id,entity_id,file_id,provenance,added_at) "
        "VALUES('m1','s1','e1','f1','auto','t')",
        "INSERT INTO version_set_members(id,set_id,entity_id,file_id,provenance,added_at) "
        "VALUES('m2','s2','e1','f1','auto','t')"},
       SQLITE_CONSTRAINT_UNIQUE},
      {"version member twice without a file",
       {"INSERT INTO version_sets(id,media_type,primary_member_id,provenance,created_at,"
        "updated_at) VALUES('s1','album','m1','auto','t','t'),('s2','album','m2','owner','t','t')",
        "INSERT INTO version_set_members(id,set_id,entity_id,provenance,added_at) "
        "VALUES('m1','s1','e1','auto','t')",
        "INSERT INTO version_set_members(id,set_id,entity_id,provenance,added_at) "
        "VALUES('m2','s2','e1','auto','t')"},
       SQLITE_CONSTRAINT_UNIQUE},
      {"version set of episodes",
       {"INSERT INTO version_sets(id,media_type,primary_member_id,provenance,created_at,"
        "updated_at) VALUES('s1','episode','m1','auto','t','t')"},
       SQLITE_CONSTRAINT_CHECK},
      {"version set made manually",
       {"INSERT INTO version_sets(id,media_type,primary_member_id,provenance,created_at,"
        "updated_at) VALUES('s1','album','m1','manual','t','t')"},
       SQLITE_CONSTRAINT_CHECK},
      {"users without account, empty or blank account",
       {"INSERT INTO users(id,display_name,created_at,updated_at) VALUES('u1','A','t','t')",
        "INSERT INTO users(id,display_name,created_at,updated_at) VALUES('u2','B','t','t')",
        "INSERT INTO users(id,account_id,display_name,created_at,updated_at) "
        "VALUES('u3','','C','t','t')",
        "INSERT INTO users(id,account_id,display_name,created_at,updated_at) "
        "VALUES('u4','  ','D','t','t')",
        "INSERT INTO users(id,account_id,display_name,created_at,updated_at) "
        "VALUES('u5','','E','t','t')"},
       SQLITE_OK},
      {"two users of one account",
       {"INSERT INTO users(id,account_id,display_name,created_at,updated_at) "
        "VALUES('u1','acct','A','t','t')",
        "INSERT INTO users(id,account_id,display_name,created_at,updated_at) "
        "VALUES('u2','acct','B','t','t')"},
       SQLITE_CONSTRAINT_UNIQUE},
      {"user role admin",
       {"INSERT INTO users(id,display_name,role,created_at,updated_at) "
        "VALUES('u1','A','admin','t','t')"},
       SQLITE_CONSTRAINT_CHECK},
      {"identity binding provider other",
       {"INSERT INTO identity_bindings(id,user_id,provider,external_id,created_at) "
        "VALUES('b1','owner','other','x','t')"},
       SQLITE_CONSTRAINT_CHECK},
      {"one outside identity binds one user",
       {"INSERT INTO users(id,display_name,created_at,updated_at) VALUES('u1','A','t','t')",
        "INSERT INTO identity_bindings(id,user_id,provider,external_id,created_at) "
        "VALUES('b1','owner','email','a@b','t')",
        "INSERT INTO identity_bindings(id,user_id,provider,external_id,created_at) "
        "VALUES('b2','u1','email','a@b','t')"},
       SQLITE_CONSTRAINT_UNIQUE},
      {"invitation status accepted",
       {"INSERT INTO invitations(id,inviter_id,grants_json,status,created_at) "
        "VALUES('i1','owner','[]','accepted','t')"},
       SQLITE_CONSTRAINT_CHECK},
      {"second revision row",
       {"INSERT INTO migration_graph_revision(singleton,revision) VALUES(2,0)"},
       SQLITE_CONSTRAINT_CHECK},
      {"play event for an unknown profile",
       {"INSERT INTO play_events(id,entity_id,profile_id,event_type,created_at) "
        "VALUES('p1','e1','nobody','pause','t')"},
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"second metadata job for one file",
       {kFile,
        "INSERT INTO metadata_queue(id,file_id,mode_id,request_json,created_at,updated_at) "
        "VALUES('j1','f1','music','{}','t','t')",
        "INSERT INTO metadata_queue(id,file_id,mode_id,request_json,created_at,updated_at) "
        "VALUES('j2','f1','music','{}','t','t')"},
       SQLITE_CONSTRAINT_UNIQUE},
      {"second online enrichment job for one entity",
       {"INSERT INTO online_enrich_queue(id,entity_id,payload_json,created_at,updated_at) "
        "VALUES('j1','e1','{}','t','t')",
        "INSERT INTO online_enrich_queue(id,entity_id,payload_json,created_at,updated_at) "
        "VALUES('j2','e1','{}','t','t')"},
       SQLITE_CONSTRAINT_UNIQUE},
      {"second resume point of one profile",
       {"INSERT INTO playback_progress(id,entity_id,updated_at) VALUES('g1','e1','t')",
        "INSERT INTO playback_progress(id,entity_id,profile_id,updated_at) "
        "VALUES('g2','e1','default','t')"},
       SQLITE_CONSTRAINT_UNIQUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened outside a transaction, the savepoint starts one, so nothing of a case is committed.
    // That lets the cases reuse ids such as x1, s1 and m1. A constraint failure undoes its own
    // statement and leaves the savepoint in place for the rollback below.
    db().MustExec("SAVEPOINT kcase");
    // The bound is written as i + 1 < size and not i < size - 1, since size is unsigned and 0 - 1
    // would wrap. A case with a single statement skips the loop. EXPECT is used so that a failed
    // step still reaches the rollback and cannot leak its rows into the next case.
    for (size_t i = 0; i + 1 < c.statements.size(); ++i) {
      EXPECT_EQ(db().Exec(c.statements[i]), SQLITE_OK) << db().lastError();
    }
    // The foreign key case is judged here too, although the savepoint is still open: SQLite checks
    // an immediate foreign key at the end of the statement, so the code comes from the insert and
    // not from a later commit.
    EXPECT_EQ(db().Exec(c.statements.back()), c.want) << db().lastError();
    // ROLLBACK TO undoes the changes but keeps the savepoint on the stack, so RELEASE has to
    // follow. It removes the savepoint and, as this was the outermost one, ends the transaction;
    // without it the next cases would nest inside this one.
    db().MustExec("ROLLBACK TO kcase; RELEASE kcase");
  }
}

TEST_F(SchemaTest, DefaultsOfNewRows) {
  SeedBasics();
  // Each insert leaves out the column whose default is examined afterwards. SeedBasics has to run
  // first, because the defaults 'default' and 'owner' are references and the inserts would be
  // refused without the rows they name.
  db().MustExec(R"sql(
    INSERT INTO play_events(id,entity_id,event_type,created_at) VALUES('p1','e1','pause','t');
    INSERT INTO feature_vectors(id,subject_type,subject_id,model,dim,created_at)
      VALUES('v1','entity','e1','m',4,'t');
    INSERT INTO files(id,library_id,uri,path) VALUES('f1','lib','file:///m/a.flac','/a');
    INSERT INTO library_scan_state(library_id,status,requested_at) VALUES('lib','requested','t');
    INSERT INTO profiles(id,name,created_at) VALUES('kid','Kid','t');
  )sql");
  EXPECT_EQ(db().Text("SELECT profile_id FROM play_events WHERE id='p1'"), "default");
  EXPECT_EQ(db().Text("SELECT space FROM feature_vectors WHERE id='v1'"), "semantic");
  EXPECT_EQ(db().Text("SELECT scan_status FROM files WHERE id='f1'"), "pending");
  // One query checks two defaults: the text '[]' joined with the number 0 gives "[]0".
  // Concatenation with NULL gives NULL, so if either column had no default the answer would be
  // "<null>".
  EXPECT_EQ(db().Text("SELECT failed_paths_json||retry_count FROM library_scan_state"), "[]0");
  EXPECT_EQ(db().Text("SELECT user_id FROM profiles WHERE id='kid'"), "owner");
}

TEST_F(SchemaTest, PlayCountFollowsTheLedger) {
  SeedBasics();
  // e1 starts with an attribute of its own and e2 with none at all, so the steps show both that
  // the trigger keeps other keys and that it can start from a NULL attrs.
  db().MustExec(R"sql(
    UPDATE entities SET attrs='{"year":1999}' WHERE id='e1';
  )sql");
  // Returns the stored JSON as text, so the expectations below fix the order of the keys as well
  // as their values.
  auto attrs = [&](const char* id) {
    return db().Text(std::string("SELECT COALESCE(attrs,'<null>') FROM entities WHERE id='") + id +
                     "'");
  };
  struct Step {
    const char* sql;
    const char* wantE1;
    const char* wantE2;
  };
  // The steps build on each other and cannot be reordered. pause and seek do not count; play,
  // start, complete and repeat do. For e1: p2 gives 1, then p3, p4 and p5 give 4, p1 turned into a
  // play gives 5, and p3 and p4 turned into seeks leave 3. Moving p1 and p2 to e2 leaves 1 and 2.
  // At zero the key is removed and not written as 0, so e1 ends as its year alone and e2 as "{}",
  // not back at NULL.
  const Step steps[] = {
      {"INSERT INTO play_events(id,entity_id,event_type,created_at) VALUES('p1','e1','pause','t')",
       R"({"year":1999})", "<null>"},
      {"INSERT INTO play_events(id,entity_id,event_type,created_at) VALUES('p2','e1','play','t')",
       R"({"year":1999,"playCount":1})", "<null>"},
      {"INSERT INTO play_events(id,entity_id,event_type,created_at) "
       "VALUES('p3','e1','complete','t'),('p4','e1','start','t'),('p5','e1','repeat','t')",
       R"({"year":1999,"playCount":4})", "<null>"},
      // Becoming a counted type, and ceasing to be one.
      {"UPDATE play_events SET event_type='play' WHERE id='p1'", R"({"year":1999,"playCount":5})",
       "<null>"},
      {"UPDATE play_events SET event_type='seek' WHERE id IN ('p3','p4')",
       R"({"year":1999,"playCount":3})", "<null>"},
      // A merge moves events to another entity: both counts are recomputed.
      {"UPDATE play_events SET entity_id='e2' WHERE id IN ('p1','p2')",
       R"({"year":1999,"playCount":1})", R"({"playCount":2})"},
      {"DELETE FROM play_events WHERE id='p5'", R"({"year":1999})", R"({"playCount":2})"},
      {"DELETE FROM play_events WHERE entity_id='e2'", R"({"year":1999})", "{}"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sql);
    db().MustExec(s.sql);
    // Both entities are checked after each step, so a change that should touch one of them cannot
    // alter the other unnoticed.
    EXPECT_EQ(attrs("e1"), s.wantE1);
    EXPECT_EQ(attrs("e2"), s.wantE2);
  }
}

TEST_F(SchemaTest, RevisionAdvancesOnMatchedChangesOnly) {
  SeedBasics();
  // A second file beside f1 lets an UPDATE without a WHERE clause touch two rows, which shows that
  // the revision counts changed rows and not statements. It has no links, streams or tags, so
  // deleting it in the last step costs exactly 1, with no cascade adding to it.
  db().MustExec(
      "INSERT INTO files(id,library_id,uri,path) VALUES('f0','lib','file:///m/0.flac','/0')");
  struct Step {
    const char* sql;
    int64_t delta;
  };
  // Most deltas come from comparing old and new values. Writing content_hash 'abc' twice gives 1,
  // then 0. size goes from NULL to NULL for 0 and from NULL to 10 for 1, so the comparison must
  // handle NULL, where a plain <> would yield no match. Setting scan_status on f0 and f1 gives 2.
  // Relationships differ: confidence=confidence still gives 1. In attrs, playCount 3 to 4 together
  // with a new year gives 1, and playCount 4 to 5 alone gives 0.
  const Step steps[] = {
      {"SELECT * FROM files", 0},
      {"SELECT * FROM entities JOIN file_entities ON entity_id=id", 0},
      {"INSERT INTO files(id,library_id,uri,path) VALUES('f1','lib','file:///m/a.flac','/a')", 1},
      {"UPDATE files SET modified_at='2024-01-01T00:00:00Z' WHERE id='f1'", 0},
      {"UPDATE files SET extension='flac', detected_type='audio' WHERE id='f1'", 0},
      {"UPDATE files SET content_hash='abc' WHERE id='f1'", 1},
      {"UPDATE files SET content_hash='abc' WHERE id='f1'", 0},
      {"UPDATE files SET scan_status='scanned'", 2},
      {"UPDATE files SET size=NULL WHERE id='f1'", 0},
      {"UPDATE files SET size=10 WHERE id='f1'", 1},
      {"UPDATE entities SET sort_name='One', description='d' WHERE id='e1'", 0},
      {"UPDATE entities SET updated_at='later' WHERE id='e1'", 0},
      // Attributes: none reads as "{}"; the materialised figures do not count.
      {"UPDATE entities SET attrs='{}' WHERE id='e1'", 0},
      {"UPDATE entities SET attrs='{\"playCount\":3,\"trackCount\":9,\"durationSec\":61.5}' "
       "WHERE id='e1'",
       0},
      {"UPDATE entities SET attrs='{\"playCount\":4,\"year\":1999}' WHERE id='e1'", 1},
      {"UPDATE entities SET attrs='{\"playCount\":5,\"year\":1999}' WHERE id='e1'", 0},
      {"UPDATE entities SET attrs='{}' WHERE id='e1'", 1},
      {"UPDATE entities SET canonical_name='Artist Uno' WHERE id='e1'", 1},
      {"INSERT INTO file_entities(file_id,entity_id,role) VALUES('f1','e1','primary')", 1},
      {"UPDATE file_entities SET role='track'", 0},
      {"INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,created_at) "
       "VALUES('r1','e1','e2','music.by','t')",
       1},
      {"UPDATE relationships SET confidence=confidence WHERE id='r1'", 1},
      {"INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES('x1','e1','p','v')", 1},
      {"INSERT INTO identity_claims(id,provider,external_id,entity_id,created_at,updated_at) "
       "VALUES('c1','p','v','e1','t','t')",
       1},
      {"INSERT INTO file_streams(id,file_id,stream_index,stream_type) VALUES('s1','f1',0,'audio')",
       1},
      // Tags are added by the evidence batch, which advances it once per
      // batch; their updates and deletes advance it here.
      {"INSERT INTO media_tags(id,subject_type,subject_id,container,key) "
       "VALUES('t1','file','f1','tag.normalized','title')",
       0},
      {"UPDATE media_tags SET value_text='x' WHERE id='t1'", 1},
      {"INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) "
       "VALUES('f1','e2','t')",
       1},
      // Listening and artwork choices do not advance it, nor the play count
      // that a counted event writes into the entity's attrs.
      {"INSERT INTO artwork(id,entity_id,kind,uri) VALUES('a1','e1','cover','u')", 0},
      {"INSERT INTO artwork_selections(entity_id,slot,artwork_id,source,updated_at) "
       "VALUES('e1','primary','a1','owner','t')",
       0},
      {"INSERT INTO playback_progress(id,entity_id,updated_at) VALUES('g1','e1','t')", 0},
      {"UPDATE playback_progress SET position_sec=12 WHERE id='g1'", 0},
      {"INSERT INTO play_events(id,entity_id,event_type,created_at) VALUES('p1','e1','play','t')",
       0},
      {"INSERT INTO play_events(id,entity_id,event_type,created_at) VALUES('p2','e1','pause','t')",
       0},
      {"DELETE FROM play_events", 0},
      // Staging and bookkeeping tables do not advance it.
      {"INSERT INTO import_runs(id,source_type,instance_id,snapshot_hash,adapter_version,"
       "normalizer_version,graph_revision,state,created_at,updated_at) "
       "VALUES('run','plex','i','h','1','1',0,'previewed','t','t')",
       0},
      {"INSERT INTO meta(key,value) VALUES('k','v')", 0},
      {"DELETE FROM file_entities", 1},
      {"DELETE FROM files WHERE id='f0'", 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sql);
    // Read directly before the statement, so a step is measured by itself. The rows still
    // accumulate: later steps use f1, r1 and g1 from earlier ones, so the list has to keep its
    // order.
    int64_t before = Revision();
    db().MustExec(s.sql);
    EXPECT_EQ(Revision() - before, s.delta);
  }
}

TEST_F(SchemaTest, MusicRevisionMovesOnMusicInputsOnly) {
  SeedBasics();
  // Sets up a music and a film side by side: m1 in the seeded library 'lib' and v1 in 'films',
  // with a track, an album and a movie entity. The same kind of statement can then be run on
  // either side, expecting movement on the music side and none on the other.
  db().MustExec(R"sql(
    INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at)
      VALUES('films','Films','movies','movies','t','t');
    INSERT INTO files(id,library_id,uri,path) VALUES('m1','lib','file:///m/1.flac','/m/1.flac');
    INSERT INTO files(id,library_id,uri,path) VALUES('v1','films','file:///v/1.mkv','/v/1.mkv');
    INSERT INTO entities(id,type,canonical_name,attrs,created_at,updated_at)
      VALUES('t1','music.track','Song','{"title":"Song"}','t','t'),
            ('al','music.album','Album','{}','t','t'),
            ('mv','movies.movie','Film','{}','t','t');
  )sql");
  // Reads music_graph_revision, a counter separate from the one the fixture's Revision() returns.
  // The two do not move together: a new modified_at on a music file advances this one by 1 and, as
  // the previous test shows, the migration revision by 0.
  const auto revision = [&] {
    return db().Int("SELECT revision FROM music_graph_revision WHERE singleton=1");
  };
  struct Step {
    const char* sql;
    int64_t delta;
  };
  // Deltas depend on whose row it is as well as on the columns. The DELETE of media_tags removes
  // g1 and g2 but gives 1, because g2 belongs to the film file v1. The play event rewrites the
  // playCount of t1, which was set to 3 by hand, and still gives 0. Removing m1 gives 2, and its
  // tag does not add to that because the tags were deleted earlier; moving those steps would
  // change the number.
  const Step steps[] = {
      // Music-library files move it on the columns the reconciliation reads.
      {"INSERT INTO files(id,library_id,uri,path) VALUES('m2','lib','file:///m/2.flac','/2')", 1},
      {"UPDATE files SET modified_at='2024' WHERE id='m2'", 1},
      {"UPDATE files SET modified_at='2024' WHERE id='m2'", 0},
      // Film files, their links, streams and posters never do.
      {"INSERT INTO files(id,library_id,uri,path) VALUES('v2','films','file:///v/2.mkv','/v2')", 0},
      {"UPDATE files SET content_hash='h' WHERE id='v1'", 0},
      {"INSERT INTO file_entities(file_id,entity_id,role) VALUES('v1','mv','primary')", 0},
      {"INSERT INTO file_streams(id,file_id,stream_index,stream_type) VALUES('s2','v1',0,'video')",
       0},
      {"INSERT INTO artwork(id,entity_id,kind,uri) VALUES('p1','mv','poster','u')", 0},
      {"UPDATE entities SET canonical_name='Film 2' WHERE id='mv'", 0},
      // Music links, streams, edges, album sources and the album map do.
      {"INSERT INTO file_entities(file_id,entity_id,role) VALUES('m1','t1','primary')", 1},
      {"INSERT INTO file_streams(id,file_id,stream_index,stream_type) VALUES('s1','m1',0,'audio')",
       1},
      {"INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,created_at) "
       "VALUES('r1','al','t1','music.has_track','t')",
       1},
      {"INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) "
       "VALUES('m1','al','t')",
       1},
      {"UPDATE music_file_album_sources SET updated_at='later'", 0},
      {"INSERT INTO entity_canonical_map(entity_id,canonical_entity_id,kind,updated_at) "
       "VALUES('al','al','music.album','t')",
       1},
      {"UPDATE entity_canonical_map SET updated_at='later', rule='r'", 0},
      {"INSERT INTO artwork(id,entity_id,kind,uri,identity_hash) VALUES('c1','al','cover','u','h')",
       1},
      {"INSERT INTO identity_claims(id,provider,external_id,entity_id,created_at,updated_at) "
       "VALUES('c1','musicbrainz.release','x','al','t','t')",
       1},
      {"UPDATE identity_claims SET updated_at='later'", 0},
      // Music entities: the materialised figures and the stamp alone do not.
      {"UPDATE entities SET updated_at='later' WHERE id='t1'", 0},
      {"UPDATE entities SET attrs=json_set(attrs,'$.playCount',3,'$.durationSec',200) "
       "WHERE id='t1'",
       0},
      {"UPDATE entities SET attrs=json_set(attrs,'$.trackCount',1) WHERE id='al'", 0},
      {"UPDATE entities SET attrs=json_set(attrs,'$.title','Other') WHERE id='t1'", 1},
      {"UPDATE entities SET sort_name='Song' WHERE id='t1'", 1},
      // Tags of music files move it on update and delete (an added tag
      // moves it through the evidence batch); a provenance relink does not.
      {"INSERT INTO media_tags(id,subject_type,subject_id,container,key,source_file_id) "
       "VALUES('g1','file','m1','tag.normalized','title','m1')",
       0},
      {"UPDATE media_tags SET value_text='x' WHERE id='g1'", 1},
      {"UPDATE media_tags SET provenance_id=NULL, lang='en' WHERE id='g1'", 0},
      {"INSERT INTO media_tags(id,subject_type,subject_id,container,key,source_file_id) "
       "VALUES('g2','file','v1','tag.normalized','title','v1')",
       0},
      {"UPDATE media_tags SET value_text='y' WHERE id='g2'", 0},
      {"DELETE FROM media_tags", 1},
      // Listening, progress and artwork choices never move it.
      {"INSERT INTO playback_progress(id,entity_id,updated_at) VALUES('g1','t1','t')", 0},
      {"UPDATE playback_progress SET position_sec=10", 0},
      {"INSERT INTO play_events(id,entity_id,event_type,created_at) VALUES('p1','t1','play','t')",
       0},
      {"INSERT INTO artwork_selections(entity_id,slot,artwork_id,source,updated_at) "
       "VALUES('al','primary','c1','owner','t')",
       0},
      // Deletes: a film file never; a music file once, and once more for its
      // album source (its link and stream cascade after the file is gone).
      {"DELETE FROM files WHERE id='v1'", 0},
      {"DELETE FROM files WHERE id='m1'", 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sql);
    // As in the previous test the difference is taken per statement, so the inserts of SeedBasics
    // and of the setup above do not have to be counted.
    const int64_t before = revision();
    db().MustExec(s.sql);
    EXPECT_EQ(revision() - before, s.delta);
  }
}

}  // namespace
}  // namespace orvane::graph
