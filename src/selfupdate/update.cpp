// Manifest check, archive download and staging of the new executable.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <map>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "selfupdate/internal/fileio.h"
#include "selfupdate/internal/signing.h"
#include "selfupdate/internal/zip_reader.h"
#include "selfupdate/selfupdate.h"

namespace orvane::selfupdate {

namespace {

using internal::File;

// Refused as an archive size, because download computes Size + 1 and that would overflow.
constexpr int64_t kMaxSize = std::numeric_limits<int64_t>::max();

// Stops a transfer once enough bytes were read; not a failure.
const base::Error kErrLimitReached = base::Error::Sentinel("selfupdate: read limit reached");
// Stops a transfer on a status other than 200.
const base::Error kErrBadStatus = base::Error::Sentinel("selfupdate: unexpected status");

// One platform's entry as decoded. Missing or null members keep these defaults, and
// CheckWithPublicKey then rejects the target as malformed.
struct Target {
  std::string url;
  std::string sha256;
  int64_t size = 0;
};

// Target keys are kept exactly as written, so unlike member names they are matched with regard to
// case.
struct Manifest {
  std::string version;
  std::map<std::string, Target> targets;
};

// --- manifest decoding: members matched without regard to case, unknown
// members ignored, null leaves a field unset, any other type mismatch fails.

base::Error readString(const base::JsonValue& v, std::string_view name, std::string& out) {
  // Success without touching out, so a null after an earlier duplicate keeps the earlier value:
  // "version": "1.2" followed by "Version": null leaves 1.2.
  if (v.is_null()) return base::Error();
  if (!v.is_string()) return base::errorf("member {:?} is not a string", name);
  out = std::string(v.get_string());
  return base::Error();
}

base::Error readInt(const base::JsonValue& v, std::string_view name, int64_t& out) {
  if (v.is_null()) return base::Error();
  if (v.is_int64()) {
    out = v.get_int64();
    return base::Error();
  }
  return base::errorf("member {:?} is not a 64-bit integer", name);
}

// Fills t member by member. Because names are matched without case, "url" and "URL" write the same
// field and the later non-null one wins.
base::Error readTarget(const base::JsonValue& v, std::string_view key, Target& t) {
  if (v.is_null()) return base::Error();
  if (!v.is_object()) return base::errorf("target {:?} is not an object", key);
  for (const auto& m : v.get_object()) {
    std::string_view k = m.key();
    base::Error err;
    if (base::EqualFold(k, "url")) {
      err = readString(m.value(), "url", t.url);
    } else if (base::EqualFold(k, "sha256")) {
      err = readString(m.value(), "sha256", t.sha256);
    } else if (base::EqualFold(k, "size")) {
      err = readInt(m.value(), "size", t.size);
    }
    // One check serves all branches; an unknown member leaves err empty and the loop goes on.
    if (err) return err;
  }
  return base::Error();
}

// Checks types and shape only; whether the values make a usable release is decided by
// CheckWithPublicKey. A root of null succeeds with an empty manifest, which the caller then
// reports as having no version.
base::Error decodeManifest(std::string_view text, Manifest& out) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return parsed.error();
  const base::JsonValue& root = *parsed;
  if (root.is_null()) return base::Error();
  if (!root.is_object()) return base::Error::New("manifest is not a JSON object");
  for (const auto& m : root.get_object()) {
    std::string_view k = m.key();
    const base::JsonValue& v = m.value();
    if (base::EqualFold(k, "version")) {
      if (auto err = readString(v, "version", out.version)) return err;
    } else if (base::EqualFold(k, "published")) {
      // The date is checked but not kept: a malformed one fails the whole manifest, while a
      // missing or null one is accepted.
      std::string published;
      if (!v.is_null()) {
        if (auto err = readString(v, "published", published)) return err;
        auto t = base::ParseRFC3339(published);
        if (!t) return t.error();
      }
    } else if (base::EqualFold(k, "targets")) {
      if (v.is_null()) continue;
      if (!v.is_object()) return base::Error::New("member \"targets\" is not an object");
      // Collected in a local map and moved in at the end, so a second "targets" member replaces
      // the first one whole instead of merging with it.
      std::map<std::string, Target> targets;
      for (const auto& t : v.get_object()) {
        Target target;
        if (auto err = readTarget(t.value(), t.key(), target)) return err;
        targets[std::string(t.key())] = std::move(target);
      }
      out.targets = std::move(targets);
    }
  }
  return base::Error();
}

// How a bounded GET ended.
enum class GetFailure { kNone, kRequest, kFetch, kStatus, kRead };

// Keeps the kind of failure apart from the error, so that the manifest and signature requests can
// each word their own messages.
struct Got {
  GetFailure failure = GetFailure::kNone;
  base::Error err;          // for kRequest, kFetch and kRead
  std::string status_text;  // for kStatus
  // A body cut at the limit still counts as kNone. Callers therefore ask for one byte more than
  // they allow and treat a longer body as too large.
  std::string body;         // at most limit bytes
};

// GETs url and keeps at most limit bytes of a 200 answer's body.
Got getLimited(const base::Context& ctx, httpclient::Client& client, std::string_view url,
               int64_t limit) {
  Got got;
  bool head_seen = false;
  auto head = client.Do(
      ctx, httpclient::Request{"GET", std::string(url), {}, ""},
      [&](std::string_view chunk) -> base::Error {
        // The body never grows past limit, so this cannot wrap. With limit 1025, 1000 bytes held
        // and a chunk of 100, room is 25: 25 bytes are appended and the transfer stops.
        size_t room = static_cast<size_t>(limit) - got.body.size();
        got.body.append(chunk.substr(0, room));
        if (chunk.size() >= room) return kErrLimitReached;
        return base::Error();
      },
      [&](const httpclient::ResponseHead& h) -> base::Error {
        // Set before the status check, so a later error can be told apart: before the head it is a
        // failed fetch, after it a failed read.
        head_seen = true;
        if (h.status != 200) {
          got.status_text = h.status_text;
          return kErrBadStatus;
        }
        // With no room at all, stop before any body is transferred.
        if (limit == 0) return kErrLimitReached;
        return base::Error();
      });
  // Reaching the limit ends the transfer with an error from the client's view, but it is a normal
  // end here, so failure stays kNone.
  if (head || base::Is(head.error(), kErrLimitReached)) return got;
  got.err = head.error();
  // Must be tested before head_seen is consulted, since a bad status also arrives with the head
  // and would otherwise be reported as a read failure.
  if (base::Is(got.err, kErrBadStatus)) {
    got.failure = GetFailure::kStatus;
  } else if (base::Is(got.err, httpclient::kErrInvalidRequest)) {
    got.failure = GetFailure::kRequest;
  } else {
    got.failure = head_seen ? GetFailure::kRead : GetFailure::kFetch;
  }
  return got;
}

// "1.2.3" or "v1.2.3": the version texts that may appear in a file name.
bool versionUsableInName(std::string_view v) {
  // Stricter than parseVersion, which also takes white space and signs: "+1.2" can be offered as
  // newer but is refused here. With no slash allowed, the version cannot add a folder to the
  // staged path.
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.empty()) return false;
  for (char c : v) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

// Temporary files that are removed unless released.
struct RemoveOnExit {
  // An empty path means there is nothing to remove; clearing it hands the file over.
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) (void)internal::Remove(path);
  }
};

