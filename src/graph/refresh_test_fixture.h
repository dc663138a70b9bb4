// Fixture of the artwork and metadata refresh queue tests: the queue
// fixture plus helpers that insert entities and artwork rows and read the
// jobs of both queues back.
#pragma once

#include <optional>
#include <string>

#include "graph/artwork/artworks.h"
#include "graph/queue_test_fixture.h"

namespace orvane::graph {

// What a test artwork row holds; the defaults make an unmaterialised
// sidecar poster.
struct ArtworkFields {
  std::string kind = "poster";
  std::string uri{};  // made unique when empty
  // An unset optional is stored as NULL, while an empty string would be stored as empty text.
  std::optional<std::string> source = "sidecar";
  std::optional<std::string> sourceUri{};
  bool materialized = false;
  // Empty means NULL here, unlike the optional fields above.
  std::string identityHash{};
};

// One job row of artwork_materialize_queue or metadata_refresh_queue.
struct JobRow {
  std::string id;
  std::string status;
  int64_t attempts = 0;
  std::optional<std::string> lastError;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> lockedAt;
  // These three flags exist only for metadata refresh jobs; artworkJob() leaves them false.
  bool refreshAll = false;
  bool respectWindow = false;
  bool rerunRequested = false;
};

// Both queues are read through the private job(), so their selects must deliver the same ten
// columns in the same order.
class RefreshQueueTest : public QueueTest {
 protected:
  // The mode is the part of the type before the first dot: "movies.movie" is stored with mode
  // "movies", and a type without a dot is used whole. An empty name becomes "Entity " plus the new
  // id.
  std::string addEntity(const std::string& type = "movies.movie", const std::string& name = "",
                        const std::optional<std::string>& description = std::nullopt,
                        const std::optional<std::string>& attrs = std::nullopt) {
    std::string id = base::NewID();
    exec(
        "INSERT INTO entities(id, type, canonical_name, description, mode_id, attrs, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, type, name.empty() ? "Entity " + id : name,
         description ? base::sqlite::Arg(*description) : base::sqlite::Arg(),
         type.substr(0, type.find('.')), attrs ? base::sqlite::Arg(*attrs) : base::sqlite::Arg(),
         nowText(), nowText()});
    return id;
  }

  // Takes the fields by value because it fills in a missing uri, built from the new id so that
  // rows made with the defaults do not share one.
  std::string addArtwork(const std::string& entityId, ArtworkFields f = {}) {
    std::string id = base::NewID();
    if (f.uri.empty()) f.uri = "/media/art/" + id + ".jpg";
    exec(
        "INSERT INTO artwork(id, entity_id, kind, uri, source, source_uri, identity_hash, "
        "materialized) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, entityId, f.kind, f.uri, f.source ? base::sqlite::Arg(*f.source) : base::sqlite::Arg(),
         f.sourceUri ? base::sqlite::Arg(*f.sourceUri) : base::sqlite::Arg(),
         f.identityHash.empty() ? base::sqlite::Arg() : base::sqlite::Arg(f.identityHash),
         int64_t{f.materialized ? 1 : 0}});
    return id;
  }

  // Runs the sync rule for one artwork row on the writer pool.
  void sync(const std::string& artworkId) {
    // The ASSERT needs a void function and returns only from this helper, so the calling test
    // carries on after a failure.
    base::Error err = syncArtworkMaterializeQueue(db(), artworkId, nowText());
    ASSERT_FALSE(err) << err.message();
  }

  // The three zeros stand in for the flags this queue is not asked for, filling positions 7 to 9
  // that job() reads. Gives nullopt when the artwork has no job.
  std::optional<JobRow> artworkJob(const std::string& artworkId) {
    return job(
        "SELECT id, status, attempts, last_error, created_at, updated_at, locked_at, 0, 0, 0 "
        "FROM artwork_materialize_queue WHERE artwork_id = ?",
        artworkId);
  }

  std::optional<JobRow> refreshJob(const std::string& entityId) {
    return job(
        "SELECT id, status, attempts, last_error, created_at, updated_at, locked_at, "
        "refresh_all, respect_window, rerun_requested FROM metadata_refresh_queue "
        "WHERE entity_id = ?",
        entityId);
  }

  // Inserts a job row in the given state (for states no operation reaches
  // directly).
  void setArtworkJob(const std::string& artworkId, const std::string& status, int64_t attempts,
                     const std::string& updatedAt) {
    // A new row uses the artwork id as its own id and one time for both timestamps. If the artwork
    // already has a job, only status, attempts and updated_at change; its id, created_at, lock and
    // last error stay as they were.
    exec(
        "INSERT INTO artwork_materialize_queue(id, artwork_id, status, attempts, created_at, "
        "updated_at) VALUES (?1, ?1, ?2, ?3, ?4, ?4) ON CONFLICT(artwork_id) DO UPDATE SET "
        "status = excluded.status, attempts = excluded.attempts, updated_at = excluded.updated_at",
        {artworkId, status, attempts, updatedAt});
  }

 private:
  // Reads by position, so the order of the ten selected columns matters. The callback fills the
  // result only when a row is found.
  std::optional<JobRow> job(const std::string& query, const std::string& key) {
    std::optional<JobRow> out;
    base::Error err = db().QueryRow(ctx(), query, {key}, [&](const base::sqlite::Row& r) {
      JobRow j;
      j.id = r.Text(0);
      j.status = r.Text(1);
      j.attempts = r.Int(2);
      j.lastError = r.OptText(3);
      j.createdAt = r.Text(4);
      j.updatedAt = r.Text(5);
      j.lockedAt = r.OptText(6);
      j.refreshAll = r.Int(7) != 0;
      j.respectWindow = r.Int(8) != 0;
      j.rerunRequested = r.Int(9) != 0;
      out = j;
      return base::Error();
    });
    // Having no row is a normal answer and gives nullopt. Any other error marks the test as failed
    // without stopping it.
    if (err && !base::Is(err, base::sqlite::kErrNoRows)) ADD_FAILURE() << err.message();
    return out;
  }
};

}  // namespace orvane::graph
