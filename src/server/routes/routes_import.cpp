// The import routes: the Plex and Roon snapshots behind validate and
// preview, the private manifest store between preview and apply, the share
// mirror into invitations, and the confirmation of source libraries.
#include "server/routes/routes_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "core/catalog.h"
#include "core/household.h"
#include "graph/household/household.h"
#include "graph/libraries/libraries.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "migration/apply.h"
#include "migration/dryrun.h"
#include "migration/plex.h"
#include "migration/roon.h"
#include "migration/runs.h"
#include "modes/registry.h"
#include "server/access/confinement.h"
#include "server/http/reply.h"
#include "storage/file_uri.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;
using migration::Manifest;
using migration::PathMap;

namespace {

// publish sends the events of this file under this one topic, and the stage member tells them
// apart.
constexpr std::string_view kImportTopic = "migration";
constexpr std::string_view kImportStoreFolder = "migration-manifests";
constexpr std::string_view kImportRoonConsoleOnly =
    "Roon export paths are restricted to the local console";
constexpr std::string_view kImportConfirmConsoleOnly =
    "library path confirmation is restricted to the local console";
constexpr std::string_view kImportNotRetained = "migration preview could not be retained for apply";
// Apply tells the client to preview again. Confirmation answers the shorter text below for the
// same failure of readRunManifest.
constexpr std::string_view kImportApplyNotFound = "migration preview not found; preview again";
constexpr std::string_view kImportConfirmNotFound = "migration preview not found";
constexpr std::string_view kImportMirrorFailed =
    "media import applied but invitation mirror failed";
constexpr std::string_view kImportNoCatalogue = "catalogue unavailable";
constexpr int kImportStatusLimit = 50;

// Returns a string of its own, not a view, so the result can be assigned back to the text it was
// cut from, as importApply does with runId.
std::string importTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Gives the first text that still has something after trimming, already trimmed, and "" when all
// are blank. For {" Songs ", "Music"} it gives "Songs"; for {"  ", "Music"} it gives "Music".
std::string importFirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (auto v = base::TrimSpace(t); !v.empty()) return std::string(v);
  }
  return "";
}