// Streams the archive into a temporary file in dir, digesting it on the way.
// Returns the file's path also on failure (empty when none was made), so the
// caller removes it.
base::Error download(const base::Context& ctx, httpclient::Client& client, const Update& u,
                     const std::string& dir, std::string& tmpPath) {
  // Checked again although CheckWithPublicKey did so, because Apply takes any Update a caller
  // fills in. It also keeps the addition below from overflowing.
  if (u.Size < 1 || u.Size == kMaxSize) {
    return base::Error::New("selfupdate: invalid signed payload size");
  }
  // One byte more than promised, so an overlong body shows without being read to its end. With
  // Size 1000 and a server sending 5000 bytes, copying stops at 1001 and the size check fails.
  const int64_t limit = u.Size + 1;
  File file;
  base::Error setup_err;  // the temp file could not be made
  base::Error write_err;
  base::Sha256Hasher hasher;
  int64_t copied = 0;
  std::string status_text;

  auto head = client.Do(
      ctx, httpclient::Request{"GET", u.URL, {}, ""},
      [&](std::string_view chunk) -> base::Error {
        // copied is still below limit whenever another chunk is taken, so the difference is
        // positive.
        auto room = static_cast<size_t>(limit - copied);
        std::string_view part = chunk.substr(0, room);
        if (auto err = file.WriteAll(part)) {
          write_err = err;
          return err;
        }
        // Digests exactly the bytes just written, after the cut to room, so the digest describes
        // the file and not the raw transfer.
        hasher.Update(part);
        copied += static_cast<int64_t>(part.size());
        if (copied >= limit) return kErrLimitReached;
        return base::Error();
      },
      [&](const httpclient::ResponseHead& h) -> base::Error {
        // Comes before the temporary file is made, so an answer other than 200 leaves nothing to
        // clean up.
        if (h.status != 200) {
          status_text = h.status_text;
          return kErrBadStatus;
        }
        auto tmp = internal::CreateTemp(dir, ".download-", ".zip");
        if (!tmp) {
          setup_err = tmp.error();
          return setup_err;
        }
        file = std::move(*tmp);
        // Handed to the caller at once, so that the file is removed whichever later step fails.
        tmpPath = file.path();
        return base::Error();
      });

  base::Error err = head ? base::Error() : head.error();
  // Not reported as a transfer error: the body was longer than promised, and the size comparison
  // below gives the clearer message.
  if (err && base::Is(err, kErrLimitReached)) err = base::Error();
  if (err) {
    if (base::Is(err, kErrBadStatus)) return base::errorf("selfupdate: download: {}", status_text);
    // The client returns the callback's error like any other, so setup_err is what shows that the
    // local file, not the network, was at fault.
    if (setup_err) {
      return base::wrapf(setup_err, "selfupdate: download temp: {}", setup_err.message());
    }
    if (base::Is(err, httpclient::kErrInvalidRequest)) {
      return base::wrapf(err, "selfupdate: download request: {}", err.message());
    }
    return base::wrapf(err, "selfupdate: download: {}", err.message());
  }
  if (!file.isOpen()) {
    // Head check never ran (cannot happen for a finished transfer); be safe.
    return base::Error::New("selfupdate: download: no response");
  }
  // Closed before the checks because a delayed write error can surface here, and because Apply
  // opens the archive again by its path.
  if (auto cerr = file.Close()) {
    return base::wrapf(cerr, "selfupdate: download: {}", cerr.message());
  }
  // Catches both a short body and one that ran into the limit.
  if (copied != u.Size) {
    return base::errorf("selfupdate: size mismatch: got {}, manifest says {}", copied, u.Size);
  }
  std::string got = base::HexLower(hasher.Finish());
  // The computed digest is lower case, while the manifest may write its digest in either case.
  if (!base::EqualFold(got, u.SHA256)) {
    return base::errorf("selfupdate: sha256 mismatch: got {}, manifest says {}", got, u.SHA256);
  }
  return base::Error();
}

