/*
 * Takes what a library scan emits and keeps it in memory, then turns it into one sorted snapshot.
 * Stored files and scan observations meet in a shared inventory, where file records with the same
 * identity are merged, while entities, links and relationships are kept apart and joined per file
 * only when the snapshot is taken. Methods that touch the state hold mu_, and the helpers ending
 * in Locked take no lock themselves but rely on their caller's. Entities, files and relationships
 * keep the first record for a key, and later ones just get its id back.
 */
#include "supportdiag/diagnostic_sink.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"
#include "base/text.h"

namespace orvane::supportdiag {

namespace {

std::string sinkTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The first of the texts that is not blank, else the empty text.
std::string_view sinkFirstNonBlank(std::initializer_list<std::string_view> texts) {
  // The view is returned untrimmed and points into the caller's text, so it must not outlive that
  // text.
  for (std::string_view t : texts) {
    if (!base::TrimSpace(t).empty()) return t;
  }
  return {};
}

// A record's identity: the first of its texts that is not blank, trimmed.
std::string sinkIdentity(std::initializer_list<std::string_view> texts) {
  return sinkTrimmed(sinkFirstNonBlank(texts));
}

}  // namespace

// Derives an ID from the parts alone, so the same parts give the same ID in every scan.
std::string diagnosticID(const std::vector<std::string_view>& parts) {
  std::string data;
  for (std::string_view p : parts) {
    data.append(p);
    // Ending each part with a NUL keeps the boundaries in the hash: without it {"ab", "c"} and
    // {"a", "bc"} would both hash "abc".
    data.push_back('\0');
  }
  // Keeps 32 of the 64 hex digits, the first 128 bits of the digest.
  return base::HexLower(base::Sha256(data)).substr(0, 32);
}

// Accepts both kinds of separator and ignores trailing ones: "/music/a/" gives "a". Text made only
// of separators gives the empty text.
std::string diagnosticLastElement(std::string_view s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  const size_t cut = s.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? s : s.substr(cut + 1));
}

std::string diagnosticExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden name and a trailing dot has nothing after it, so ".cover" and
  // "song." have no extension, while "a.tar.GZ" gives "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return base::ToLowerSimple(name.substr(dot + 1));
}

void diagnosticSink::countMetadataRequest() {
  std::lock_guard lock(mu_);
  ++metadataRequests_;
}

void diagnosticSink::countAnalysisRequest() {
  std::lock_guard lock(mu_);
  ++analysisRequests_;
}

// Artwork and external IDs are accepted and dropped. Reporting success lets the scan carry on, but
// the snapshot has no trace of them.
base::Error diagnosticSink::AddArtwork(const core::Artwork&) { return {}; }

base::Error diagnosticSink::AddExternalID(const core::ExternalID&) { return {}; }

base::Error diagnosticSink::LinkFileEntity(const std::string& fileId, const std::string& entityId,
                                           const std::string& role) {
  std::lock_guard lock(mu_);
  // The ids are not checked against the stored files and entities. An entity id that is never
  // stored shows up in the assignments with an empty type.
  links_.insert({fileId, entityId, role});
  return {};
}

base::Result<std::string> diagnosticSink::UpsertEntity(const core::Entity& entity) {
  // The name is trimmed only for this test; the key below uses it as given, so "A" and " A" are
  // two entities.
  if (entity.type.empty() || base::TrimSpace(entity.canonicalName).empty()) {
    return base::Error::New("diagnostic scan emitted incomplete entity");
  }
  std::lock_guard lock(mu_);
  // If the first record came with id "x" and a later one with the same type and name carries "y",
  // the caller gets "x" and the later record is dropped. Links and relationships therefore need
  // the returned id.
  auto [it, added] = entities_.try_emplace({entity.type, entity.canonicalName}, entity);
  if (added && it->second.id.empty()) {
    it->second.id = diagnosticID({"entity", entity.type, entity.canonicalName});
  }
  return it->second.id;
}