// Works on raw bytes, so text in any encoding has a hex form of twice its length: "ab" becomes
// "6162".
std::string importHex(std::string_view bytes) {
  return base::HexLower(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The caller passes errno by value, so the number is taken right after the failed call, before the
// formatting here can change it.
base::Error importSystemError(std::string_view op, const std::string& path, int err) {
  return base::errorf("{} {}: {}", op, path, std::strerror(err));
}

// The error of a snapshot, a dry run or apply as the client may see it:
// its first bytes, never a character cut apart.
void writeImportErr(ResponseWriter& w, int status, const base::Error& err) {
  const std::string message = err.message();
  // A two-byte character that straddles the 300th byte is dropped whole, which leaves 299 bytes.
  writeErr(w, status, base::TruncateUtf8(message, kImportErrorBytes));
}

// The path maps of a request body: a list of records with exactly the
// path map's members.
base::Error importReadPathMaps(const base::JsonObject& body, std::vector<PathMap>& out) {
  auto it = body.find("pathMaps");
  // A member that is absent or null counts as no path maps and is no error.
  if (it == body.end() || it->value().is_null()) return {};
  if (!it->value().is_array()) return base::Error::New("json: member pathMaps is not a list");
  // The list is built aside and handed over only when every record was read, so an error halfway
  // leaves out as it was.
  std::vector<PathMap> maps;
  for (const auto& v : it->value().get_array()) {
    const auto* obj = v.if_object();
    if (obj == nullptr) return base::JsonNotAnObject("path map");
    // A base::Error tests true when it holds a failure, the reverse of a base::Result, which tests
    // true on success. Both kinds appear throughout this code, so check the type before copying a
    // condition.
    if (auto err =
            http::refuseUnknownMembers(*obj, {"sourceRoot", "orvaneRoot", "caseSensitive"})) {
      return err;
    }
    PathMap m;
    if (auto err = migration::ReadJSON(v, m)) return err;
    maps.push_back(std::move(m));
  }
  out = std::move(maps);
  return {};
}

// --- the safe snapshot ---

void writeImportSource(base::JsonWriter& j, const migration::Source& s) {
  j.BeginObject();
  j.Member("type", s.type);
  j.Member("instanceId", s.instanceId);
  j.MemberOmitEmpty("apiVersion", s.apiVersion);
  j.Member("adapterVersion", s.adapterVersion);
  j.Member("normalizerVersion", s.normalizerVersion);
  j.EndObject();
}

// The only view of a manifest that leaves the server: its source,
// capabilities and counts, its libraries and its shares by a hint; no item,
// collection, hash, time or profile.
void writeSafeSnapshot(base::JsonWriter& j, const Manifest& m) {
  j.BeginObject();
  j.Key("source");
  writeImportSource(j, m.source);
  j.Key("capabilities");
  // The capabilities member is written in either case, as null when the manifest has none, whereas
  // libraries and shares below are left out altogether when empty.
  if (m.capabilities.empty()) {
    j.Null();
  } else {
    j.Write(m.capabilities);
  }
  j.Member("counts", m.counts);
  if (!m.libraries.empty()) {
    j.Key("libraries");
    j.BeginArray();
    for (const auto& lib : m.libraries) {
      j.BeginObject();
      j.Member("key", lib.key);
      j.Member("name", lib.name);
      j.Member("type", lib.type);
      j.MemberOmitEmpty("folders", lib.folders);
      j.EndObject();
    }
    j.EndArray();
  }
  if (!m.shares.empty()) {
    j.Key("shares");
    j.BeginArray();
    for (const auto& share : m.shares) {
      j.BeginObject();
      j.Member("hint", importFirstNonBlank({share.email, share.username, share.externalId}));
      j.MemberArray("libraryKeys", share.libraryKeys);
      j.EndObject();
    }
    j.EndArray();
  }
  j.EndObject();
}

// --- the private manifest store ---

// Makes the store folder when it is missing and sets it to 0700; it must
// be a folder itself, not a link to one.
base::Error importEnsureStore(const std::string& dir) {
  // The store's path is empty when the server was given no data folder. Stopping here turns that
  // into an error of its own before any system call.
  if (dir.empty()) return base::Error::New("no data folder");
  // A folder that already exists is the usual case after the first preview. EEXIST says only that
  // something has the name; the checks below find out what it is. mkdir makes just the last part
  // of the path, so the data folder itself must be there.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return importSystemError("mkdir", dir, errno);
  }
  struct stat st {};
  // lstat looks at the name itself. With stat, a link to a folder would pass the S_ISDIR check
  // below.
  if (::lstat(dir.c_str(), &st) != 0) return importSystemError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::errorf("{}: not a directory", dir);
  // The mode given to mkdir is ignored for a folder that exists, so it is set again on each use. A
  // store widened to 0755 is back at 0700 after the next preview, apply or confirmation.
  if (::chmod(dir.c_str(), 0700) != 0) return importSystemError("chmod", dir, errno);
  return {};
}

// Writes the sealed manifest into a fresh temporary file of the store and
// renames it over the run's file, so that a reader sees either the old or
// the new whole file. The temporary file is gone on every way out.
base::Error importRetainManifest(const std::string& dir, std::string_view runId, Manifest& m) {
  if (auto err = importEnsureStore(dir)) return err;
  // The run identifier is checked before a temporary file is created, so a malformed one leaves
  // nothing to clean up.
  auto target = ImportManifestPath(dir, runId);
  if (!target) return target.error();
  // The temporary file lies in the store itself because rename replaces a file in one step only
  // within one filesystem. Twelve random bytes give 24 hex digits, and the ".manifest-" in front
  // keeps the name from ever being one that ImportManifestPath returns.
  const std::string temp = dir + "/.manifest-" + importHex(base::RandomBytes(12)) + ".json";
  // O_EXCL makes the open fail if the name exists, so the file is new and has at most mode 0600
  // from its first moment, before any content is in it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return importSystemError("create", temp, errno);
  // Declared only once the file was created, so a failed open removes nothing. After a successful
  // rename the temporary name is gone and the unlink fails, which is why its result is ignored.
  // The struct refers to temp, which is declared earlier and so outlives it.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { (void)::unlink(path.c_str()); }
  } removeTemp{temp};
  // The descriptor served only to create the file with its mode. WriteManifest is given the path,
  // not the descriptor.
  if (::close(fd) != 0) return importSystemError("close", temp, errno);
  if (auto err = migration::WriteManifest(temp, m)) return err;
  if (::rename(temp.c_str(), target->c_str()) != 0) return importSystemError("rename", temp, errno);
  // Sets the mode on the final name, whatever the writing step did to it.
  if (::chmod(target->c_str(), 0600) != 0) return importSystemError("chmod", *target, errno);
  return {};
}

