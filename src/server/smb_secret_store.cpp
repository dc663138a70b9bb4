// The backend that refuses every SMB secret.
#include "server/smb_secret_store.h"

namespace orvane::server {

// One shared sentinel for all three operations, so callers see the same error whichever one they
// tried.
const base::Error kErrSMBSecretStoreUnavailable =
    base::Error::Sentinel("secure SMB credential storage is unavailable on this platform");

base::Error UnavailableSMBSecretStore::Put(const base::Context&, std::string_view,
                                           std::string_view) {
  return kErrSMBSecretStoreUnavailable;
}

// Fails rather than returning an empty string, so an absent backend cannot be taken for an empty
// secret.
base::Result<std::string> UnavailableSMBSecretStore::Get(const base::Context&, std::string_view) {
  return kErrSMBSecretStoreUnavailable;
}

base::Error UnavailableSMBSecretStore::Delete(const base::Context&, std::string_view) {
  return kErrSMBSecretStoreUnavailable;
}

}  // namespace orvane::server
