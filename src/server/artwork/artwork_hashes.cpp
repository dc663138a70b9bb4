// The artwork hash backfill and the bounded picture readers behind it.
#include "server/artwork/artwork_hashes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/storage.h"
#include "graph/artwork/artworks.h"
#include "graph/libraries/libraries.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/access/confinement.h"
#include "storage/file_uri.h"
#include "storage/resolver.h"

namespace orvane::server::artwork {

using access::canonRoots;
using access::confinedPath;
using access::openConfinedFile;
using http::OpenSlots;
using http::openStorageBoundedIn;

namespace {

// The buffer grows by this much per read, so a small picture does not cost memory for the whole
// limit.
constexpr std::size_t kReadChunk = 64 * 1024;

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (contains(text, w)) return true;
  }
  return false;
}

// Reads through read(buffer, size) -> Result<size_t> (0 at the end) until
// the end or one byte past the limit; the bytes when there are some within
// the limit.
template <typename ReadFn>
std::optional<std::string> readCapped(ReadFn&& read) {
  // The one extra byte tells a picture of exactly the limit from a longer one without reading the
  // rest of it.
  const std::size_t max = static_cast<std::size_t>(kArtworkByteLimit) + 1;
  std::string out;
  while (out.size() < max) {
    const std::size_t at = out.size();
    out.resize(std::min(max, at + kReadChunk));
    base::Result<std::size_t> n = read(out.data() + at, out.size() - at);
    if (!n) return std::nullopt;
    // A read may fill only part of the space offered. Cutting the unfilled tail makes the next
    // read carry on right after the real bytes: 1000 bytes into the first 65536 give at = 1000 and
    // a next size of 66536.
    out.resize(at + *n);
    if (*n == 0) break;
  }
  // A picture over the limit is dropped whole, never returned cut short; an empty one counts as a
  // failure too.
  if (out.empty() || out.size() > static_cast<std::size_t>(kArtworkByteLimit)) return std::nullopt;
  return out;
}

// Takes over fd and closes it whether the read succeeds, fails or passes the limit, so callers
// must not close it again.
std::optional<std::string> readCappedFD(int fd) {
  auto bytes = readCapped([fd](char* buf, std::size_t n) -> base::Result<std::size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      // A read interrupted by a signal has not failed and is tried again.
      if (errno != EINTR) return base::Error::New("read failed");
    }
  });
  ::close(fd);
  return bytes;
}

// The synchronous read of readLocalArtworkBytes, on its own thread: the
// confinement resolves links and the read may wait on a network mount, so
// neither runs on the caller's thread. smb is the provider of an smb://
// uri (null for other uris).
std::optional<std::string> readConfinedArtwork(const base::Context& ctx,
                                               std::vector<std::string> rootUris,
                                               const std::string& uri, core::StorageProvider* smb,
                                               const OpenSlots& batchSlots,
                                               std::chrono::nanoseconds smbBound) {
  const std::vector<std::string> roots = canonRoots(rootUris);
  // Nothing is opened before the uri is matched against the roots, and from here on the confined
  // path is used instead of the uri.
  std::optional<std::string> confined = confinedPath(uri, roots);
  if (!confined) return std::nullopt;
  if (confined->starts_with("smb://")) {
    // The caller looks the provider up by the prefix of the uri it was given, while this branch
    // goes by the confined path, so the pointer is checked here.
    if (smb == nullptr) return std::nullopt;
    auto stream = openStorageBoundedIn(ctx, *smb, *confined, batchSlots, smbBound);
    if (!stream) return std::nullopt;
    core::ReadSeekCloser& in = **stream;
    auto bytes = readCapped([&in](char* buf, std::size_t n) { return in.Read(buf, n); });
    (void)in.Close();
    return bytes;
  }
  auto fd = openConfinedFile(storage::LocalPath(*confined));
  if (!fd) return std::nullopt;
  return readCappedFD(*fd);
}

// The one-place box between a caller and its read thread.
struct ReadBox {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                  // guarded by mu
  std::optional<std::string> result;  // guarded by mu

  void put(std::optional<std::string> bytes) {
    {
      // The result and done change under one lock, so a waiter that sees done also sees the bytes.
      // The notify after it needs no lock, because the read thread's own share of the box keeps cv
      // alive even when the waiter has left.
      std::lock_guard lock(mu);
      result = std::move(bytes);
      done = true;
    }
    cv.notify_all();
  }

  // The result, or nothing when ctx ends first.
  std::optional<std::string> wait(const base::Context& ctx) {
    // The callback takes mu before it notifies. Without that, ctx could end between the waiter's
    // check and its sleep, the wake-up would be lost and the wait would last until the read
    // finished.
    auto stop = ctx.AfterFunc([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::optional<std::string> out;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done || ctx.Done(); });
      // done is tested rather than ctx, so a result that arrives just as ctx ends is still handed
      // over.
      if (done) out = std::move(result);
    }
    // Called with mu released, since the callback takes mu itself.
    stop();
    return out;
  }
};

}  // namespace