// --- the share mirror ---

core::InvitationGrant importShareGrant(std::string libraryId) {
  return core::InvitationGrant{.libraryId = std::move(libraryId),
                               .canView = true,
                               .canPlay = true,
                               .canDownload = false,
                               .allowTranscode = true,
                               .maxQuality = "original",
                               .ratingCeiling = ""};
}

// Whether stored grants give what want gives: as many, and for each wanted
// grant one of the same library with the same rights and quality.
bool importSameGrants(const std::vector<core::InvitationGrant>& stored,
                      const std::vector<core::InvitationGrant>& want) {
  // The order of the grants does not matter: stored {2, 1} matches wanted {1, 2}. The rating
  // ceiling is not compared, so a stored grant that differs only there still matches.
  if (stored.size() != want.size()) return false;
  return std::all_of(want.begin(), want.end(), [&](const core::InvitationGrant& g) {
    return std::any_of(stored.begin(), stored.end(), [&](const core::InvitationGrant& s) {
      return s.libraryId == g.libraryId && s.canView == g.canView && s.canPlay == g.canPlay &&
             s.canDownload == g.canDownload && s.allowTranscode == g.allowTranscode &&
             s.maxQuality == g.maxQuality;
    });
  });
}

// Decides whether a share already has its invitation. Any status but "revoked" counts, the e-mail
// is compared without regard to case, and the Plex hint must match exactly.
bool importMirrors(const core::Invitation& stored, const core::Invitation& want) {
  return stored.status != "revoked" && base::EqualFold(stored.hintEmail, want.hintEmail) &&
         stored.hintPlex == want.hintPlex && importSameGrants(stored.grants, want.grants);
}

// --- library confirmation ---

struct ImportConfirmEntry {
  std::string runId, sourceKey, name, modeId, type;
  std::vector<std::string> folders;
};

base::Error importReadConfirmEntries(const base::JsonObject& body,
                                     std::vector<ImportConfirmEntry>& out) {
  auto it = body.find("libraries");
  // With no list there are no entries, and the confirmation then answers 201 with nothing created.
  if (it == body.end() || it->value().is_null()) return {};
  if (!it->value().is_array()) return base::Error::New("json: member libraries is not a list");
  for (const auto& v : it->value().get_array()) {
    const auto* obj = v.if_object();
    if (obj == nullptr) return base::JsonNotAnObject("library");
    if (auto err = http::refuseUnknownMembers(
            *obj, {"runId", "sourceKey", "name", "modeId", "type", "folders"})) {
      return err;
    }
    ImportConfirmEntry e;
    if (auto err = base::MemberReader(*obj)
                       .Read("runId", e.runId)
                       .Read("sourceKey", e.sourceKey)
                       .Read("name", e.name)
                       .Read("modeId", e.modeId)
                       .Read("type", e.type)
                       .Read("folders", e.folders)
                       .err()) {
      return err;
    }
    // Entries are added as they are read, so out may be partly filled when a later one fails. The
    // caller answers the error and drops them.
    out.push_back(std::move(e));
  }
  return {};
}

// The catalogue mode of a source library type.
std::string importModeFor(std::string_view sourceType) {
  // Folds the source's words onto mode names: " Show " becomes "tv", "artist" becomes "music". A
  // type not listed passes through in lower case, and the registry lookup in
  // importConfirmLibraries decides whether such a mode exists.
  const std::string t = base::AsciiLower(base::TrimSpace(sourceType));
  if (t == "tv" || t == "show") return "tv";
  if (t == "movie") return "movies";
  if (t == "music" || t == "artist") return "music";
  return t;
}