base::Result<std::string> diagnosticSink::UpsertFile(const core::File& file) {
  const std::string identity = sinkIdentity({file.uri, file.path});
  if (identity.empty()) {
    return base::Error::New("diagnostic scan emitted file without URI or path");
  }
  std::lock_guard lock(mu_);
  auto [it, added] = files_.try_emplace(identity, file);
  // A repeated file changes neither the stored record nor its inventory entry.
  if (!added) return it->second.id;
  // The library is part of the hash, so the same path in two libraries gets two IDs.
  if (it->second.id.empty()) it->second.id = diagnosticID({"file", libraryID_, identity});
  // With a blank path the name stays empty, and mergeFileLocked keeps the name it has or takes one
  // from the uri.
  const std::string name =
      base::TrimSpace(file.path).empty() ? std::string() : diagnosticLastElement(file.path);
  // A file that is stored counts as recognized even if no observation said so.
  mergeFileLocked(file.uri, file.path, name, file.size, true);
  return it->second.id;
}

base::Result<std::string> diagnosticSink::UpsertRelationship(const core::Relationship& rel) {
  std::lock_guard lock(mu_);
  // Role is part of the key, so the same two entities may be related twice under different roles.
  auto [it, added] =
      relationships_.try_emplace({rel.fromEntityId, rel.toEntityId, rel.relType, rel.role}, rel);
  if (added && it->second.id.empty()) {
    it->second.id =
        diagnosticID({"relationship", rel.fromEntityId, rel.toEntityId, rel.relType, rel.role});
  }
  return it->second.id;
}

base::Result<std::optional<core::File>> diagnosticSink::ExistingLinkedFile(const base::Context&,
                                                                           const core::File&) {
  // Answers "no such file" without looking at files_, so earlier files of this scan are not
  // reported either.
  return std::optional<core::File>();
}

base::Result<int64_t> diagnosticSink::ClearScanRelationshipsForEntity(
    const base::Context&, const std::string&, const std::vector<std::string>&) {
  // Nothing is removed here or in the next method; what the scan recorded stays in the snapshot,
  // and zero is the true count of cleared rows.
  return int64_t{0};
}

base::Result<int64_t> diagnosticSink::ClearFileEntityLinksByType(const base::Context&,
                                                                 const std::string&,
                                                                 const std::vector<std::string>&) {
  return int64_t{0};
}

void diagnosticSink::MarkScanIncomplete() {
  std::lock_guard lock(mu_);
  // Sets the flag without a failure entry, so a snapshot can be incomplete while its failure list
  // is empty.
  incomplete_ = true;
}

void diagnosticSink::MarkScanFailure(const std::string& path, const std::string& message) {
  std::lock_guard lock(mu_);
  addFailureLocked(path, message);
}

void diagnosticSink::addFailureLocked(std::string path, std::string text) {
  // Recording a failure marks the scan incomplete as well, so callers need not do both.
  incomplete_ = true;
  failures_.emplace(std::move(path), std::move(text));
}

void diagnosticSink::ObserveScan(const core::ScanObservation& o) {
  std::lock_guard lock(mu_);
  // Discovery and recognition of one file update the same entry and may arrive in either order.
  if (o.kind == core::kScanFileDiscovered || o.kind == core::kScanFileRecognized) {
    mergeFileLocked(o.uri, o.path, o.name, o.size, o.kind == core::kScanFileRecognized);
    return;
  }
  if (o.kind == core::kScanDirectoryVisited || o.kind == core::kScanDirectoryIgnored) {
    std::string identity = sinkIdentity({o.uri, o.path, o.name});
    if (identity.empty()) return;
    // The sets count distinct directories, however often one is seen. A directory both visited and
    // ignored is in both sets and has two inventory entries, as the inventory key includes the
    // kind.
    const bool visited = o.kind == core::kScanDirectoryVisited;
    (visited ? visitedDirs_ : ignoredDirs_).insert(identity);
    InventoryEntry entry{.kind = o.kind, .uri = o.uri, .path = o.path, .name = o.name};
    if (entry.name.empty()) entry.name = diagnosticLastElement(sinkFirstNonBlank({o.path, o.uri}));
    entry.reason = o.reason;
    // The latest observation replaces the entry whole, unlike files, whose fields are merged.
    inventory_[{o.kind, std::move(identity)}] = std::move(entry);
    return;
  }
  if (o.kind == core::kScanObservationError) {
    // Errors prefer the path to the uri, the reverse of files. If both are blank the failure is
    // still kept, under an empty path.
    std::string path = sinkIdentity({o.path, o.uri});
    const std::string err = o.err ? o.err.message() : std::string();
    std::string text;
    // Operation "stat" with error "denied" gives "stat: denied"; with one of them missing the
    // other stands alone.
    if (!err.empty() && !o.operation.empty()) {
      text = o.operation + ": " + err;
    } else if (!err.empty()) {
      text = err;
    } else if (!o.operation.empty()) {
      text = o.operation;
    } else {
      text = "scanner operation failed";
    }
    addFailureLocked(std::move(path), std::move(text));
  }
}

