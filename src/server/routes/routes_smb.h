// The SMB routes of the local console: list, add or replace, and delete the
// stored shares, and browse the folders of a share. Their route gate admits
// only the local console: a paired device or an account, the owner's
// included, is refused.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once (the share changes serialise inside SMBShares).
#pragma once

#include "server/http/http.h"

namespace orvane::storage {
class Resolver;
}

namespace orvane::server::routes {

class SMBShares;

class SMBRoutes {
 public:
  // shares is the Server's slot of the SMB share service (null: none, and
  // the share routes answer 503 "SMB share settings are unavailable");
  // storage is borrowed and may be null. Both must outlive this object.
  struct Services {
    SMBShares* const* shares = nullptr;
    const storage::Resolver* storage = nullptr;
  };
  explicit SMBRoutes(Services s) : shares_(*s.shares), storage_(s.storage) {}

  // GET /api/smb/shares: {"shares": [view...]} in stored order.
  void listSMBShares(http::ResponseWriter& w, http::Request& r);
  // POST /api/smb/shares with an SMB share body (at most 16,384 bytes).
  void addSMBShare(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/smb/shares?host=...&share=...
  void deleteSMBShare(http::ResponseWriter& w, http::Request& r);
  // GET /api/smb/browse?uri=smb://...: {"uri", "entries": [node...]}, the
  // folders only.
  void browseSMB(http::ResponseWriter& w, http::Request& r);

 private:
  SMBShares* const& shares_;
  const storage::Resolver* const storage_;
};

}  // namespace orvane::server::routes