// The canonical file URI of a confirmed folder (a path or a file URI). The
// filesystem root and any folder that holds the server's data folder are
// refused: a scan of either would read the catalogue's own files.
base::Result<std::string> importConfirmedFolder(const std::string& text,
                                                const std::string& dataDir) {
  const bool plain = text.find("://") == std::string::npos;
  if (!plain && !text.starts_with("file://")) return base::Error::New("unsupported folder scheme");
  auto canonical = access::canonicalFolderURI(plain ? storage::FileURI(text) : text);
  if (!canonical) return canonical.error();
  const std::string path = storage::LocalPath(*canonical);
  // The check is made on the canonical path, not on the text sent, so "/tmp/../" is caught as "/"
  // too.
  if (path == "/") return base::Error::New("folder is the filesystem root");
  if (!dataDir.empty()) {
    auto data = access::canonicalDir(dataDir);
    // The data folder is made canonical as well, so that like is compared with like. If that
    // fails, its path is only tidied as text.
    const std::string dataPath = data ? *data : base::CleanSlashPath(dataDir);
    // The question is whether the data folder lies in the confirmed one, so the order of the
    // arguments matters. With data in /srv/orvane, both /srv/orvane and /srv are refused.
    if (access::under(dataPath, path)) {
      return base::Error::New("folder holds the server's data directory");
    }
  }
  return canonical;
}

}  // namespace

// Hex holds no dot, so the dot between the two parts is unambiguous: instance "a.b" with key "c"
// and instance "a" with key "b.c" give different settings. importConfirmLibraries writes this
// setting and mirrorShares reads it, so both must build it here.
std::string ImportLibrarySettingKey(std::string_view instanceId, std::string_view sourceKey) {
  return "migration.plex.library." + importHex(instanceId) + "." + importHex(sourceKey);
}

base::Result<std::string> ImportManifestPath(std::string_view dir, std::string_view runId) {
  // Requiring 32 hexadecimal characters also keeps slashes and dots out of the file name. Blanks
  // are not trimmed here; the handlers do that before they ask.
  const bool valid = runId.size() == 32 && std::all_of(runId.begin(), runId.end(), [](char c) {
                       return base::HexDigitValue(c) >= 0;
                     });
  if (!valid) return base::Error::New("invalid migration run");
  return std::string(dir) + "/" + std::string(runId) + ".json";
}

// The access pointer is dereferenced here, so it must not be null. manifestDir_ is built from
// dataDir_, since s.dataDir was moved from; that works because the class declares dataDir_ first,
// and members are initialised in the order of declaration.
ImportRoutes::ImportRoutes(Services s)
    : store_(s.store),
      access_(*s.access),
      registry_(s.registry),
      hub_(s.hub),
      startScan_(std::move(s.startScan)),
      dataDir_(std::move(s.dataDir)),
      manifestDir_(dataDir_.empty() ? std::string()
                                    : dataDir_ + "/" + std::string(kImportStoreFolder)),
      plexAccountServiceURL_(std::move(s.plexAccountServiceURL)),
      plexAccountClient_(s.plexAccountClient) {}

void ImportRoutes::publish(std::string_view stage, const base::JsonObject& fields) const {
  if (hub_ == nullptr) return;
  base::JsonObject event;
  // Set before the other fields, so the stage comes first in the serialized event.
  event["stage"] = stage;
  for (const auto& f : fields) event[f.key()] = f.value();
  hub_->Publish(kImportTopic, event);
}

// A malformed identifier is turned away before the disk is touched. Reading also goes through
// importEnsureStore, so it creates a missing store and restores its mode just as writing does.
base::Error ImportRoutes::readRunManifest(std::string_view runId, Manifest& out) const {
  auto path = ImportManifestPath(manifestDir_, runId);
  if (!path) return path.error();
  if (auto err = importEnsureStore(manifestDir_)) return err;
  return migration::ReadManifest(*path, out);
}

