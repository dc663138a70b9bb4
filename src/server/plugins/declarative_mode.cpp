// The declarative media mode: the defaults that complete a declaration, the
// naming helpers (clean title, templates, sort title), recognition by
// extension, and the scan: a depth-first walk of every library folder that
// imports each recognised file as one entity through the scan's sink.
//
// The mode object is immutable after construction (the RE2 program is
// thread-safe for matching); a scan keeps its counters on its own stack.
#include "server/plugins/declarative_mode.h"

#include <re2/re2.h>

#include <set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/scan_observer.h"
#include "core/sink.h"
#include "core/storage.h"
#include "storage/file_uri.h"

namespace orvane::server::plugins {
namespace {

// A sentinel, so each folder level passes the same error up unchanged.
const base::Error kErrModeScanDepth =
    base::Error::Sentinel("scan aborted: directory depth exceeded");

constexpr std::string_view kModeImportReason = "plugin-mode-import";
// Counted in imported files, not in listed ones.
constexpr int64_t kModeProgressEvery = 50;

// The first text that is not blank after trimming, trimmed; "" for none.
std::string modeFirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

// The position of the last "." standing after the last "/" or "\", or npos.
std::size_t modeExtDot(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return dot;
  std::size_t sep = name.find_last_of("/\\");
  // The dot belongs to a folder name: "v1.2/README" has no extension.
  if (sep != std::string_view::npos && sep > dot) return std::string_view::npos;
  return dot;
}

// The extension of a listed name: after the last dot, lower-cased; "" when
// there is none.
std::string modeExtOf(std::string_view name) {
  std::size_t dot = modeExtDot(name);
  if (dot == std::string_view::npos) return {};
  return base::ToLowerSimple(name.substr(dot + 1));
}

// Removes one dot at most: ".mkv" becomes "mkv", but "..mkv" becomes ".mkv".
std::string_view modeWithoutDot(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return ext;
}

// Serves one normalised declaration. The constructor prepares the extension set and the title
// pattern once; Scan then drives ScanRun, which walks the folders and calls back into Recognize,
// matchVars and importFile. Those three are const, so scans share nothing that changes.
class DeclarativeMode final : public core::ServerMode {
 public:
  DeclarativeMode(const Plugin& plugin, ModeDeclaration decl, DeclarativeModeOptions options)
      : plugin_(plugin),
        decl_(normalizeModeDeclaration(plugin, std::move(decl))),
        options_(options) {
    // Stored in the form Recognize looks up: " .MKV " is kept as "mkv". A blank entry or a lone
    // "." leaves nothing and is dropped, so it cannot match files without an extension.
    for (const std::string& e : decl_.extensions) {
      std::string ext = base::ToLowerSimple(modeWithoutDot(base::TrimSpace(e)));
      if (!ext.empty()) exts_.insert(std::move(ext));
    }
    const std::string& pattern = decl_.scanner.titlePattern;
    if (!base::TrimSpace(pattern).empty()) {
      RE2::Options opts;
      // A budget of 1 MiB for the compiled pattern and its matching; a pattern too large for it
      // fails to compile and is treated like any other bad one.
      opts.set_max_mem(1 << 20);
      // Leftmost-first matching, so that lazy operators such as ".+?" in a pattern keep their
      // meaning.
      opts.set_longest_match(false);
      opts.set_log_errors(false);
      auto re = std::make_unique<RE2>(pattern, opts);
      if (re->ok()) {
        for (const auto& [name, index] : re->NamedCapturingGroups()) {
          groups_.emplace_back(name, index);
        }
        // Set only for a pattern that compiled. Otherwise re_ stays null and matchVars leaves the
        // variables from the file name as they are.
        re_ = std::move(re);
      }
    }
  }

  std::vector<core::EntityTypeDef> EntityTypes() const override { return decl_.entityTypes; }

  base::Result<std::vector<core::HomeCard>> HomeCards(const base::Context&,
                                                      const core::HomeContext&) override {
    return std::vector<core::HomeCard>{};
  }

  std::string ID() const override { return decl_.id; }
  std::vector<core::LibraryTypeDef> LibraryTypes() const override { return decl_.libraryTypes; }
  std::string Name() const override { return decl_.name; }
  std::vector<core::NavSection> Nav() const override { return decl_.nav; }

  bool Recognize(const core::File& file) const override {
    // No extensions means that nothing is recognised, not that everything is.
    if (exts_.empty()) return false;
    std::string ext = base::ToLowerSimple(modeWithoutDot(file.extension));
    return !ext.empty() && exts_.count(ext) > 0;
  }