// Moves src over dst and flushes the result to stable storage.
base::Error replaceFileDurable(const std::string& src, const std::string& dst) {
  // Both paths lie in the staging folder, so the move stays within one file system and replaces an
  // earlier dst in a single step.
  if (auto err = internal::Rename(src, dst)) return err;
  int fd = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return internal::PathError("open", dst, errno);
  File f(fd, dst);
  if (auto err = f.Sync()) return err;
  if (auto err = f.Close()) return err;
  // The new name is an entry in the folder, which needs its own flush to survive a crash. A dst
  // without a slash lies in the current folder.
  auto slash = dst.rfind('/');
  internal::SyncDir(slash == std::string::npos ? "." : dst.substr(0, slash));
  return base::Error();
}

// Adds a slash only where one is missing: "/srv" and "/srv/" both give "/srv/bin". An empty dir
// gives the bare name, relative to the current folder.
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return fmt::format("{}{}", dir, name);
  return fmt::format("{}/{}", dir, name);
}

}  // namespace

// Splits at dots and converts each part: "v1.10" gives {1, 10}. One bad part refuses the whole
// text, and a returned list holds at least one number.
std::optional<std::vector<uint64_t>> parseVersion(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::vector<uint64_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // A trailing dot leaves start at the end of the text, where substr still works and yields an
    // empty part, so "1.2." is refused below, as is "1..2".
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // A base-10 integer with an optional sign, as a signed 64-bit value.
    std::string_view digits = part;
    bool negative = false;
    // from_chars does not accept a leading "+", so the sign is taken off by hand first.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // ec reports a part without digits or a value beyond 64 bits; the end check refuses leftovers,
    // as in "3-beta", where reading stops after the 3.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      // "-9223372036854775808" reads as a (negative) integer but is refused
      // below all the same.
      return std::nullopt;
    }
    // "-0" passes as 0, while "-1" is refused.
    if (negative && value != 0) return std::nullopt;
    parts.push_back(static_cast<uint64_t>(value));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// False when either text is not a version, so a development build is not offered updates.