void ImportRoutes::answerSnapshot(ResponseWriter& w, Request& r, Step step, Manifest& manifest,
                                  const std::vector<PathMap>& pathMaps) {
  base::JsonWriter j;
  // Validate ends here, before the store is needed: it works without a catalogue, publishes
  // nothing and keeps no file.
  if (step == Step::kValidate) {
    writeSafeSnapshot(j, manifest);
    writeJSONBody(w, 200, j.Take());
    return;
  }
  if (store_ == nullptr) {
    writeErr(w, 500, kImportNoCatalogue);
    return;
  }
  // Published before the dry run, so a dry run that fails leaves "matching" as the last event.
  publish("matching", {{"source", manifest.source.type}});
  auto report = migration::DryRun(r.ctx, *store_, pathMaps, manifest);
  if (!report) {
    writeImportErr(w, 409, report.error());
    return;
  }
  // The manifest is kept before "previewed" is published and before the answer, so a client that
  // learns a run identifier can apply it. The cause of a failure goes to the log; the client gets
  // a fixed text.
  if (auto err = importRetainManifest(manifestDir_, report->runId, manifest)) {
    base::Logf("migration: keep the manifest of run {}: {}", report->runId, err);
    writeErr(w, 500, kImportNotRetained);
    return;
  }
  base::JsonObject counts;
  for (const auto& [name, n] : report->counts) counts[name] = n;
  publish("previewed", {{"runId", report->runId}, {"counts", std::move(counts)}});
  j.BeginObject();
  j.Member("run", *report);
  j.Key("snapshot");
  writeSafeSnapshot(j, manifest);
  j.EndObject();
  writeJSONBody(w, 200, j.Take());
}

// --- Plex ---

namespace {

struct ImportPlexBody {
  std::string baseURL, token, profileId;
  std::vector<std::string> sections;
  bool includeShares = false;
  std::vector<PathMap> pathMaps;
};

// On false the refusal has already been written to w, so the caller only has to return. The path
// maps are read inside the same callback, so an error in one of them refuses the whole body before
// Plex is contacted.
bool importDecodePlex(ResponseWriter& w, Request& r, ImportPlexBody& b) {
  return http::decodeCapped(
      w, r, {"baseURL", "token", "sections", "profileId", "includeShares", "pathMaps"},
      [&](const base::JsonObject& body) {
        if (auto err = base::MemberReader(body)
                           .Read("baseURL", b.baseURL)
                           .Read("token", b.token)
                           .Read("sections", b.sections)
                           .Read("profileId", b.profileId)
                           .Read("includeShares", b.includeShares)
                           .err()) {
          return err;
        }
        return importReadPathMaps(body, b.pathMaps);
      });
}

}  // namespace

void ImportRoutes::plexSnapshot(ResponseWriter& w, Request& r, Step step) {
  if (!access_.requireOwner(w, r)) return;
  ImportPlexBody body;
  if (!importDecodePlex(w, r, body)) return;
  migration::PlexSnapshotOptions o;
  o.serverURL = body.baseURL;
  o.token = std::move(body.token);
  o.sections = std::move(body.sections);
  o.targetProfileId = body.profileId;
  o.includeShares = body.includeShares;
  o.accountServiceURL = plexAccountServiceURL_;
  o.accountClient = plexAccountClient_;
  auto manifest = migration::SnapshotPlex(r.ctx, o);
  // Wiped right after the snapshot and ahead of the error branch, so it happens on success and on
  // failure alike.
  base::Cleanse(o.token);
  if (!manifest) {
    writeImportErr(w, 400, manifest.error());
    return;
  }
  answerSnapshot(w, r, step, *manifest, body.pathMaps);
}

void ImportRoutes::importPlexValidate(ResponseWriter& w, Request& r) {
  plexSnapshot(w, r, Step::kValidate);
}

void ImportRoutes::importPlexPreview(ResponseWriter& w, Request& r) {
  plexSnapshot(w, r, Step::kPreview);
}

// --- Roon ---

namespace {

struct ImportRoonBody {
  std::string path, profileId;
  std::vector<PathMap> pathMaps;
};

bool importDecodeRoon(ResponseWriter& w, Request& r, ImportRoonBody& b) {
  return http::decodeCapped(w, r, {"path", "profileId", "pathMaps"},
                            [&](const base::JsonObject& body) {
                              if (auto err = base::MemberReader(body)
                                                 .Read("path", b.path)
                                                 .Read("profileId", b.profileId)
                                                 .err()) {
                                return err;
                              }
                              return importReadPathMaps(body, b.pathMaps);
                            });
}

}  // namespace

