// The catalogue a music scan writes, pinned as a dump: a small tagged
// library is scanned through the Server, its import workers drain the
// metadata jobs and media probes, the metadata pass is finalised, and the
// tables the scan and the import write are dumped (sorted; generated ids
// replaced by stable labels and temporary folders by names; times and NULL
// values left out) and compared line by line with
// testdata/graph/music_scan_catalog_dump.txt.
//
// After an intended change of the catalogue, regenerate the expected dump
// by running this test with ORVANE_UPDATE_DUMPS=1 in the environment: it
// writes the file instead of comparing, and the change shows in its diff.
//
// The library is testdata/graph/music_scan_library/, made by
// testdata/mode_music/gen_audio.py from testdata/graph/music_scan_library.json
// (committed, so that the content hashes and probe facts stay fixed); the
// test adds a byte-for-byte copy of one file and a file that is not audio.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/derived_reconcile.h"
#include "graph/music/music.h"
#include "graph/store.h"
#include "mode/music/music.h"
#include "server/server.h"
#include "server/testing/import_run.h"
#include "storage/file_uri.h"
#include "testsupport/paths.h"
#include "testsupport/wait_until.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace catalog_dump {

namespace fs = std::filesystem;
namespace sql = base::sqlite;

using testing::ScanDoneHub;

// --- the dump ---

// One dumped table: the columns left out besides every "*_at" column (the
// times; "id" where the row's own id is a generated one nothing else
// names), and the comma-separated lists whose order follows generated ids,
// dumped sorted.
struct DumpTable {
  std::string_view name;
  std::vector<std::string_view> drop{};
  std::vector<std::string_view> lists{};
};

// The tables in dump order. A labelled table (files, entities, provenance,
// artwork, version sets and their members) keeps its id column, which
// reads as the row's label.
const std::vector<DumpTable>& dumpTables() {
  static const std::vector<DumpTable> tables = {
      {"files"},
      {"entities"},
      {"entity_canonical_map"},
      {"file_entities"},
      {"music_file_album_sources"},
      // An edge's label is its ends, type and role.
      {"relationships", {"id"}},
      {"relationship_claims", {"id"}},
      {"relationship_attrs", {"id"}},
      {"external_ids", {"id"}},
      {"identity_claims", {"id"}},
      {"identity_locks"},
      {"provenance"},
      {"observations", {"id"}},
      {"media_tags", {"id"}},
      {"file_media_info"},
      // raw_json is ffprobe's own report, whose wording follows its version;
      // the columns beside it hold what the catalogue reads from it.
      {"file_streams", {"id", "raw_json"}},
      {"file_chapters", {"id"}},
      {"lyrics", {"id"}},
      {"artwork"},
      {"artwork_selections"},
      {"entity_field_candidates", {"id"}},
      {"entity_presentation_sources"},
      {"version_sets"},
      {"version_set_members"},
      {"match_reviews"},
      {"music_file_fingerprints"},
      // parent_ids is a GROUP_CONCAT over the edges' id index.
      {"hydrate_index", {}, {"parent_ids"}},
      // The work orders the scan left: attempts and revivals count retries
      // of a busy database, not catalogue facts. A finished metadata job's
      // request is spent, and which of two files with the same content
      // asked for the full hash follows the order the workers took them.
      {"metadata_queue", {"id", "attempts", "revivals", "request_json"}},
      {"analysis_queue", {"id", "attempts", "revivals"}},
  };
  return tables;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Replaces each occurrence of the folder `from` by `to`. A length-prefixed
// occurrence ("<n>:<folder>/...", as album source keys spell their folder)
// keeps the length of the part after the folder, "<n - |from|>:", so that
// the temporary folder's length does not show.
void replacePrefix(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    std::size_t digits = at;
    if (digits > 0 && text[digits - 1] == ':') {
      --digits;
      while (digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits - 1]))) --digits;
    }
    if (digits + 1 < at) {
      const auto n = std::stoll(text.substr(digits, at - 1 - digits));
      const std::string kept = std::to_string(n - static_cast<long long>(from.size())) + ":";
      text.replace(digits, at - digits, kept);
      at = digits + kept.size();
    }
    text.replace(at, from.size(), to);
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Turns stored rows into stable text: the temporary folders become
// "<library>" and "<tmp>" (also as URIs, escaped as in URIs and
// lower-cased), each generated id
// (32 lower-case hex digits standing alone) its label, or "<id>" when
// nothing labels it, and each labelled 64-digit hash its label.
class Normalizer {
 public:
  Normalizer(const fs::path& tmp, const fs::path& root) {
    // Longest first: the library root lies inside the temporary folder.
    for (const auto& [dir, name] :
         {std::pair{root.string(), "<library>"}, {tmp.string(), "<tmp>"}}) {
      const std::string uri = storage::FileURI(dir);
      const std::string escaped = uri.substr(std::string_view("file://").size());
      for (const std::string& form : {uri, escaped, dir, lower(uri), lower(escaped), lower(dir)}) {
        if (std::none_of(prefixes_.begin(), prefixes_.end(),
                         [&](const auto& p) { return p.first == form; })) {
          prefixes_.emplace_back(form, name);
        }
      }
    }
  }