bool IsNewer(std::string_view candidate, std::string_view current) {
  auto a = parseVersion(candidate);
  auto b = parseVersion(current);
  if (!a || !b) return false;
  size_t n = std::max(a->size(), b->size());
  for (size_t i = 0; i < n; i++) {
    uint64_t x = i < a->size() ? (*a)[i] : 0;
    uint64_t y = i < b->size() ? (*b)[i] : 0;
    // The first difference decides, compared as numbers: 1.10 is newer than 1.9 because 10 > 9,
    // whatever follows.
    if (x != y) return x > y;
  }
  return false;
}

bool IsReleaseVersion(std::string_view version) { return parseVersion(version).has_value(); }

// Only the path changes, so a query stays behind it: "/m.json?c=1" becomes "/m.json.sig?c=1".
base::Result<std::string> manifestSignatureURL(std::string_view manifestURL) {
  auto parsed = base::Url::ParseReference(manifestURL);
  if (!parsed) {
    return base::errorf("selfupdate: signature URL: {}", parsed.error().message());
  }
  base::Url& u = *parsed;
  // ParseReference also takes relative references. An empty path is refused too, because the
  // suffix would then follow the host directly.
  if (u.Scheme().empty() || u.EncodedHost().empty() || u.EncodedPath().empty()) {
    return base::Error::New("selfupdate: signature URL: manifest URL is not absolute");
  }
  std::string path(u.EncodedPath());
  path += ".sig";
  u.SetEncodedPath(path);
  return std::string(u.Text());
}

base::Result<std::optional<Update>> CheckWithPublicKey(const base::Context& ctx,
                                                       httpclient::Client& client,
                                                       std::string_view manifestURL,
                                                       std::string_view currentVersion,
                                                       std::string_view publicKey) {
  // Checked before any request, so a malformed key fails without network traffic.
  auto key = base::DecodeBase64Strict(base::TrimSpace(publicKey));
  if (!key || key->size() != 32) {
    return base::Error::New("selfupdate: invalid manifest public key");
  }

  Got manifest = getLimited(ctx, client, manifestURL, kMaxManifestBytes + 1);
  switch (manifest.failure) {
    case GetFailure::kNone:
      break;
    case GetFailure::kRequest:
      return base::wrapf(manifest.err, "selfupdate: manifest request: {}", manifest.err.message());
    case GetFailure::kFetch:
      return base::wrapf(manifest.err, "selfupdate: manifest fetch: {}", manifest.err.message());
    case GetFailure::kStatus:
      return base::errorf("selfupdate: manifest fetch: {}", manifest.status_text);
    case GetFailure::kRead:
      return base::wrapf(manifest.err, "selfupdate: manifest read: {}", manifest.err.message());
  }
  // The extra byte requested above makes an overlong manifest arrive as 1 MiB + 1 and fail here,
  // instead of being cut silently.
  if (manifest.body.empty() || static_cast<int64_t>(manifest.body.size()) > kMaxManifestBytes) {
    return base::Error::New("selfupdate: manifest size is invalid");
  }

  auto sigURL = manifestSignatureURL(manifestURL);
  if (!sigURL) return sigURL.error();
  Got sig = getLimited(ctx, client, *sigURL, kMaxSignatureBytes + 1);
  switch (sig.failure) {
    case GetFailure::kNone:
      break;
    case GetFailure::kRequest:
      return base::wrapf(sig.err, "selfupdate: signature request: {}", sig.err.message());
    case GetFailure::kFetch:
      return base::wrapf(sig.err, "selfupdate: signature fetch: {}", sig.err.message());
    case GetFailure::kStatus:
      return base::errorf("selfupdate: signature fetch: {}", sig.status_text);
    case GetFailure::kRead:
      return base::Error::New("selfupdate: signature read failed");
  }
  // A signature body that is too long gets the same message as one that could not be read.
  if (static_cast<int64_t>(sig.body.size()) > kMaxSignatureBytes) {
    return base::Error::New("selfupdate: signature read failed");
  }
  // Trimming allows the line break that often ends a text file. The 64 signature bytes are 88
  // characters in base64, well under the limit.
  auto signature = base::DecodeBase64Strict(base::TrimSpace(sig.body));
  // The signature covers the body byte for byte as received, so nothing may trim or re-encode
  // manifest.body before this point.
  if (!signature || signature->size() != 64 ||
      !internal::Ed25519Verify(*key, manifest.body, *signature)) {
    return base::Error::New("selfupdate: manifest signature verification failed");
  }

  // Only signed bytes are parsed.
  Manifest m;
  if (auto err = decodeManifest(manifest.body, m)) {
    return base::wrapf(err, "selfupdate: manifest parse: {}", err.message());
  }
  if (m.version.empty()) return base::Error::New("selfupdate: manifest has no version");
  // Decided before the target is looked up, so a manifest with nothing newer succeeds even without
  // an entry for this platform. A version that does not parse also ends here, as no update.
  if (!IsNewer(m.version, currentVersion)) return std::optional<Update>();

  auto it = m.targets.find(std::string(kTargetPlatform));
  if (it == m.targets.end()) {
    return base::errorf("selfupdate: manifest {} has no target for {}", m.version, kTargetPlatform);
  }
  const Target& t = it->second;
  // Only the digest's length is checked here; a text of 64 other characters fails later, when
  // download compares it.
  if (t.url.empty() || t.sha256.size() != 64 || t.size <= 0 || t.size == kMaxSize) {
    return base::errorf("selfupdate: manifest target {} is malformed", kTargetPlatform);
  }
  Update u;
  u.Version = m.version;
  u.URL = t.url;
  u.SHA256 = t.sha256;
  u.Size = t.size;
  return std::optional<Update>(std::move(u));
}

