// The backends of SMB secrets: the catalogue's sealed secrets, and the one
// that refuses every call.
#include "server/routes/smb_secret_store.h"

#include "graph/secrets/secrets.h"

namespace orvane::server::routes {

// One shared sentinel for all three refusing methods, so a caller can recognise the case by
// identity and not by its text.
const base::Error kErrSMBSecretStoreUnavailable =
    base::Error::Sentinel("secure SMB credential storage is unavailable on this platform");

// Nothing is kept: AddSMBShare with a password stops at this error before it saves the share list.
base::Error UnavailableSMBSecretStore::Put(const base::Context&, std::string_view,
                                           std::string_view) {
  return kErrSMBSecretStoreUnavailable;
}

// A share that carries a reference is left out of hydration on this error.
base::Result<std::string> UnavailableSMBSecretStore::Get(const base::Context&, std::string_view) {
  return kErrSMBSecretStoreUnavailable;
}

base::Error UnavailableSMBSecretStore::Delete(const base::Context&, std::string_view) {
  return kErrSMBSecretStoreUnavailable;
}

base::Error CatalogueSMBSecretStore::Put(const base::Context& ctx, std::string_view ref,
                                         std::string_view secret) {
  return secrets_.Put(ctx, ref, secret);
}

// The store's error is passed on unchanged, because SMBShares tells a secret that cannot be opened
// from other read failures by it.
base::Result<std::string> CatalogueSMBSecretStore::Get(const base::Context& ctx,
                                                       std::string_view ref) {
  return secrets_.Get(ctx, ref);
}

base::Error CatalogueSMBSecretStore::Delete(const base::Context& ctx, std::string_view ref) {
  return secrets_.Delete(ctx, ref);
}

}  // namespace orvane::server::routes
