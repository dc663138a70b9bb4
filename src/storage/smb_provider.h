// The storage provider of the "smb" scheme: files on SMB shares reached
// directly over the network with the credentials the owner stored.
//
// - Sessions are pooled per host and share, shared by every caller and
//   reference-counted; at most one dial per pool key runs at a time and the
//   other callers of that key wait for it.
// - Opened files use eight further sessions per share, chosen by a hash of
//   the path, apart from the session that serves listings and stats.
// - List and stat are retried (after 100 ms, then 400 ms) when the failure
//   says the session broke; that session is taken out of service first.
// - A failed access is repeated once with the path resolved element by
//   element against the real folder listings, so names stored in another
//   Unicode normalisation than the share's still reach their file.
// - Before the network, a verified local mount of the share is tried.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/household.h"
#include "core/storage.h"
#include "storage/local_provider.h"
#include "storage/smb_client.h"
#include "storage/smb_mounts.h"

namespace orvane::storage {

// A parsed smb location.
struct SMBLoc {
  std::string host{};   // lower-case, always with a port ("nas:445")
  std::string share{};  // as written in the URI
  std::string path{};   // cleaned, "/"-separated, relative to the share; "" for the root

  friend bool operator==(const SMBLoc&, const SMBLoc&) = default;
};

// Errors of ParseSMB and of the provider, tested with base::Is.
extern const base::Error kErrNotSMBURI;             // "not an smb:// uri"
extern const base::Error kErrSMBMissingHost;        // "smb uri missing host"
extern const base::Error kErrSMBMissingShare;       // "smb uri missing share"
extern const base::Error kErrSMBPathEscapes;        // "smb path escapes share root"
extern const base::Error kErrSMBProviderClosed;     // "SMB provider is closed"
extern const base::Error kErrNoSMBCredentials;      // "no SMB credentials configured"; wrapped
                                                    // as "...configured for host/share"
extern const base::Error kErrSMBComponentNotFound;  // wrapped as "SMB path component "a" not
                                                    // found below "b""

// Parses "smb://host[:port]/share[/path]". Share and path keep their letter
// case and are not percent-decoded; ".." may not climb above the share.
base::Result<SMBLoc> ParseSMB(std::string_view uri);

// True when loc is root or lies below it: same host (ignoring case), same
// share (NFC, ignoring case), and root's path empty, equal to loc's or a
// prefix of it up to a "/" (NFC, case-sensitive).
bool SMBUnder(const SMBLoc& loc, const SMBLoc& root);

// True when a list or stat attempt that failed with err may be repeated on a
// new session. See the errno table in smb_provider.cpp.
bool IsRetryableSMBError(const base::Error& err);

// The open-session slot (0..7) of a share-relative path: 32-bit FNV-1a of
// the UTF-8 bytes of its NFC form, modulo 8.
uint32_t SMBOpenSlot(std::string_view path);

// The stored credentials, fetched afresh on every dial and every mounted
// credential lookup.
using SMBShareSource = std::function<std::vector<core::SMBShare>()>;

// Waits d, or less when ctx ends (then its error).
using SMBRetryWait = std::function<base::Error(const base::Context& ctx, base::Duration d)>;

struct SMBProviderOptions {
  SMBShareSource shares{};              // required
  std::shared_ptr<SMBClient> client{};  // default: NewLibSMBClient()
  std::chrono::milliseconds dialTimeout{10000};
  std::vector<base::Duration> retryDelays{std::chrono::milliseconds(100),
                                          std::chrono::milliseconds(400)};
  int metadataLimit = 2;        // list/stat attempts at once; <= 0: no limit
  SMBRetryWait retryWait{};     // default: base::SleepContext
  MountInfoReader mountInfo{};  // default: ProcMountInfo()
  // Observes a caller that starts waiting for another caller's dial of the
  // same pool key (tests synchronise on it). Called without any lock held.
  std::function<void(std::string_view key)> onDialWait{};
};

// Safe from any thread: one mutex guards the pool, the dial records and the
// closed flag, and is never held during network work. Opened files may
// outlive the provider; their sessions close with the last of them.
class SMBProvider final : public core::StorageProvider, public MountedFallback {
 public:
  explicit SMBProvider(SMBProviderOptions options);
  ~SMBProvider() override;  // Close()

  SMBProvider(const SMBProvider&) = delete;
  SMBProvider& operator=(const SMBProvider&) = delete;

  std::string Scheme() const override { return "smb"; }
  // Entries of a folder in the share's order (by name).
  base::Result<std::vector<core::DirEntry>> List(const base::Context& ctx,
                                                 std::string_view folderUri) override;
  // readonly is always true.
  base::Result<core::FileStat> Stat(const base::Context& ctx, std::string_view uri) override;
  // A stream on an open-slot session. Its reads run under ctx, so the caller
  // keeps ctx alive while it reads. No retries.
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context& ctx,
                                                           std::string_view fileUri) override;
  // "smb://host/share[/path]" with the elements joined and cleaned; an
  // unparsable uri comes back unchanged. ".." elements apply lexically: a
  // result that climbs above the share is refused by every other operation.
  std::string Join(std::string_view uri, const std::vector<std::string>& elems) const override;
  // Never a view: callers use List and Stat.
  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }

  // The mounted-share fallback of the local provider (smb_mounts.cpp): the
  // local path's mount, its one stored credential, then List, Stat or Open
  // of the matching smb URI. Fails with kErrNotSMBMount, or with
  // kErrNoUniqueSMBCredential wrapped with the mount's host and share.
  base::Result<std::vector<core::DirEntry>> listMountedPath(const base::Context& ctx,
                                                            std::string_view localPath) override;
  base::Result<core::FileStat> statMountedPath(const base::Context& ctx,
                                               std::string_view localPath) override;
  base::Result<std::unique_ptr<core::ReadSeekCloser>> openMountedPath(
      const base::Context& ctx, std::string_view localPath) override;

  // Ends the provider: every later acquisition fails with
  // kErrSMBProviderClosed; idle sessions close now, busy ones when their
  // last user releases them. Idempotent.
  void Close();

  struct State;  // the pool; defined in smb_provider.cpp

 private:
  base::Result<std::string> mountedURI(std::string_view localPath) const;

  SMBProviderOptions opts_;  // fixed after construction
  std::shared_ptr<State> state_;
};

// The provider of the server program: libsmbclient, 10 s dial time-out,
// retry delays of 100 and 400 ms, two metadata operations at once.
std::unique_ptr<SMBProvider> NewSMB(SMBShareSource shares);
// The same with the caller's retry delays.
std::unique_ptr<SMBProvider> NewSMBWithRetryDelays(SMBShareSource shares,
                                                   std::vector<base::Duration> retryDelays);

}  // namespace orvane::storage
