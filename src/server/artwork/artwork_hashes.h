// The artwork hash backfill: every catalogued picture without a perceptual
// hash is read (a local file confined to the library folders and the
// artwork cache, a picture on an SMB share, or a remote picture's cached
// copy), hashed and measured, and each entity's near-duplicate pictures are
// folded together. Also the bounded readers of picture bytes and the kind
// rules a measured picture is classified by.
//
// Thread safety: every function may be called from any thread at once. The
// two slot pools and the read threads of an ArtworkHashContext are shared by
// its copies, so every caller that copies the Server's context shares its
// limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artphash/artphash.h"
#include "artphash/decode_budget.h"
#include "base/context.h"
#include "base/error.h"
#include "base/owned_threads.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "server/http/bounded_open.h"

namespace orvane::graph {
class Store;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server::artwork {

// The most bytes one picture may have (12 MiB); readers read one byte more
// to tell a larger picture.
inline constexpr int64_t kArtworkByteLimit = 12 * 1024 * 1024;

// What the artwork readers use. store and storage are borrowed and must
// outlive this context and its copies: a read started with it, abandoned
// ones included, is joined when the last copy goes.
struct ArtworkHashContext {
  graph::Store* store = nullptr;               // null: nothing is read or stored
  const storage::Resolver* storage = nullptr;  // null: pictures on SMB shares are not read
  // The pool of background storage opens the server shares (two slots).
  http::OpenSlots batchOpenSlots{2};
  // Local picture reads at once, process-wide (four slots).
  http::OpenSlots localReadSlots{4};
  // The artwork cache root as configured (links resolved at each read);
  // empty: none.
  std::string artworkCacheDir;
  // Fetches a remote picture into the remote artwork cache and gives the
  // cached file's path, or nothing when the fetch failed. Empty: remote
  // pictures get no hash.
  std::function<std::optional<std::string>(const base::Context& ctx, std::string_view uri)>
      cacheRemoteArtwork;
  // The memory budget of picture decodes, shared by the copies and by the
  // server's renditions.
  std::shared_ptr<artphash::DecodeBudget> decodeBudget = std::make_shared<artphash::DecodeBudget>();
  // The bound of an SMB open, the wait for a slot included.
  std::chrono::nanoseconds smbOpenBound = std::chrono::seconds(8);
  // The threads of the reads, shared by the copies; the last copy to go
  // joins them. Last member: joined before the rest goes.
  std::shared_ptr<base::OwnedThreads> readThreads = std::make_shared<base::OwnedThreads>();
};

// True for a text beginning with "http://" or "https://" (case-sensitive).
bool isRemoteArtworkURI(std::string_view uri);

// The kind to store for a picture: "clearart", "logo", "banner" or "fanart"
// when the lower-cased file name of the URI (the text after its last "/" or
// "\"), provider and kind name one, else the given kind
// when not empty, else "thumbnail" for a "thumb" in the text, else "poster".
std::string classifyArtworkKind(std::string_view kind, std::string_view uri,
                                std::string_view provider);

// The bytes of the file at path, when there are some and no more than the
// limit.
std::optional<std::string> readCachedArtworkBytes(const std::string& path);

// The bytes of a local or SMB picture, when it lies in a library folder or
// the artwork cache and holds some bytes, no more than the limit. The read
// runs on a thread of a.readThreads holding one of the local read slots;
// when ctx ends first the caller gets nothing and the read goes on
// unobserved, keeping its slot until it ends. An SMB picture is opened through its
// storage provider with one of the batch open slots, within smbOpenBound.
std::optional<std::string> readLocalArtworkBytes(const ArtworkHashContext& a,
                                                 const base::Context& ctx, std::string_view uri);

// The picture's hash, size and transparency: a remote picture through its
// cached copy (cacheRemoteArtwork), any other through readLocalArtworkBytes.
// Nothing when the bytes cannot be had or decoded.
std::optional<artphash::HashResult> hashArtworkURI(const ArtworkHashContext& a,
                                                   const base::Context& ctx, std::string_view uri);

// Fills the row's hash, size and transparency and reclassifies its kind,
// unless it has a hash already; the row is left as it was when the picture
// cannot be hashed.
void populateArtworkHash(const ArtworkHashContext& a, const base::Context& ctx,
                         core::Artwork& artwork);

// An entity's pictures with the hashes they lacked computed: every row read
// (a failed read gives none), and which of them were hashed now.
struct ArtworkCleanup {
  std::string entityId;
  std::vector<core::Artwork> rows;
  std::vector<std::size_t> hashed;  // indices into rows
};
// Reads the entity's pictures and hashes those without a hash (a picture
// that cannot be hashed is left as it was); takes no lock and writes
// nothing.
ArtworkCleanup prepareArtworkCleanup(const ArtworkHashContext& a, const base::Context& ctx,
                                     const std::string& entityId);
// The cleanup's writes on the caller's transaction (the caller holds the
// writer lock): the new hashes, then the fold of near-duplicates; nothing
// for an entity without pictures. Errors: the first failed write.
base::Error applyArtworkCleanupTx(const base::Context& ctx, graph::Store& store,
                                  base::sqlite::Executor& tx, const ArtworkCleanup& cleanup);
// Hashes and stores every picture of the entity that has no hash yet (a
// picture that cannot be hashed, or a failed store, is skipped), then folds
// the entity's near-duplicate pictures. Failures are not reported.
void cleanupArtworkForEntity(const ArtworkHashContext& a, const base::Context& ctx,
                             const std::string& entityId);

// cleanupArtworkForEntity for every entity that has artwork, in ascending
// id order; the number of entities handled. Errors: the read of the entity
// ids, or ctx's error once it ends (checked before each entity; entities
// handled before keep their hashes).
base::Result<int64_t> BackfillArtworkHashes(const ArtworkHashContext& a, const base::Context& ctx);

}  // namespace orvane::server::artwork