  void label(const std::string& id, std::string label) { labels_[id] = std::move(label); }

  std::string text(std::string value) const {
    for (const auto& [from, to] : prefixes_) replacePrefix(value, from, to);
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
      if (!isHex(value[i])) {
        out += value[i++];
        continue;
      }
      std::size_t end = i;
      while (end < value.size() && isHex(value[end])) ++end;
      const std::string run = value.substr(i, end - i);
      const bool word =
          (i == 0 || !std::isalnum(static_cast<unsigned char>(value[i - 1]))) &&
          (end == value.size() || !std::isalnum(static_cast<unsigned char>(value[end])));
      auto it = labels_.find(run);
      if (word && it != labels_.end()) {
        out += it->second;
      } else if (word && run.size() == 32) {
        out += "<id>";
      } else {
        out += run;
      }
      i = end;
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> prefixes_;
  std::map<std::string, std::string> labels_;
};

// The comma-separated items of text, sorted.
std::string sortedList(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// One stored row as column names and text values (NULL as nullopt; a
// blob as its length).
struct DumpRow {
  std::vector<std::pair<std::string, std::optional<std::string>>> cells;

  std::string get(std::string_view column) const {
    for (const auto& [name, value] : cells) {
      if (name == column) return value.value_or("");
    }
    return "";
  }
};

class CatalogDumper {
 public:
  // Borrows all three, which must outlive the dumper.
  CatalogDumper(const base::Context& ctx, sql::Executor& db, Normalizer& norm)
      : ctx_(ctx), db_(db), norm_(norm) {}

  base::Result<std::vector<DumpRow>> rows(std::string_view table) {
    std::vector<std::string> columns;
    if (base::Error err = db_.Query(ctx_, "SELECT name FROM pragma_table_info(?) ORDER BY cid",
                                    {std::string(table)}, [&](const sql::Row& r) {
                                      columns.push_back(r.Text(0));
                                      return base::Error();
                                    })) {
      return err;
    }
    if (columns.empty()) return base::Error::New("no table " + std::string(table));
    std::string select;
    for (const auto& c : columns) {
      if (!select.empty()) select += ", ";
      select += "CASE WHEN typeof(\"" + c + "\")='blob' THEN 'blob(' || length(\"" + c +
                "\") || ' bytes)' ELSE \"" + c + "\" END";
    }
    std::vector<DumpRow> out;
    if (base::Error err = db_.Query(ctx_, "SELECT " + select + " FROM " + std::string(table), {},
                                    [&](const sql::Row& r) {
                                      DumpRow row;
                                      for (int i = 0; i < r.ColumnCount(); ++i) {
                                        row.cells.emplace_back(columns[i], r.OptText(i));
                                      }
                                      out.push_back(std::move(row));
                                      return base::Error();
                                    })) {
      return err;
    }
    return out;
  }

  // The row as "column=value" pairs, each value normalised and each list
  // sorted; NULL values, the dropped columns and the time columns are left
  // out.
  std::string render(const DumpRow& row, const std::vector<std::string_view>& drop,
                     const std::vector<std::string_view>& lists = {}) const {
    auto has = [](const std::vector<std::string_view>& names, std::string_view name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::string out;
    for (const auto& [name, value] : row.cells) {
      if (!value || name.ends_with("_at") || has(drop, name)) continue;
      std::string text = norm_.text(*value);
      if (has(lists, name)) text = sortedList(text);
      if (!out.empty()) out += " | ";
      out += name + "=" + text;
    }
    return out;
  }

  // Labels "<prefix>#<n>" for the rows of a table, numbered in the order of
  // their rendering without the id; rows that render alike share a label.
  base::Error labelByContent(std::string_view table, std::string_view prefix) {
    auto all = rows(table);
    if (!all) return all.error();
    std::map<std::string, std::vector<std::string>> byContent;
    for (const DumpRow& row : *all) byContent[render(row, {"id"})].push_back(row.get("id"));
    int n = 0;
    for (const auto& [content, ids] : byContent) {
      ++n;
      for (const auto& id : ids) norm_.label(id, std::string(prefix) + "#" + std::to_string(n));
    }
    return {};
  }

  // Every label, in the order later labels need them.
  base::Error labelAll(const std::string& libraryId) {
    norm_.label(libraryId, "library");

    // Files by their place in the library: "[Artist/Album/01 Song.mp3]".
    auto files = rows("files");
    if (!files) return files.error();
    std::map<std::string, std::string> filePath;
    for (const DumpRow& f : *files) {
      std::string path = norm_.text(f.get("path"));
      if (path.starts_with("<library>/")) path.erase(0, std::string_view("<library>/").size());
      filePath[f.get("id")] = path;
      norm_.label(f.get("id"), "[" + path + "]");
    }

    // Entities by type, name, sort name, lookup key, their files' places
    // and last their attributes, numbered per type.
    std::map<std::string, std::vector<std::string>> entityFiles;
    if (base::Error err = db_.Query(ctx_, "SELECT entity_id, file_id FROM file_entities", {},
                                    [&](const sql::Row& r) {
                                      entityFiles[r.Text(0)].push_back(filePath[r.Text(1)]);
                                      return base::Error();
                                    })) {
      return err;
    }
    auto entities = rows("entities");
    if (!entities) return entities.error();
    using Key = std::tuple<std::string, std::string, std::string, std::string, std::string,
                           std::string, std::string>;
    std::vector<Key> keys;
    for (const DumpRow& e : *entities) {
      auto paths = entityFiles[e.get("id")];
      std::sort(paths.begin(), paths.end());
      std::string joined;
      for (const auto& p : paths) joined += p + "\n";
      keys.emplace_back(e.get("type"), norm_.text(e.get("canonical_name")),
                        norm_.text(e.get("sort_name")), norm_.text(e.get("lookup_key")), joined,
                        norm_.text(e.get("attrs")), e.get("id"));
    }
    std::sort(keys.begin(), keys.end());
    std::map<std::string, int> perType;
    for (const auto& k : keys) {
      norm_.label(std::get<6>(k), std::get<0>(k) + "#" + std::to_string(++perType[std::get<0>(k)]));
    }

    // Edges by their ends, type and role.
    auto rels = rows("relationships");
    if (!rels) return rels.error();
    for (const DumpRow& r : *rels) {
      std::string role = r.get("role");
      norm_.label(r.get("id"), norm_.text(r.get("from_entity_id")) + " -" + r.get("rel_type") +
                                   (role.empty() ? "" : "/" + role) + "-> " +
                                   norm_.text(r.get("to_entity_id")));
    }

    // A picture's identity hash is the SHA-256 of its lower-cased local
    // path, which lies in the temporary folder: it reads as that formula
    // over the normalised path when it is one.
    auto artwork = rows("artwork");
    if (!artwork) return artwork.error();
    for (const DumpRow& a : *artwork) {
      std::string locator = a.get("source_uri").empty() ? a.get("uri") : a.get("source_uri");
      if (locator.starts_with("file://")) locator.erase(0, 7);
      norm_.label(base::HexLower(base::Sha256(lower(locator))),
                  "sha256(lower(" + norm_.text(locator) + "))");
    }

    if (base::Error err = labelByContent("provenance", "provenance")) return err;
    if (base::Error err = labelByContent("artwork", "artwork")) return err;
    if (base::Error err = labelByContent("version_set_members", "member")) return err;
    return labelByContent("version_sets", "set");
  }

  base::Result<std::string> dump() {
    std::string out;
    for (const DumpTable& t : dumpTables()) {
      auto all = rows(t.name);
      if (!all) return all.error();
      std::vector<std::string> lines;
      for (const DumpRow& row : *all) lines.push_back(render(row, t.drop, t.lists));
      std::sort(lines.begin(), lines.end());
      out += "[" + std::string(t.name) + "] " + std::to_string(lines.size()) + " rows\n";
      for (const auto& line : lines) out += line + "\n";
      out += "\n";
    }
    return out;
  }

 private:
  const base::Context& ctx_;
  sql::Executor& db_;
  Normalizer& norm_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A unified diff of the expected and the actual text with three lines of
// context, cut after its first 60 changed lines; empty when they are
// equal. The lines between the common head and tail are matched by their
// longest common subsequence (up to 2000 lines on each side; past that
// the middle shows as removed, then added).
std::string unifiedDiff(const std::string& want, const std::string& got) {
  const auto a = splitLines(want);
  const auto b = splitLines(got);
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  if (head == a.size() && head == b.size()) return "";
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }

  // lcs[i][j]: the common subsequence of a[head+i..] and b[head+j..] in the
  // middle part.
  const std::size_t n = a.size() - head - tail, m = b.size() - head - tail;
  const bool matched = n <= 2000 && m <= 2000;
  std::vector<std::vector<uint32_t>> lcs(matched ? n + 1 : 1,
                                         std::vector<uint32_t>(matched ? m + 1 : 1, 0));
  for (std::size_t i = matched ? n : 0; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lcs[i][j] = a[head + i] == b[head + j] ? lcs[i + 1][j + 1] + 1
                                             : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  struct Op {
    char mark;           // ' ', '-' or '+'
    std::size_t ai, bi;  // lines of a and b before this one
  };
  std::vector<Op> ops;
  for (std::size_t i = 0; i < head; ++i) ops.push_back({' ', i, i});
  for (std::size_t i = 0, j = 0; i < n || j < m;) {
    if (matched && i < n && j < m && a[head + i] == b[head + j]) {
      ops.push_back({' ', head + i++, head + j++});
    } else if (j == m || (i < n && (!matched || lcs[i + 1][j] >= lcs[i][j + 1]))) {
      ops.push_back({'-', head + i++, head + j});
    } else {
      ops.push_back({'+', head + i, head + j++});
    }
  }
  for (std::size_t k = 0; k < tail; ++k) {
    ops.push_back({' ', a.size() - tail + k, b.size() - tail + k});
  }

  constexpr std::size_t kContext = 3, kMaxChanged = 60;
  std::ostringstream out;
  out << "--- expected\n+++ actual\n";
  std::size_t changed = 0;
  for (std::size_t k = 0; k < ops.size() && changed < kMaxChanged;) {
    if (ops[k].mark == ' ') {
      ++k;
      continue;
    }
    // One hunk: from kContext lines before this change to kContext lines
    // after the last change that follows within 2 * kContext lines.
    const std::size_t from = k > kContext ? k - kContext : 0;
    std::size_t last = k;
    for (std::size_t h = k + 1; h < ops.size() && h <= last + 2 * kContext; ++h) {
      if (ops[h].mark != ' ') last = h;
    }
    const std::size_t to = std::min(ops.size(), last + kContext + 1);
    std::size_t aLen = 0, bLen = 0;
    for (std::size_t h = from; h < to; ++h) {
      aLen += ops[h].mark != '+';
      bLen += ops[h].mark != '-';
    }
    out << "@@ -" << ops[from].ai + 1 << "," << aLen << " +" << ops[from].bi + 1 << "," << bLen
        << " @@\n";
    for (std::size_t h = from; h < to; ++h) {
      const std::string& line = ops[h].mark == '+' ? b[ops[h].bi] : a[ops[h].ai];
      out << ops[h].mark << line << "\n";
      if (ops[h].mark != ' ' && ++changed == kMaxChanged) {
        out << "... (diff cut after " << kMaxChanged << " changed lines)\n";
        break;
      }
    }
    k = to;
  }
  return out.str();
}

// --- the scan ---

class CatalogDumpTest : public testing::ImportRunTest {
 protected:
  void SetUp() override {
    ImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    registry_.Register(mode::music::NewMode());
  }

  fs::path root() const { return dir_ / "music"; }

  // The committed library, a copy of one of its files beside it and a
  // ".flac" file that is not audio, every file modified at one fixed
  // time (the work orders carry it, and the queue priority follows it).
  void makeLibrary() {
    fs::copy(testsupport::Testdata("graph/music_scan_library"), root(),
             fs::copy_options::recursive);
    fs::copy_file(root() / "Harbour Lights/Northern Coast/02 Lighthouse Keeper.mp3",
                  root() / "Harbour Lights/Northern Coast/02 Lighthouse Keeper (copy).mp3");
    std::ofstream(root() / "Loose Band/Field Notes/04 Broken.flac", std::ios::binary)
        << std::string(3000, 'x');
    // 2024-05-01 12:00:00 UTC.
    const auto fixed = fs::file_time_type::clock::from_sys(
        std::chrono::sys_seconds(std::chrono::seconds(1714564800)));
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      if (entry.is_regular_file()) fs::last_write_time(entry.path(), fixed);
    }
  }

  // Waits (up to 180 s) for the Server's start-up catalogue maintenance to
  // finish. It starts two seconds after the Server, and run during the
  // import it would queue the enrichment of whatever entities exist by
  // then, which keeps the metadata pass from being finalised.
  bool waitStartupMaintenance() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < deadline) {
      if (count("SELECT COUNT(*) FROM scheduled_task_receipts "
                "WHERE task_name = 'startup_catalog_maintenance'") > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  ScanDoneHub hub_;  // outlives the server (the base's TearDown ends it)
};

TEST_F(CatalogDumpTest, MusicScanWritesThePinnedCatalogue) {
  makeLibrary();
  startServer(&hub_);
  ASSERT_TRUE(waitStartupMaintenance()) << "the start-up maintenance never ended";
  const core::Library music = createLibrary("music", "music");
  ASSERT_FALSE(music.id.empty());
  ASSERT_FALSE(server_->scan().startLibraryScanPath(music.id, "manual", ""));
  ASSERT_TRUE(hub_.waitScans(1));
  ASSERT_TRUE(waitDrained()) << "the import never drained";
  // The drain can be seen between two of the import's writes, before the
  // last files' metadata jobs exist: every file of this library ends with
  // a completed metadata job, and only then is the catalogue the pinned one.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return count("SELECT (SELECT COUNT(*) FROM files f WHERE NOT EXISTS (SELECT 1 FROM "
                     "metadata_queue q WHERE q.file_id = f.id AND q.status = 'completed')) + "
                     "(SELECT COUNT(*) FROM metadata_queue WHERE status <> 'completed')") == 0;
      },
      std::chrono::seconds(180), std::chrono::milliseconds(20)))
      << "a file's metadata job never completed";

