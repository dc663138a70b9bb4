// The sanitised dump of a music catalogue (music_catalog_dump.h): every
// section's lines rendered with labels for drawn ids, then sorted.
#include "graph/music/testing/music_catalog_dump.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/catalog/catalog_writes.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace mcd_detail {

constexpr std::size_t kDrawnIdLength = 32;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether id has the form of a drawn id.
bool isDrawnId(std::string_view id) {
  return id.size() == kDrawnIdLength && std::all_of(id.begin(), id.end(), isHex);
}

// The labels of the catalogue's music entities and the text rewriting that
// uses them.
class Labels {
 public:
  void addEntity(std::string id, std::string type, std::string name) {
    entities_[std::move(id)] = {std::move(type), std::move(name)};
  }

  // The stable form of an entity id: unchanged unless drawn, else the
  // label of the entity; fallback names the type and name to use when the
  // entity is gone.
  std::string id(std::string_view id,
                 const std::optional<std::pair<std::string, std::string>>& fallback = {}) {
    if (!isDrawnId(id)) return std::string(id);
    auto it = entities_.find(id);
    if (it == entities_.end()) {
      if (fallback) return fallback->first + "#" + text(fallback->second);
      return "#drawn";
    }
    auto done = labels_.find(id);
    if (done != labels_.end()) return done->second;
    // A name naming its own entity (or a cycle of names) would recurse
    // forever; the inner mention reads as "#cycle".
    if (!inProgress_.insert(std::string(id)).second) return "#cycle";
    std::string label = it->second.first + "#" + text(it->second.second);
    inProgress_.erase(std::string(id));
    labels_.emplace(std::string(id), label);
    return label;
  }

  // text with every drawn id in it replaced by its label.
  std::string text(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      if (!isHex(text[i]) || (i > 0 && isWordChar(text[i - 1]))) {
        out.push_back(text[i++]);
        continue;
      }
      std::size_t end = i;
      while (end < text.size() && isHex(text[end])) ++end;
      const bool bounded = end == text.size() || !isWordChar(text[end]);
      if (bounded && end - i == kDrawnIdLength) {
        out += id(text.substr(i, end - i));
      } else {
        out.append(text.substr(i, end - i));
      }
      i = end;
    }
    return out;
  }

 private:
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> entities_;
  std::map<std::string, std::string, std::less<>> labels_;
  std::set<std::string> inProgress_;
};

// Attribute text in the one stored form, its drawn ids labelled; text
// that is not a JSON object is kept as it is.
std::string attrsForm(Labels& labels, const std::optional<std::string>& attrs) {
  if (!attrs) return "NULL";
  auto parsed = base::ParseJson(*attrs);
  if (!parsed || !parsed->is_object()) return labels.text(*attrs);
  return labels.text(storedAttrsText(parsed->as_object()));
}

std::string opt(const sql::Row& row, int column) {
  return row.IsNull(column) ? "NULL" : row.Text(column);
}

// A section of the dump: its lines, sorted when written.
struct Section {
  std::string name;
  std::vector<std::string> lines;
};

std::string join(std::initializer_list<std::string> fields) {
  std::string out;
  for (const std::string& f : fields) {
    if (!out.empty()) out += " | ";
    out += f;
  }
  return out;
}

// The music entities in the section, and their labels.
constexpr std::string_view kEntitiesSQL =
    "SELECT id,type,canonical_name,sort_name,description,attrs FROM entities "
    "WHERE type LIKE 'music.%'";
// The music entities as a set, for the other sections.
#define MCD_MUSIC(column) column " IN (SELECT id FROM entities WHERE type LIKE 'music.%')"

constexpr std::string_view kLinksSQL =
    "SELECT file_id,COALESCE(role,''),entity_id FROM file_entities WHERE " MCD_MUSIC("entity_id");
constexpr std::string_view kRelationshipsSQL =
    "SELECT from_entity_id,to_entity_id,rel_type,COALESCE(role,''),source,confidence "
    "FROM relationships WHERE " MCD_MUSIC("from_entity_id") " OR " MCD_MUSIC("to_entity_id");
constexpr std::string_view kRelationshipClaimsSQL =
    "SELECT from_entity_id,to_entity_id,rel_type,role,source,status,priority,evidence_code "
    "FROM relationship_claims WHERE " MCD_MUSIC("from_entity_id") " OR " MCD_MUSIC("to_entity_id");
constexpr std::string_view kExternalIdsSQL =
    "SELECT entity_id,provider,external_id,url FROM external_ids WHERE " MCD_MUSIC("entity_id");
constexpr std::string_view kIdentityClaimsSQL =
    "SELECT entity_id,provider,external_id,source,status FROM identity_claims WHERE " MCD_MUSIC(
        "entity_id");
constexpr std::string_view kCanonicalMapSQL =
    "SELECT entity_id,canonical_entity_id,kind,rule FROM entity_canonical_map";
constexpr std::string_view kAlbumSourcesSQL =
    "SELECT file_id,album_entity_id FROM music_file_album_sources";
constexpr std::string_view kMetaSQL =
    "SELECT key,value FROM meta WHERE key LIKE 'music\\_%' "
    "ESCAPE '\\'";
constexpr std::string_view kJournalSQL =
    "SELECT repair,action,entity_id,entity_type,name,survivor_id,detail FROM "
    "music_repair_journal";

#undef MCD_MUSIC

}  // namespace mcd_detail
}  // namespace

