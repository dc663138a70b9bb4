// Where the passwords of SMB shares live: a small store of secrets under
// opaque references, kept apart from the share settings so that no password
// sits in the catalogue's settings. The server program binds
// CatalogueSMBSecretStore: the catalogue's own sealed secrets, under the key
// file beside it. UnavailableSMBSecretStore refuses every call, and with it
// only shares without a password work.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvane::graph {
class Secrets;
}

namespace orvane::server::routes {

// "secure SMB credential storage is unavailable on this platform".
extern const base::Error kErrSMBSecretStoreUnavailable;

// A store of secrets by reference. Implementations are safe from any thread;
// each secret lies under exactly the reference it was given.
class SMBSecretStore {
 public:
  virtual ~SMBSecretStore() = default;
  // Stores secret under ref, replacing what was there.
  virtual base::Error Put(const base::Context& ctx, std::string_view ref,
                          std::string_view secret) = 0;
  // The secret stored under ref; an error when there is none or it cannot
  // be read.
  virtual base::Result<std::string> Get(const base::Context& ctx, std::string_view ref) = 0;
  // Removes the secret under ref.
  virtual base::Error Delete(const base::Context& ctx, std::string_view ref) = 0;
};

// The backend of a platform without secure credential storage: every call
// fails with kErrSMBSecretStoreUnavailable.
class UnavailableSMBSecretStore final : public SMBSecretStore {
 public:
  base::Error Put(const base::Context& ctx, std::string_view ref, std::string_view secret) override;
  base::Result<std::string> Get(const base::Context& ctx, std::string_view ref) override;
  base::Error Delete(const base::Context& ctx, std::string_view ref) override;
};

// The catalogue's sealed secrets (store.secrets()); secrets is borrowed and
// must outlive this object. Without a sealer bound to the store every call
// fails with the store's "unavailable" error.
class CatalogueSMBSecretStore final : public SMBSecretStore {
 public:
  explicit CatalogueSMBSecretStore(graph::Secrets& secrets) : secrets_(secrets) {}
  base::Error Put(const base::Context& ctx, std::string_view ref, std::string_view secret) override;
  base::Result<std::string> Get(const base::Context& ctx, std::string_view ref) override;
  base::Error Delete(const base::Context& ctx, std::string_view ref) override;

 private:
  graph::Secrets& secrets_;
};

}  // namespace orvane::server::routes