  std::vector<core::RelationshipTypeDef> RelationshipTypes() const override {
    return decl_.relationshipTypes;
  }

  // All folders of the library share one ScanRun, so the file cap and the progress counts run
  // across them. The first error ends the scan and is returned without the "done" report.
  base::Error Scan(const base::Context& ctx, const core::ScanContext& scan) override {
    ScanRun run{*this, ctx, scan, core::HasScanObserver(ctx)};
    for (const core::LibraryFolder& folder : scan.library.folders) {
      auto provider = scan.storage(folder.uri);
      if (!provider) return provider.error();
      if (base::Error err = run.walk(**provider, folder.uri, 0)) return err;
    }
    if (scan.progress) {
      scan.progress(core::ScanProgress{.libraryId = scan.library.id,
                                       .phase = "done",
                                       .found = run.found,
                                       .processed = run.processed});
    }
    return {};
  }

  base::Result<std::vector<core::Collection>> SmartCollections(const base::Context&) override {
    return std::vector<core::Collection>{};
  }

 private:
  // One scan: its counters and what every folder visit shares.
  struct ScanRun {
    // These refer to the arguments of Scan, so a ScanRun must not outlive that call.
    const DeclarativeMode& mode;
    const base::Context& ctx;
    const core::ScanContext& scan;
    bool observed;  // the context carries a scan observer
    // Recognised files, including the one that breaks the cap; processed counts only finished
    // imports.
    int64_t found = 0;
    int64_t processed = 0;

    void observe(std::string_view kind, std::string_view operation, std::string_view uri,
                 std::string_view name, int64_t size, std::string_view reason,
                 const base::Error& err) const {
      // Without an observer the local path need not be worked out for every entry.
      if (!observed) return;
      core::ObserveScan(ctx, kind, operation, uri, storage::LocalPath(uri), name, size, reason,
                        err);
    }

    base::Error walk(core::StorageProvider& provider, const std::string& uri, int depth) {
      // The library folder itself is depth 0, so depth 80 is still walked and 81 is refused.
      // Refusing ends the whole scan instead of skipping the folder, and it also bounds the
      // recursion.
      if (depth > kMaxModeScanDepth) {
        observe(core::kScanDirectoryIgnored, "", uri, "", 0, core::kScanIgnoreDepthLimit, {});
        observe(core::kScanObservationError, core::kScanOperationRead, uri, "", 0, "",
                kErrModeScanDepth);
        return kErrModeScanDepth;
      }
      // Checked before every listing, and again before every file, so a cancelled scan stops
      // between entries.
      if (ctx.Done()) return ctx.Err();
      observe(core::kScanDirectoryVisited, "", uri, "", 0, "", {});
      auto entries = provider.List(ctx, uri);
      if (!entries) {
        observe(core::kScanObservationError, core::kScanOperationList, uri, "", 0, "",
                entries.error());
        return entries.error();
      }
      for (const core::DirEntry& entry : *entries) {
        std::string child = provider.Join(uri, {entry.name});
        if (entry.isDir) {
          observe(core::kScanDirectoryDiscovered, "", child, entry.name, 0, "", {});
          // Subfolders are walked at their place in the listing, before the entries that follow
          // them.
          if (base::Error err = walk(provider, child, depth + 1)) return err;
          continue;
        }
        observe(core::kScanFileDiscovered, "", child, entry.name, entry.size, "", {});
        if (base::Error err = file(std::move(child), entry)) return err;
      }
      return {};
    }

    base::Error file(std::string uri, const core::DirEntry& entry) {
      if (ctx.Done()) return ctx.Err();
      core::File record;
      record.libraryId = scan.library.id;
      record.path = storage::LocalPath(uri);
      // Without a local path the URI itself stands in. This has to come before the move below,
      // which empties uri.
      if (record.path.empty()) record.path = uri;
      record.uri = std::move(uri);
      record.size = entry.size;
      record.extension = modeExtOf(entry.name);
      record.detectedType = mode.decl_.scanner.detectedType;
      record.scanStatus = std::string(core::kScanStatusScanned);
      // An unrecognised file is no error and does not count towards the cap.
      if (!mode.Recognize(record)) return {};
      observe(core::kScanFileRecognized, "", record.uri, entry.name, entry.size, "", {});
      // With a cap of 3, the fourth recognised file raises found to 4 and ends the scan before it
      // is imported; the three earlier imports stay.
      if (++found > mode.options_.maxFiles) {
        return base::errorf("plugin mode {} scan aborted: exceeded {} recognized files",
                            mode.decl_.id, mode.options_.maxFiles);
      }
      if (base::Error err = mode.importFile(ctx, entry.name, scan, record)) return err;
      // The increment is the first operand, so files are counted even when no progress callback is
      // set.
      if (++processed % kModeProgressEvery == 0 && scan.progress) {
        scan.progress(core::ScanProgress{.libraryId = scan.library.id,
                                         .phase = "import",
                                         .found = found,
                                         .processed = processed});
      }
      return {};
    }
  };

