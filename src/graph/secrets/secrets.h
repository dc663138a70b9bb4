// The secret store of the catalogue: opaque references to sealed secrets
// (table secrets), such as the passwords of SMB shares. Every value is
// sealed by the store's bound sealer before it is written, so the
// catalogue file holds only sealed text.
//
// Thread safety: every operation is safe from any thread. Writes run on a
// dedicated writer connection with secure deletion, under the writer lock
// (callers must not hold it); reads use the read pool.
//
// Errors: without a bound sealer every call fails with
// kErrSecretStorageUnavailable; Get of a reference without row answers
// sql's kErrNoRows; a stored value that does not open under the bound key
// answers secrets' kErrCannotOpen; SQL errors are returned unchanged.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvane::graph {

class Store;

// "secure SMB credential storage is unavailable on this platform".
extern const base::Error kErrSecretStorageUnavailable;

class Secrets {
 public:
  explicit Secrets(Store& store) : store_(store) {}
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;

  // Stores secret under ref, replacing what ref held; the replaced sealed
  // text is overwritten in the file. A blank ref fails with
  // "secrets: empty reference".
  base::Error Put(const base::Context& ctx, std::string_view ref, std::string_view secret);
  // The secret stored under ref.
  base::Result<std::string> Get(const base::Context& ctx, std::string_view ref);
  // Removes ref and overwrites its bytes; a ref without row is no error.
  base::Error Delete(const base::Context& ctx, std::string_view ref);

 private:
  Store& store_;
};

}  // namespace orvane::graph