  // The workers finalise the metadata pass after the last job when no
  // scan is running by then. Stopping them and asking once more makes
  // that run complete whatever the timing: a finished one is not repeated,
  // one that the stop cancelled, or that never started, runs here (its
  // music reconciliation then ends with the stopped workers).
  server_->Shutdown();
  server_->import().finalizeMetadataPassIfIdle(ctx_, "music");
  // The music reconciliation may have run before the analysis and probe
  // jobs wrote their last facts, or been cut short by the stop; run to
  // its end on the settled catalogue, it pins one result.
  auto reconciled = graph::reconcileMusicLibraryDerived(ctx_, *store_, nullptr);
  ASSERT_TRUE(reconciled) << reconciled.error().message();
  // The scan recounts the albums' tracks when it ends, while the metadata
  // jobs may still be writing them, so the counts it leaves depend on the
  // timing. Recounting once more pins the settled counts.
  ASSERT_TRUE(store_->HasWriterPool());
  ASSERT_FALSE(store_->music().RecomputeAlbumTrackCounts(ctx_, nullptr));

  Normalizer norm(dir_, root());
  CatalogDumper dumper(ctx_, store_->DB(), norm);
  base::Error labelled = dumper.labelAll(music.id);
  ASSERT_FALSE(labelled) << labelled.message();
  auto got = dumper.dump();
  ASSERT_TRUE(got) << got.error().message();

  const fs::path want = testsupport::Testdata("graph/music_scan_catalog_dump.txt");
  const char* update = std::getenv("ORVANE_UPDATE_DUMPS");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(want, std::ios::binary) << *got;
    GTEST_SKIP() << "wrote " << want;
  }
  std::ifstream in(want, std::ios::binary);
  ASSERT_TRUE(in) << "no " << want << "; run with ORVANE_UPDATE_DUMPS=1 to write it";
  std::ostringstream expected;
  expected << in.rdbuf();
  const std::string diff = unifiedDiff(expected.str(), *got);
  EXPECT_TRUE(diff.empty()) << "the catalogue differs from " << want
                            << " (ORVANE_UPDATE_DUMPS=1 rewrites it):\n"
                            << diff;
}

}  // namespace catalog_dump
}  // namespace
}  // namespace orvane::server