void ImportRoutes::roonSnapshot(ResponseWriter& w, Request& r, Step step) {
  if (!access_.requireOwner(w, r)) return;
  // Checked before the body is read, so a remote device learns nothing about the path it sent.
  if (http::isRemoteDevice(r)) {
    writeErr(w, 403, kImportRoonConsoleOnly);
    return;
  }
  ImportRoonBody body;
  if (!importDecodeRoon(w, r, body)) return;
  Manifest manifest;
  if (auto err = migration::SnapshotRoonExport(body.path, body.profileId, manifest)) {
    writeImportErr(w, 400, err);
    return;
  }
  answerSnapshot(w, r, step, manifest, body.pathMaps);
}

void ImportRoutes::importRoonValidate(ResponseWriter& w, Request& r) {
  roonSnapshot(w, r, Step::kValidate);
}

void ImportRoutes::importRoonPreview(ResponseWriter& w, Request& r) {
  roonSnapshot(w, r, Step::kPreview);
}

// --- apply, resume and status ---

base::Result<int64_t> ImportRoutes::mirrorShares(const base::Context& ctx,
                                                 const Manifest& manifest) const {
  if (manifest.shares.empty()) return int64_t{0};
  graph::Household& household = store_->household();
  auto invitations = household.ListInvitations(ctx, "");
  if (!invitations) return invitations.error();
  int64_t created = 0;
  for (const auto& share : manifest.shares) {
    core::Invitation want;
    want.inviterId = "owner";
    want.hintEmail = base::AsciiLower(base::TrimSpace(share.email));
    want.hintPlex = importFirstNonBlank({share.username, share.externalId});
    for (const auto& key : share.libraryKeys) {
      auto libraryId = store_->settings().GetSetting(
          ctx, ImportLibrarySettingKey(manifest.source.instanceId, key));
      if (!libraryId) return libraryId.error();
      std::string id = importTrimmed(*libraryId);
      // A library that was never confirmed has an empty setting. The check comes before
      // CreateInvitation, so no invitation is made with only part of a share's libraries.
      if (id.empty()) return base::errorf("Plex share references unconfirmed library {}", key);
      want.grants.push_back(importShareGrant(std::move(id)));
    }
    const bool mirrored =
        std::any_of(invitations->begin(), invitations->end(),
                    [&](const core::Invitation& stored) { return importMirrors(stored, want); });
    if (mirrored) continue;
    auto made = household.CreateInvitation(ctx, want);
    if (!made) return made.error();
    ++created;
    // Added to the list read at the start, so a later share with the same hints and libraries
    // finds it and does not get a second invitation.
    invitations->push_back(std::move(*made));
  }
  return created;
}

void ImportRoutes::importApply(ResponseWriter& w, Request& r) {
  if (!access_.requireOwner(w, r)) return;
  std::string runId;
  if (!http::decodeCapped(w, r, {"runId"}, [&](const base::JsonObject& body) {
        return base::ReadMember(body, "runId", runId);
      })) {
    return;
  }
  runId = importTrimmed(runId);
  if (store_ == nullptr) {
    writeErr(w, 500, kImportNoCatalogue);
    return;
  }
  Manifest manifest;
  // A malformed identifier, a missing file and an unreadable manifest all give the same 404.
  // "applying" is published only after this point.
  if (readRunManifest(runId, manifest)) {
    writeErr(w, 404, kImportApplyNotFound);
    return;
  }
  publish("applying", {{"runId", runId}});
  // Applying a run a second time succeeds and is reported as alreadyApplied, so a resume gets past
  // this step and on to the shares.
  auto applied = migration::Apply(r.ctx, *store_, runId, manifest);
  if (!applied) {
    writeImportErr(w, 409, applied.error());
    return;
  }
  auto invitations = mirrorShares(r.ctx, manifest);
  if (!invitations) {
    base::Logf("migration: mirror the shares of run {}: {}", runId, invitations.error());
    writeErr(w, 500, kImportMirrorFailed);
    return;
  }
  // Published only when the shares are mirrored as well. If the mirror fails, "applying" stays the
  // last event although the run is applied.
  publish("applied", {{"runId", runId}});
  base::JsonWriter j;
  j.BeginObject();
  j.Member("result", *applied);
  j.Member("invitations", *invitations);
  j.EndObject();
  writeJSONBody(w, 200, j.Take());
}