bool isRemoteArtworkURI(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

// Words found in the file name, provider or kind come before the stated kind, and the first group
// that matches wins. Kind "poster" with "/m/Bruce Banner/logo.png" and no provider searches
// "logo.png  poster" and gives the logo kind; the folder's "Banner" is already cut off.
std::string classifyArtworkKind(std::string_view kind, std::string_view uri,
                                std::string_view provider) {
  const std::string_view trimmedKind = base::TrimSpace(kind);
  // Only the file name speaks for the picture: the folders above it name
  // people, titles and collections ("Bruce Banner/cover.jpg").
  std::string_view name = base::TrimSpace(uri);
  if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    // A uri that ends in a slash leaves an empty name, and the provider and kind decide alone.
    name.remove_prefix(slash + 1);
  }
  std::string text(name);
  // The spaces keep a word from forming across the seam of two parts, as "ban" and "ner" would.
  text += ' ';
  text += base::TrimSpace(provider);
  text += ' ';
  text += trimmedKind;
  text = base::ToLowerSimple(text);
  // The order matters when a name holds several words: "logo-background.png" is a logo, because
  // that group is tested before the fanart one.
  if (containsAny(text, {"clearart", "cutout"})) return std::string(core::kArtworkKindClearart);
  if (containsAny(text, {"clearlogo", "hdmusiclogo", "logo"})) {
    return std::string(core::kArtworkKindLogo);
  }
  if (contains(text, "banner")) return std::string(core::kArtworkKindBanner);
  if (containsAny(text, {"fanart", "wallpaper", "background"})) {
    return std::string(core::kArtworkKindFanart);
  }
  // A stated kind beats both the thumbnail guess and the poster default, and goes back as it was
  // given, untrimmed.
  if (!trimmedKind.empty()) return std::string(kind);
  if (contains(text, "thumb")) return std::string(core::kArtworkKindThumbnail);
  return std::string(core::kArtworkKindPoster);
}

// Opens path as given, without the root check of readLocalArtworkBytes, so it is for paths that
// cacheRemoteArtwork gave.
std::optional<std::string> readCachedArtworkBytes(const std::string& path) {
  // A NUL inside the path would end the C string early and open a different file.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  return readCappedFD(fd);
}

// Gathers the roots and the provider on the caller's thread, takes a slot, then leaves confinement
// and reading to a spawned thread and waits on the box. An ended context, a failed library
// listing, a missing provider or no slot gives nothing, before any thread starts.
std::optional<std::string> readLocalArtworkBytes(const ArtworkHashContext& a,
                                                 const base::Context& ctx, std::string_view uri) {
  if (ctx.Done()) return std::nullopt;
  // The permitted roots as stored; the read thread canonicalises them.
  std::vector<std::string> roots;
  if (a.store != nullptr) {
    auto libraries = a.store->libraries().ListLibraries(ctx);
    // Without the library folders the permitted roots are unknown, so the read is refused instead
    // of being tried against the cache folder alone.
    if (!libraries) return std::nullopt;
    for (const auto& library : *libraries) {
      for (const auto& folder : library.folders) roots.push_back(folder.uri);
    }
  }
  if (!a.artworkCacheDir.empty()) roots.push_back(a.artworkCacheDir);
  core::StorageProvider* smb = nullptr;
  if (uri.starts_with("smb://")) {
    if (a.storage == nullptr) return std::nullopt;
    auto provider = a.storage->Get(uri);
    if (!provider) return std::nullopt;
    // A bare pointer that the read thread may still use after this call has returned, so the
    // provider must outlive that thread.
    smb = *provider;
  }

  // No bound of its own: the caller's context limits the wait.
  const auto far = base::Context::Clock::now() + std::chrono::hours(24 * 365);
  // Taken before the thread starts, so the slots also count reads whose callers have already given
  // up.
  if (a.localReadSlots.TakeUntil(ctx, far) != OpenSlots::Take::kTaken) return std::nullopt;
  // Shared, because the thread may put its result after the caller has left.
  auto box = std::make_shared<ReadBox>();
  // The thread holds only copies and the storage provider; a read its
  // caller gave up on is joined when the context's last copy goes. It gives
  // its slot back itself.
  a.readThreads->Spawn([box, ctx, roots = std::move(roots), uri = std::string(uri), smb,
                        slots = a.localReadSlots, batch = a.batchOpenSlots,
                        bound = a.smbOpenBound]() mutable {
    std::optional<std::string> bytes =
        readConfinedArtwork(ctx, std::move(roots), uri, smb, batch, bound);
    // Given back before the result is published, so a caller that wakes and asks for its next
    // picture does not find this read still holding the slot.
    slots.Give();
    box->put(std::move(bytes));
  });
  return box->wait(ctx);
}