void diagnosticSink::mergeFileLocked(const std::string& uri, const std::string& path,
                                     const std::string& name, int64_t size, bool recognized) {
  // The uri decides first, so calls merge only when their first non-blank text agrees. A record
  // with nothing but blanks is dropped.
  std::string identity = sinkIdentity({uri, path, name});
  if (identity.empty()) return;
  InventoryEntry& e = inventory_[{"file", std::move(identity)}];
  e.kind = "file";
  // Later non-empty values win, and empty ones never erase what an earlier call supplied.
  if (!uri.empty()) e.uri = uri;
  if (!path.empty()) e.path = path;
  if (!name.empty()) e.name = name;
  if (e.name.empty()) e.name = diagnosticLastElement(sinkFirstNonBlank({e.path, e.uri}));
  e.extension = diagnosticExtension(e.name);
  // Zero doesn't overwrite a known size: 500 then 0 stays 500, while 500 then 700 becomes 700.
  if (size != 0 || e.size == 0) e.size = size;
  // Once set, the flag stays, so a late discovery can't undo recognition.
  e.recognized = e.recognized || recognized;
}

diagnosticSink::Snapshot diagnosticSink::snapshot() const {
  // One lock covers the whole copy, so counts, lists and assignments describe the same moment.
  std::lock_guard lock(mu_);
  Snapshot s;
  s.files.reserve(files_.size());
  for (const auto& [identity, file] : files_) s.files.push_back(file);
  std::stable_sort(s.files.begin(), s.files.end(),
                   [](const core::File& a, const core::File& b) { return a.path < b.path; });
  s.entities = static_cast<int64_t>(entities_.size());
  s.relationships = static_cast<int64_t>(relationships_.size());
  s.links = static_cast<int64_t>(links_.size());
  s.metadataRequests = metadataRequests_;
  s.analysisRequests = analysisRequests_;
  s.incomplete = incomplete_;
  s.directoriesVisited = static_cast<int64_t>(visitedDirs_.size());
  s.directoriesIgnored = static_cast<int64_t>(ignoredDirs_.size());
  // The set is ordered by path, then text.
  for (const auto& [path, text] : failures_) s.failures.push_back({path, text});
  s.inventory.reserve(inventory_.size());
  for (const auto& [key, entry] : inventory_) {
    // File totals come from the inventory, not from files_, so files that were seen but never
    // stored are counted too.
    if (entry.kind == "file") {
      ++s.filesDiscovered;
      if (entry.recognized) ++s.filesRecognized;
    }
    s.inventory.push_back(entry);
  }
  std::stable_sort(s.inventory.begin(), s.inventory.end(),
                   [](const InventoryEntry& a, const InventoryEntry& b) {
                     const std::string_view ka = sinkFirstNonBlank({a.path, a.uri, a.name});
                     const std::string_view kb = sinkFirstNonBlank({b.path, b.uri, b.name});
                     if (ka != kb) return ka < kb;
                     return a.kind < b.kind;
                   });
  s.assignments = assignmentsLocked();
  return s;
}