std::string musicCatalogDump(sql::Executor& db) {
  using mcd_detail::join;
  using mcd_detail::opt;
  const base::Context ctx = base::Context::Background();
  mcd_detail::Labels labels;
  struct EntityRow {
    std::string id, type, name, sortName, description;
    std::optional<std::string> attrs;
  };
  std::vector<EntityRow> entities;
  std::vector<mcd_detail::Section> sections;
  Error err = db.Query(ctx, mcd_detail::kEntitiesSQL, {}, [&](const sql::Row& r) {
    entities.push_back({r.Text(0), r.Text(1), r.Text(2), opt(r, 3), opt(r, 4), r.OptText(5)});
    labels.addEntity(r.Text(0), r.Text(1), r.Text(2));
    return Error();
  });
  if (!err) {
    mcd_detail::Section& s = sections.emplace_back(mcd_detail::Section{"entity", {}});
    for (const EntityRow& e : entities) {
      s.lines.push_back(join({e.type, labels.id(e.id), labels.text(e.name), labels.text(e.sortName),
                              labels.text(e.description), mcd_detail::attrsForm(labels, e.attrs)}));
    }
  }
  // Each further section: a query and the line of one of its rows.
  const auto section = [&](std::string name, std::string_view query,
                           const std::function<std::string(const sql::Row&)>& line) {
    if (err) return;
    mcd_detail::Section s{std::move(name), {}};
    err = db.Query(ctx, query, {}, [&](const sql::Row& r) {
      s.lines.push_back(line(r));
      return Error();
    });
    sections.push_back(std::move(s));
  };
  section("link", mcd_detail::kLinksSQL, [&](const sql::Row& r) {
    return join({labels.text(r.Text(0)), r.Text(1), labels.id(r.Text(2))});
  });
  section("edge", mcd_detail::kRelationshipsSQL, [&](const sql::Row& r) {
    return join({labels.id(r.Text(0)), labels.id(r.Text(1)), r.Text(2), labels.text(r.Text(3)),
                 opt(r, 4), opt(r, 5)});
  });
  section("edge claim", mcd_detail::kRelationshipClaimsSQL, [&](const sql::Row& r) {
    return join({labels.id(r.Text(0)), labels.id(r.Text(1)), r.Text(2), labels.text(r.Text(3)),
                 r.Text(4), r.Text(5), r.Text(6), r.Text(7)});
  });
  section("external id", mcd_detail::kExternalIdsSQL, [&](const sql::Row& r) {
    return join({labels.id(r.Text(0)), r.Text(1), labels.text(r.Text(2)), opt(r, 3)});
  });
  section("identity claim", mcd_detail::kIdentityClaimsSQL, [&](const sql::Row& r) {
    return join({labels.id(r.Text(0)), r.Text(1), labels.text(r.Text(2)), r.Text(3), r.Text(4)});
  });
  section("canonical", mcd_detail::kCanonicalMapSQL, [&](const sql::Row& r) {
    return join({labels.id(r.Text(0)), labels.id(r.Text(1)), r.Text(2), r.Text(3)});
  });
  section("album source", mcd_detail::kAlbumSourcesSQL, [&](const sql::Row& r) {
    return join({labels.text(r.Text(0)), labels.id(r.Text(1))});
  });
  // The derived-state markers hold digests over ids and revisions that
  // differ from one store to the next: only their presence is dumped.
  section("meta", mcd_detail::kMetaSQL, [&](const sql::Row& r) {
    const std::string key = r.Text(0);
    if (key.starts_with("music_derived_")) return join({key, "<marker>"});
    return join({key, labels.text(opt(r, 1))});
  });
  section("journal", mcd_detail::kJournalSQL, [&](const sql::Row& r) {
    const std::pair<std::string, std::string> gone{r.Text(3), r.Text(4)};
    return join({r.Text(0), r.Text(1), labels.id(r.Text(2), gone), r.Text(3),
                 labels.text(r.Text(4)), r.IsNull(5) ? "NULL" : labels.id(r.Text(5)),
                 labels.text(r.Text(6))});
  });

  std::string out;
  for (mcd_detail::Section& s : sections) {
    std::sort(s.lines.begin(), s.lines.end());
    for (const std::string& line : s.lines) out += s.name + ": " + line + "\n";
  }
  if (err) out += "error: " + err.message() + "\n";
  return out;
}

std::string musicCatalogDumpWithoutSkipMarkers(base::sqlite::Executor& db) {
  std::string out;
  const std::string dump = musicCatalogDump(db);
  std::string_view rest = dump;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.starts_with("meta: music_repair_clean:")) {
      out += line;
      out += '\n';
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::string musicCatalogDumpDifference(std::string_view a, std::string_view b) {
  // The next line of text from at, without its line feed; nullopt at the end.
  const auto next = [](std::string_view text, std::size_t& at) -> std::optional<std::string_view> {
    if (at >= text.size()) return std::nullopt;
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    return line;
  };
  std::size_t atA = 0, atB = 0;
  for (int n = 1;; ++n) {
    const std::optional<std::string_view> x = next(a, atA), y = next(b, atB);
    if (!x && !y) return "";
    if (x != y) {
      return "line " + std::to_string(n) + ":\n  first:  " + std::string(x.value_or("<end>")) +
             "\n  second: " + std::string(y.value_or("<end>"));
    }
  }
}

}  // namespace orvane::graph
