// The owner's SMB shares: the catalogue setting "smb_shares" holds host,
// share, user, domain and an opaque secret reference per share; the
// passwords live in the SMB secret store under those references. This
// service reads, migrates and writes that setting, hands the hydrated
// credentials to the SMB storage provider, and carries out the share
// changes of the SMB routes so that the setting and the secret store change
// together or not at all.
//
// Older catalogues kept passwords in plain text inside the setting. Every
// load moves such passwords into the secret store, rewrites the setting with
// secure deletion and truncates the write-ahead log, so that the plain text
// does not linger in the database file.
//
// Thread safety: every public operation is safe from any thread. One mutex
// (mu_) serialises every load, migration and write of the setting and the
// secret-store calls that go with it, and guards the pending-truncation
// mark; it is held across the settings writes, which take the store's
// writer lock after it. Callers must not hold the writer lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/household.h"
#include "server/routes/smb_secret_store.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// The errors of this service; their messages are what the SMB routes answer.
extern const base::Error kErrSMBSettingsUnreadable;    // "SMB share settings could not be read"
extern const base::Error kErrSMBSettingsNotSaved;      // "SMB share settings could not be saved"
extern const base::Error kErrSMBHistoryNotTruncated;   // "legacy SMB credential data could not
                                                       // be removed from SQLite history"
extern const base::Error kErrSMBCredentialNotStored;   // "SMB credential could not be stored
                                                       // securely"
extern const base::Error kErrSMBCredentialNotRead;     // "SMB credential could not be read
                                                       // securely"
extern const base::Error kErrSMBCredentialNotDeleted;  // "SMB credential could not be deleted
                                                       // securely"

// The settings key of the share list.
inline constexpr std::string_view kSMBSharesSetting = "smb_shares";

// One element of the stored share list.
struct StoredSMBShare {
  std::string host{};
  std::string share{};  // empty: every share of the host
  std::string user{};
  std::string domain{};
  std::string secretRef{};  // empty when the share has no password
  // Only in the legacy form: the password in plain text. A present member,
  // even an empty one, marks the entry as legacy; it is never written.
  std::optional<std::string> password{};
  // Set by the service's answers when the password under secretRef cannot
  // be read (for example sealed under a key the catalogue no longer has):
  // what the owner is told instead of the password being offered. Never
  // written.
  std::string passwordProblem{};

  friend bool operator==(const StoredSMBShare&, const StoredSMBShare&) = default;
};

// What a client sees of a share: never a password or a secret reference.
struct SMBShareView {
  std::string host{};
  std::string share{};
  std::string user{};
  std::string domain{};
  // A secret reference whose password can be read, or a legacy plain-text
  // password that is not empty.
  bool hasPassword = false;
  // Why the stored password is not usable; empty when it is (or there is
  // none). Written as "passwordError" only when set.
  std::string passwordError{};

  friend bool operator==(const SMBShareView&, const SMBShareView&) = default;
};

SMBShareView viewOf(const StoredSMBShare& share);
void WriteJSON(base::JsonWriter& w, const SMBShareView& v);

// The stored text of a share list: a JSON array whose entries carry host,
// share, user and domain always and secretRef when set; the empty text for
// an empty list. A legacy password is never written.
std::string encodeStoredSMBShares(const std::vector<StoredSMBShare>& shares);
// The list in a stored text (a JSON array, null reads as empty); the
// decoder's error otherwise.
base::Result<std::vector<StoredSMBShare>> decodeStoredSMBShares(std::string_view text);

// A new secret reference: "smb1_" and 24 random bytes in URL-safe base64
// without padding (37 characters). Never reused.
std::string newSMBSecretRef();

class SMBShares {
 public:
  // store and secrets are borrowed and must outlive this object.
  SMBShares(graph::Store& store, SMBSecretStore& secrets) : store_(store), secrets_(secrets) {}
  SMBShares(const SMBShares&) = delete;
  SMBShares& operator=(const SMBShares&) = delete;

  // Loads the stored shares once, which performs any pending migration;
  // the load's error.
  base::Error PrepareSMBShares(const base::Context& ctx);
  // The stored shares with their passwords, for the SMB provider; legacy
  // passwords not yet moved are handed out as they are, and a share whose
  // password cannot be read is left out. Reads without the settings lock
  // and never migrates, so a scan thread holding the writer lock cannot
  // deadlock against a route.
  std::vector<core::SMBShare> LoadSMBShares(const base::Context& ctx);

  // The operations of the SMB routes. Each answers the stored list after
  // the change, with passwordProblem set on the shares whose password cannot
  // be read, or the error of the step that failed, with the setting and the
  // secret store rolled back as far as the backend allows. A password that
  // cannot be opened is no obstacle to replacing or removing it: it is lost
  // already, and a rollback does not bring it back.
  //
  // The stored list; the load's error when it reported one.
  base::Result<std::vector<StoredSMBShare>> ListSMBShares(const base::Context& ctx);
  // Adds share (host, share, user and domain already trimmed, host not
  // empty), or replaces in place the entry whose host and share equal its
  // own without regard to case. An empty password keeps the stored one.
  base::Result<std::vector<StoredSMBShare>> AddSMBShare(const base::Context& ctx,
                                                        const core::SMBShare& share);
  // Removes every entry whose host and share equal these without regard to
  // case (an empty share matches only entries without a share name) and
  // their passwords; a delete that matches nothing writes nothing.
  base::Result<std::vector<StoredSMBShare>> DeleteSMBShare(const base::Context& ctx,
                                                           std::string_view host,
                                                           std::string_view share);

  // Whether a legacy rewrite finished with an error, so that the next load
  // truncates the history first.
  bool pendingTruncation();

 private:
  // What a load gives: a list (possibly empty) and an error, either or
  // both.
  struct Loaded {
    std::vector<StoredSMBShare> shares;
    base::Error err;
  };
  struct Migrated {
    std::vector<StoredSMBShare> shares;
    bool rewritten = false;
    base::Error err;
  };

  // All of these run under mu_.
  Loaded loadStoredSMBSharesLocked(const base::Context& ctx);
  Migrated migrateLegacySMBSharesLocked(const base::Context& ctx,
                                        const std::vector<StoredSMBShare>& shares);
  // Whether the setting was rewritten, and the error (a failed truncation
  // still counts as rewritten).
  std::pair<bool, base::Error> rewriteLegacySMBSetting(const base::Context& ctx,
                                                       std::string_view text);
  base::Error truncateSMBWAL(const base::Context& ctx);
  base::Error persistStoredSMBShares(const base::Context& ctx,
                                     const std::vector<StoredSMBShare>& shares);
  std::vector<core::SMBShare> hydrateSMBShares(const base::Context& ctx,
                                               const std::vector<StoredSMBShare>& shares);
  // shares with passwordProblem set where the password cannot be read.
  std::vector<StoredSMBShare> withPasswordProblems(const base::Context& ctx,
                                                   std::vector<StoredSMBShare> shares);

  graph::Store& store_;
  SMBSecretStore& secrets_;
  std::mutex mu_;
  bool pendingTruncation_ = false;  // guarded by mu_
};

}  // namespace orvane::server::routes