std::vector<ScannerAssignment> diagnosticSink::assignmentsLocked() const {
  std::unordered_map<std::string, std::string> typeOf;
  // Entities are keyed by type and name but links carry ids, hence this index from id to type.
  for (const auto& [key, entity] : entities_) typeOf.emplace(entity.id, entity.type);
  auto typeFor = [&typeOf](const std::string& id) {
    auto it = typeOf.find(id);
    return it == typeOf.end() ? std::string() : it->second;
  };

  std::unordered_map<std::string, std::vector<ScannerAssignedEntity>> linksByFile;
  // A link whose file id matches no stored file is grouped here but never read, as the loop below
  // goes over files_.
  for (const diagnosticFileEntityLink& l : links_) {
    linksByFile[l.fileID].push_back({l.entityID, typeFor(l.entityID), l.role});
  }
  for (auto& [file, group] : linksByFile) {
    std::sort(group.begin(), group.end(),
              [](const ScannerAssignedEntity& a, const ScannerAssignedEntity& b) {
                return std::tie(a.entityType, a.entityId, a.role) <
                       std::tie(b.entityType, b.entityId, b.role);
              });
  }

  std::unordered_map<std::string, std::vector<const core::Relationship*>> relsFrom;
  // The pointers refer into relationships_ and stay valid because the caller's lock keeps the
  // container unchanged until this returns.
  for (const auto& [key, rel] : relationships_) relsFrom[rel.fromEntityId].push_back(&rel);
  for (auto& [from, group] : relsFrom) {
    std::sort(group.begin(), group.end(),
              [](const core::Relationship* a, const core::Relationship* b) {
                return std::tie(a->relType, a->toEntityId, a->role, a->id) <
                       std::tie(b->relType, b->toEntityId, b->role, b->id);
              });
  }

  std::vector<ScannerAssignment> out;
  out.reserve(files_.size());
  for (const auto& [identity, file] : files_) {
    ScannerAssignment a{
        .uri = file.uri, .path = file.path, .size = file.size, .scannerFileId = file.id};
    // Walks breadth first from the linked entities, following relationships only from source to
    // target. A file linked to T, with T to A and A to R stored, gets both relationships, though
    // it has no direct link to A or R.
    std::deque<std::string> queue;
    if (auto it = linksByFile.find(file.id); it != linksByFile.end()) {
      for (const ScannerAssignedEntity& e : it->second) {
        a.entities.push_back(e);
        queue.push_back(e.entityId);
      }
    }
    std::unordered_set<std::string> expanded;
    std::set<std::tuple<std::string, std::string, std::string, std::string>> held;
    while (!queue.empty()) {
      std::string id = std::move(queue.front());
      queue.pop_front();
      // Expanding an id once ends the walk on cycles such as A to B to A, and handles an entity
      // linked under several roles.
      if (!expanded.insert(id).second) continue;
      auto it = relsFrom.find(id);
      if (it == relsFrom.end()) continue;
      for (const core::Relationship* r : it->second) {
        if (!held.emplace(r->fromEntityId, r->toEntityId, r->relType, r->role).second) continue;
        a.relationships.push_back({.relationshipId = r->id,
                                   .fromEntityId = r->fromEntityId,
                                   .fromEntityType = typeFor(r->fromEntityId),
                                   .toEntityId = r->toEntityId,
                                   .toEntityType = typeFor(r->toEntityId),
                                   .relType = r->relType,
                                   .role = r->role});
        queue.push_back(r->toEntityId);
      }
    }
    // Replaces walk order with a fixed one. held admits each combination of ends, type and role
    // once, so no two elements compare equal here.
    std::sort(a.relationships.begin(), a.relationships.end(),
              [](const ScannerAssignmentRelationship& x, const ScannerAssignmentRelationship& y) {
                return std::tie(x.fromEntityType, x.fromEntityId, x.relType, x.toEntityType,
                                x.toEntityId, x.role) < std::tie(y.fromEntityType, y.fromEntityId,
                                                                 y.relType, y.toEntityType,
                                                                 y.toEntityId, y.role);
              });
    // A file without links still gets its assignment, with both lists empty.
    out.push_back(std::move(a));
  }
  std::stable_sort(
      out.begin(), out.end(), [](const ScannerAssignment& a, const ScannerAssignment& b) {
        // Falls back to the uri and then the file id when the path is blank; equal keys are
        // ordered by file id.
        const std::string_view ka = sinkFirstNonBlank({a.path, a.uri, a.scannerFileId});
        const std::string_view kb = sinkFirstNonBlank({b.path, b.uri, b.scannerFileId});
        if (ka != kb) return ka < kb;
        return a.scannerFileId < b.scannerFileId;
      });
  return out;
}

}  // namespace orvane::supportdiag
