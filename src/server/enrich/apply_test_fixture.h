// Fixture of the tests that apply enrichment results: the enrichment unit
// fixture's catalogue and real apply writer, entities inserted with the
// names and attributes a case needs, the hooks of ApplyDeps recording what
// they were told, and counts read back with SQL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "graph/scan/scan_writer.h"
#include "server/enrich/apply_enrichment.h"
#include "server/enrich/enrich_test_fixture.h"

namespace orvane::server::testing {

// One recorded diagnostic event.
struct RecordedEvent {
  std::string kind;
  bool urgent = false;
  base::JsonObject fields;
};

class ApplyTest : public EnrichUnitTest {
 protected:
  // An entity row with its own name and attributes (JSON text).
  core::Entity add(const std::string& id, const std::string& type, const std::string& name,
                   const std::string& attrs = "{}") {
    const std::string mode = type.substr(0, type.find('.'));
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) VALUES(?,?,?,?,?,?,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {id, type, name, name, mode, attrs});
    core::Entity e;
    e.id = id;
    e.type = type;
    e.canonicalName = name;
    e.sortName = name;
    e.modeId = mode;
    auto parsed = base::ParseJson(attrs);
    if (parsed && parsed->is_object()) e.attrs = parsed->get_object();
    return e;
  }
  void addID(const std::string& entityId, const std::string& provider, const std::string& value) {
    exec("INSERT INTO external_ids(id,entity_id,provider,external_id,url) VALUES(?,?,?,?,'')",
         {entityId + ":" + provider, entityId, provider, value});
  }

  // The hooks, recording into this fixture; tracksForAlbum reads the
  // tracks whose attribute albumId names the album, by disc, track number
  // and id.
  pipeline::ApplyDeps deps() {
    pipeline::ApplyDeps d;
    d.store = &store();
    d.recordDiagEvent = [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      events_.push_back({std::string(kind), urgent, std::move(fields)});
    };
    d.invalidateMetadataFinalization = [this] { ++invalidations_; };
    d.wakeImportWorkers = [this] { ++wakes_; };
    d.tracksForAlbum = [](const base::Context& c, base::sqlite::Executor& db,
                          std::string_view albumId) -> base::Result<std::vector<core::Entity>> {
      std::vector<core::Entity> out;
      base::Error err = db.Query(
          c,
          "SELECT id,type,canonical_name,attrs FROM entities WHERE type='music.track' AND "
          "json_extract(attrs,'$.albumId')=? ORDER BY COALESCE(json_extract(attrs,'$.disc'),1),"
          "COALESCE(json_extract(attrs,'$.trackNo'),0),id",
          {albumId}, [&](const base::sqlite::Row& row) {
            core::Entity e;
            e.id = row.Text(0);
            e.type = row.Text(1);
            e.canonicalName = row.Text(2);
            if (auto a = base::ParseJson(row.Text(3)); a && a->is_object())
              e.attrs = a->get_object();
            out.push_back(std::move(e));
            return base::Error();
          });
      if (err) return err;
      return out;
    };
    return d;
  }

  // Applies result to entity in one unit of the apply writer.
  base::Error apply(const enrich::Result& result, const core::Entity& entity,
                    const pipeline::ApplyDeps& d) {
    return runWriterUnit([&](const base::Context& c, graph::ScanWriter& w) {
      return pipeline::applyEnrichmentTx(c, w, result, entity, d);
    });
  }
  base::Error apply(const enrich::Result& result, const core::Entity& entity) {
    return apply(result, entity, deps());
  }

  int64_t count(std::string_view q, const base::sqlite::Args& args = {}) {
    return std::stoll(one(q, args));
  }
  // The edges of the type from the entity, as "target name|role|source|confidence".
  std::vector<std::string> edgesFrom(const std::string& from, const std::string& relType) {
    std::vector<std::string> out;
    base::Error err = store().DB().Query(
        ctx(),
        "SELECT e.canonical_name,COALESCE(r.role,''),COALESCE(r.source,''),r.confidence "
        "FROM relationships r JOIN entities e ON e.id=r.to_entity_id "
        "WHERE r.from_entity_id=? AND r.rel_type=? ORDER BY e.canonical_name",
        {from, relType}, [&](const base::sqlite::Row& row) {
          out.push_back(row.Text(0) + "|" + row.Text(1) + "|" + row.Text(2) + "|" +
                        base::FormatJsonFloat(row.Double(3)));
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }
  // The events of a kind.
  std::vector<RecordedEvent> events(std::string_view kind) const {
    std::vector<RecordedEvent> out;
    for (const RecordedEvent& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  static std::string text(const base::JsonObject& fields, std::string_view key) {
    auto it = fields.find(key);
    if (it == fields.end()) return "<missing>";
    if (it->value().is_string()) return std::string(it->value().get_string());
    return base::SerializeJson(it->value());
  }

  std::vector<RecordedEvent> events_;
  int invalidations_ = 0;
  int wakes_ = 0;
};

}  // namespace orvane::server::testing