void ImportRoutes::importStatus(ResponseWriter& w, Request& r) {
  if (!access_.requireOwner(w, r)) return;
  if (store_ == nullptr) {
    writeErr(w, 500, kImportNoCatalogue);
    return;
  }
  auto runs = migration::ListRuns(r.ctx, *store_, kImportStatusLimit);
  if (!runs) {
    writeErr(w, 500, runs.error());
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.MemberArray("runs", *runs);
  j.EndObject();
  writeJSONBody(w, 200, j.Take());
}

// --- library confirmation ---

void ImportRoutes::importConfirmLibraries(ResponseWriter& w, Request& r) {
  if (!access_.requireOwner(w, r)) return;
  if (http::isRemoteDevice(r)) {
    writeErr(w, 403, kImportConfirmConsoleOnly);
    return;
  }
  std::vector<ImportConfirmEntry> entries;
  if (!http::decodeCapped(w, r, {"libraries"}, [&](const base::JsonObject& body) {
        return importReadConfirmEntries(body, entries);
      })) {
    return;
  }
  if (store_ == nullptr) {
    writeErr(w, 500, kImportNoCatalogue);
    return;
  }
  std::vector<core::Library> created;
  for (const auto& entry : entries) {
    Manifest manifest;
    // The manifest is read anew for each entry, so one request may confirm libraries of different
    // runs.
    if (readRunManifest(importTrimmed(entry.runId), manifest)) {
      writeErr(w, 404, kImportConfirmNotFound);
      return;
    }
    const migration::SourceLibrary* source = nullptr;
    const std::string sourceKey = importTrimmed(entry.sourceKey);
    // source points into this entry's manifest and is valid only until the end of the loop's turn.
    for (const auto& lib : manifest.libraries) {
      if (lib.key == sourceKey) source = &lib;
    }
    if (source == nullptr) {
      writeErr(w, 400, "unknown source library");
      return;
    }
    core::Library lib;
    lib.name = importFirstNonBlank({entry.name, source->name});
    lib.modeId = importTrimmed(entry.modeId);
    if (lib.modeId.empty()) lib.modeId = importModeFor(source->type);
    // Without a registry no mode is known, so each confirmation is refused here.
    if (registry_ == nullptr || !registry_->Get(lib.modeId)) {
      writeErr(w, 400, "unknown library mode");
      return;
    }
    lib.type = importFirstNonBlank({entry.type, source->type});
    std::set<std::string> taken;
    // Folders in the entry replace the source's list; the two are never merged. The source's paths
    // are those of the Plex server, so they pass only if they exist on this machine too.
    for (const auto& raw : entry.folders.empty() ? source->folders : entry.folders) {
      const std::string text = importTrimmed(raw);
      if (text.empty()) continue;
      auto uri = importConfirmedFolder(text, dataDir_);
      if (!uri) {
        writeErr(w, 400, "invalid confirmed folder: " + uri.error().message());
        return;
      }
      // Duplicates are found by canonical URI, so "/films" and "/films/" become one folder.
      if (!taken.insert(*uri).second) continue;
      core::LibraryFolder folder;
      folder.uri = *uri;
      folder.kind = std::string(core::kFolderKindLocal);
      lib.folders.push_back(std::move(folder));
    }
    if (lib.folders.empty()) {
      writeErr(w, 400, "confirmed library needs a folder");
      return;
    }
    auto made = store_->libraries().CreateLibrary(r.ctx, std::move(lib));
    if (!made) {
      writeErr(w, 500, made.error());
      return;
    }
    // Links the source library to the new one under the key mirrorShares looks up. It needs the
    // identifier that CreateLibrary returned, so it can't come earlier.
    if (auto err = store_->settings().SetSettings(
            r.ctx,
            {{ImportLibrarySettingKey(manifest.source.instanceId, source->key), made->id}})) {
      writeErr(w, 500, err);
      return;
    }
    if (startScan_) {
      // The scan runs on its own; the answer does not wait for it.
      if (auto err = startScan_(made->id, "migration", "")) {
        base::Logf("migration: scan of confirmed library {}: {}", made->id, err);
      }
    }
    // The library is moved away last because the setting, the scan and the log line above still
    // read its identifier.
    created.push_back(std::move(*made));
  }
  base::JsonWriter j;
  j.BeginObject();
  j.MemberArray("libraries", created);
  j.EndObject();
  writeJSONBody(w, 201, j.Take());
}

}  // namespace orvane::server::routes