  // Builds the variables of one file, first from its name, then from the pattern, whose groups may
  // replace them. "The.Matrix_1999.mkv" gives the basename "The.Matrix_1999", the title "The
  // Matrix 1999" and the ext "mkv".
  NamingVars matchVars(std::string_view name, const core::File& file) const {
    NamingVars vars;
    std::size_t dot = modeExtDot(name);
    std::string_view basename = dot == std::string_view::npos ? name : name.substr(0, dot);
    vars.emplace("filename", name);
    vars.emplace("basename", basename);
    vars.emplace("title", cleanTitle(basename));
    vars.emplace("ext", modeWithoutDot(file.extension));
    if (re_) {
      // Index 0 is the whole match; groups are numbered from 1.
      std::vector<re2::StringPiece> sub(static_cast<std::size_t>(re_->NumberOfCapturingGroups()) +
                                        1);
      // The pattern sees the name without its extension, and may match anywhere in it unless it
      // carries its own anchors.
      if (re_->Match(basename, 0, basename.size(), RE2::UNANCHORED, sub.data(),
                     static_cast<int>(sub.size()))) {
        for (const auto& [group, index] : groups_) {
          const re2::StringPiece& piece = sub[static_cast<std::size_t>(index)];
          // Assignment, not emplace, so a group named "title" replaces the cleaned title. A group
          // that took no part in the match has null data and becomes "", which replaces it as
          // well.
          vars[group] =
              piece.data() == nullptr
                  ? std::string()
                  : std::string(base::TrimSpace(std::string_view(piece.data(), piece.size())));
        }
      }
    }
    return vars;
  }

  // Writes one file in the order its ids allow: the file and the entity first, then their link,
  // then the requests for analysis and enrichment. A failure returns at once, and nothing here
  // takes back the writes made before it.
  base::Error importFile(const base::Context& ctx, std::string_view name,
                         const core::ScanContext& scan, const core::File& file) const {
    core::ScanSink& sink = *scan.sink;
    auto fileId = sink.UpsertFile(file);
    if (!fileId) return fileId.error();

    NamingVars vars = matchVars(name, file);
    // The template wins if it renders anything, then the title, then the raw basename. All three
    // may be blank, as for a file named ".mkv", which is then imported with an empty title.
    std::string title = modeFirstNonBlank(
        {renderTemplate(decl_.scanner.titleTemplate, vars), vars["title"], vars["basename"]});

    core::Entity entity;
    entity.type = decl_.scanner.entityType;
    entity.canonicalName = title;
    entity.sortName = sortTitle(title);
    entity.modeId = decl_.id;
    // Set before the declared attributes, so a declaration may replace "title" or "ext". The
    // canonical name is not touched by that.
    entity.attrs["title"] = title;
    entity.attrs["ext"] = vars["ext"];
    for (const auto& [key, tmpl] : decl_.scanner.attrs) {
      std::string value = renderTemplate(tmpl, vars);
      // A value that renders blank is left out and so does not erase a default set above.
      if (!value.empty()) entity.attrs[key] = value;
    }
    auto entityId = sink.UpsertEntity(entity);
    if (!entityId) return entityId.error();
    if (base::Error err = sink.LinkFileEntity(*fileId, *entityId, "")) return err;

    core::ScanAnalysisRequest req;
    req.modeId = decl_.id;
    req.reason = std::string(kModeImportReason);
    req.file = file;
    req.fileId = *fileId;
    req.entityIds = {*entityId};
    if (base::Error err = scan.RequestAnalysis(ctx, std::move(req))) return err;
    return scan.RequestEnrichment(ctx, *entityId);
  }