// Works in two temporary files, the archive and the extracted executable, both in the staging
// folder. The final name is touched only by the last rename, after size, digest and extraction
// have succeeded.
base::Result<std::string> Apply(const base::Context& ctx, httpclient::Client& client,
                                const Update* update, std::string_view dataDir) {
  if (update == nullptr) return base::Error::New("selfupdate: nil update");
  // The version becomes part of a file name the tray parses: only digits and
  // dots (after an optional "v") may get that far.
  if (!versionUsableInName(update->Version)) {
    return base::errorf("selfupdate: version {:?} is not made of digits and dots", update->Version);
  }
  const std::string stageDir = joinPath(dataDir, kStageDirName);
  if (auto err = internal::MkdirAll(stageDir, 0755)) {
    return base::wrapf(err, "selfupdate: stage dir: {}", err.message());
  }

  // Declared before the download, which fills in the path even when it fails, and before zip, so
  // the archive object is destroyed before its file is removed.
  RemoveOnExit archive_tmp;
  if (auto err = download(ctx, client, *update, stageDir, archive_tmp.path)) return err;

  auto zip = internal::ZipArchive::Open(archive_tmp.path);
  if (!zip) return zip.error();
  // The choice is remembered in the archive object: ExtractChosen below takes no name, so this
  // call has to come first.
  auto entry = zip->pickBinary(update->BinaryName);
  if (!entry) return entry.error();

  // The version goes between stem and extension: "orvaned.EXE" at 1.4.0 becomes
  // "orvaned-1.4.0.exe", with the extension in lower case, and "orvaned" at v1.4.0 becomes
  // "orvaned-v1.4.0".
  std::string stem = *entry, suffix;
  if (auto dot = entry->rfind('.');
      dot != std::string::npos && base::EqualFold(std::string_view(*entry).substr(dot), ".exe")) {
    stem = entry->substr(0, dot);
    suffix = ".exe";
  }
  const std::string staged =
      joinPath(stageDir, fmt::format("{}-{}{}", stem, update->Version, suffix));

  auto tmp = internal::CreateTemp(stageDir, ".stage-", "");
  if (!tmp) return base::wrapf(tmp.error(), "selfupdate: stage temp: {}", tmp.error().message());
  RemoveOnExit stage_tmp{tmp->path()};
  if (auto err = zip->ExtractChosen(*tmp)) return err;
  // Done before the rename, so the final name does not appear without execute permission.
  if (auto err = tmp->Chmod(0755)) {
    return base::wrapf(err, "selfupdate: extract: {}", err.message());
  }
  // Flushed before the rename; otherwise a crash could leave the final name pointing at incomplete
  // content.
  if (auto err = tmp->Sync()) return base::wrapf(err, "selfupdate: extract: {}", err.message());
  // Linux refuses to run a file that is still open for writing, so the descriptor must be closed
  // before the path is returned.
  if (auto err = tmp->Close()) return base::wrapf(err, "selfupdate: extract: {}", err.message());

  if (auto err = replaceFileDurable(stage_tmp.path, staged)) {
    // A failed rename leaves the temporary file (removed on exit); a failed
    // flush after it does not.
    return base::wrapf(err, "selfupdate: stage rename: {}", err.message());
  }
  // The file now lives under its final name, so the guard must no longer remove anything at the
  // temporary one.
  stage_tmp.path.clear();
  return staged;
}

}  // namespace orvane::selfupdate