// Each failure along the way, from fetching to decoding, gives nothing, and callers cannot tell
// them apart. decodeBudget is dereferenced, so it must be set whenever bytes can be read.
std::optional<artphash::HashResult> hashArtworkURI(const ArtworkHashContext& a,
                                                   const base::Context& ctx, std::string_view uri) {
  std::optional<std::string> bytes;
  if (isRemoteArtworkURI(uri)) {
    if (!a.cacheRemoteArtwork) return std::nullopt;
    std::optional<std::string> cached = a.cacheRemoteArtwork(ctx, uri);
    if (!cached) return std::nullopt;
    bytes = readCachedArtworkBytes(*cached);
  } else {
    bytes = readLocalArtworkBytes(a, ctx, uri);
  }
  if (!bytes) return std::nullopt;
  auto hash = artphash::Decode(ctx, *a.decodeBudget, *bytes);
  if (!hash) return std::nullopt;
  return std::move(*hash);
}

// Leaves artwork untouched when it already has a hash or when none can be computed; the size,
// transparency and kind change only together with the hash.
void populateArtworkHash(const ArtworkHashContext& a, const base::Context& ctx,
                         core::Artwork& artwork) {
  if (!base::TrimSpace(artwork.perceptualHash).empty()) return;
  std::optional<artphash::HashResult> hash = hashArtworkURI(a, ctx, artwork.uri);
  if (!hash) return;
  artwork.perceptualHash = hash->text;
  artwork.width = hash->width;
  artwork.height = hash->height;
  artwork.hasTransparency = hash->hasTransparency;
  artwork.kind = classifyArtworkKind(artwork.kind, artwork.uri, artwork.source);
}

// Does the slow part, reading and decoding, without a transaction, so that applyArtworkCleanupTx
// has only writes left to do. hashed holds positions in rows, so rows must not be reordered or
// shortened between the two calls.
ArtworkCleanup prepareArtworkCleanup(const ArtworkHashContext& a, const base::Context& ctx,
                                     const std::string& entityId) {
  ArtworkCleanup out{.entityId = entityId};
  if (a.store == nullptr) return out;
  auto rows = a.store->reads().ArtworkFor(ctx, entityId);
  if (!rows) return out;
  out.rows = std::move(*rows);
  for (std::size_t i = 0; i < out.rows.size(); ++i) {
    core::Artwork& row = out.rows[i];
    // Rows hashed earlier stay in rows but not in hashed, so they are not written again.
    if (!base::TrimSpace(row.perceptualHash).empty()) continue;
    populateArtworkHash(a, ctx, row);
    if (!row.perceptualHash.empty()) out.hashed.push_back(i);
  }
  return out;
}

// Stops at the first error and leaves the updates already made in tx, for the owner of tx to roll
// back.
base::Error applyArtworkCleanupTx(const base::Context& ctx, graph::Store& store,
                                  base::sqlite::Executor& tx, const ArtworkCleanup& cleanup) {
  if (cleanup.rows.empty()) return base::Error();
  for (std::size_t i : cleanup.hashed) {
    const core::Artwork& row = cleanup.rows[i];
    auto updated = store.artworks().updateArtworkComputedTx(
        ctx, tx, row.id, row.perceptualHash, row.width, row.height, row.hasTransparency);
    if (!updated) return updated.error();
  }
  // Runs after the updates so that it works on the new hashes, and runs even when hashed is empty,
  // since rows hashed earlier may still be duplicates.
  auto folded = store.artworks().collapseArtworkDuplicatesTx(ctx, tx, cleanup.entityId);
  return folded ? base::Error() : folded.error();
}

// The same work as prepare and apply, but without a shared transaction and with write errors
// dropped: a row that cannot be updated stops neither the other rows nor the folding.
void cleanupArtworkForEntity(const ArtworkHashContext& a, const base::Context& ctx,
                             const std::string& entityId) {
  if (a.store == nullptr) return;
  const ArtworkCleanup cleanup = prepareArtworkCleanup(a, ctx, entityId);
  if (cleanup.rows.empty()) return;
  for (std::size_t i : cleanup.hashed) {
    const core::Artwork& row = cleanup.rows[i];
    (void)a.store->artworks().UpdateArtworkComputed(ctx, row.id, row.perceptualHash, row.width,
                                                    row.height, row.hasTransparency);
  }
  (void)a.store->artworks().CollapseArtworkDuplicates(ctx, entityId);
}

// Counts the entities walked, not the pictures hashed: five entities of which two have unreadable
// pictures still give 5.
base::Result<int64_t> BackfillArtworkHashes(const ArtworkHashContext& a, const base::Context& ctx) {
  if (a.store == nullptr) return int64_t{0};
  auto ids = a.store->reads().ArtworkEntityIDs(ctx);
  if (!ids) return ids.error();
  int64_t handled = 0;
  for (const std::string& id : *ids) {
    // Checked between entities. The count is lost when the context ends, but hashes already stored
    // stay, and a later run skips those rows.
    if (ctx.Done()) return ctx.Err();
    cleanupArtworkForEntity(a, ctx, id);
    ++handled;
  }
  return handled;
}

}  // namespace orvane::server::artwork