  const Plugin plugin_;
  // Already normalised; the vocabulary methods answer copies of its members.
  const ModeDeclaration decl_;
  const DeclarativeModeOptions options_;
  // Lower-cased and without the leading dot.
  std::set<std::string, std::less<>> exts_;
  std::unique_ptr<RE2> re_;                          // null: no title pattern
  std::vector<std::pair<std::string, int>> groups_;  // named groups of re_
};

}  // namespace

// The order matters: id and name are settled first because the default types are built from them,
// and the entity types come before the scanner and navigation defaults, which use the first one.
ModeDeclaration normalizeModeDeclaration(const Plugin& plugin, ModeDeclaration decl) {
  if (decl.id.empty()) decl.id = plugin.manifest.id;
  if (decl.name.empty()) decl.name = plugin.manifest.name;
  if (decl.libraryTypes.empty()) {
    decl.libraryTypes.push_back(core::LibraryTypeDef{.id = decl.id, .name = decl.name});
  }
  if (decl.entityTypes.empty()) {
    decl.entityTypes.push_back(
        core::EntityTypeDef{.id = decl.id + ".item", .name = "Item", .plural = "Items"});
  }
  // Refers into decl.entityTypes, which must not grow from here on.
  const core::EntityTypeDef& first = decl.entityTypes.front();
  if (decl.scanner.entityType.empty()) decl.scanner.entityType = first.id;
  if (decl.scanner.detectedType.empty()) decl.scanner.detectedType = decl.id;
  if (decl.nav.empty()) {
    std::string label = first.plural.empty() ? first.name + "s" : first.plural;
    // Computed before label is moved from. The label "Board Games" gives "/board-games"; a label
    // without ASCII letters or digits gives just "/".
    std::string route = "/" + slug(label);
    decl.nav.push_back(
        core::NavSection{.id = "items", .label = std::move(label), .route = std::move(route)});
  }
  return decl;
}

std::string slug(std::string_view text) {
  std::string lower = base::ToLowerSimple(base::TrimSpace(text));
  std::string out;
  out.reserve(lower.size());
  // A dash is only noted here and written when the next kept character arrives. That makes one
  // dash of a whole run and leaves none at either end: "  C++ & Rust 2!  " becomes "c-rust-2".
  bool pendingDash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pendingDash && !out.empty()) out += '-';
      pendingDash = false;
      out += c;
    } else {
      pendingDash = true;
    }
  }
  return out;
}

std::string cleanTitle(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '_' || c == '.') c = ' ';
  }
  std::string out;
  // Splitting into fields drops empty pieces, so "a.._b" becomes "a b" and "._" becomes "".
  for (std::string_view field : base::Fields(spaced)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

std::string renderTemplate(std::string_view tmpl, const NamingVars& vars) {
  if (base::TrimSpace(tmpl).empty()) return {};
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    std::size_t open = tmpl.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    i = open;
    // "{{name}}", then "{{ name }}" with exactly one blank on each side.
    std::size_t close = tmpl.find("}}", open + 2);
    if (close != std::string_view::npos) {
      // For "{{ title }}" this looks up " title " with its blanks, which is normally unknown, and
      // the spaced form below then gets its turn.
      auto it = vars.find(tmpl.substr(open + 2, close - open - 2));
      if (it != vars.end()) {
        out += it->second;
        // Goes on behind the placeholder, so braces inside the value are never read as a template.
        i = close + 2;
        continue;
      }
    }
    if (open + 2 < tmpl.size() && tmpl[open + 2] == ' ') {
      std::size_t spacedClose = tmpl.find(" }}", open + 3);
      if (spacedClose != std::string_view::npos) {
        auto it = vars.find(tmpl.substr(open + 3, spacedClose - open - 3));
        if (it != vars.end()) {
          out += it->second;
          i = spacedClose + 3;
          continue;
        }
      }
    }
    // Not a placeholder of a variable: keep one brace and look again from
    // the next one, so that "{{{title}}" still finds its placeholder.
    out += '{';
    // Each pass moves forward by at least this one character, so the loop ends even on unclosed
    // braces.
    i = open + 1;
  }
  return std::string(base::TrimSpace(out));
}

std::string sortTitle(std::string_view title) {
  std::string_view t = base::TrimSpace(title);
  // Each article carries its blank, so "Theory" and "Another Day" are left alone, as is a bare
  // "The" once it is trimmed.
  for (std::string_view article : {"The ", "A ", "An "}) {
    if (!base::HasPrefixFold(t, article)) continue;
    std::string out(t.substr(article.size()));
    out += ", ";
    // The article is appended as spelled in the list, without its blank: "AN OFFICER" becomes
    // "OFFICER, An".
    out += article.substr(0, article.size() - 1);
    return std::string(base::TrimSpace(out));
  }
  return std::string(t);
}

std::shared_ptr<core::ServerMode> NewDeclarativeMode(const Plugin& plugin, ModeDeclaration decl,
                                                     DeclarativeModeOptions options) {
  return std::make_shared<DeclarativeMode>(plugin, std::move(decl), options);
}

}  // namespace orvane::server::plugins
