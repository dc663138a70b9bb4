// The SMB share and browse endpoints of the local console.
#include "server/routes/routes_smb.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "core/household.h"
#include "server/http/reply.h"
#include "server/routes/smb_shares.h"
#include "storage/resolver.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::size_t kMaxShareBody = 16384;

// Each share passes through viewOf, so what a client sees of a stored share is decided there.
void writeShares(ResponseWriter& w, const std::vector<StoredSMBShare>& shares) {
  base::JsonWriter j;
  j.BeginObject();
  j.Key("shares");
  j.BeginArray();
  for (const auto& s : shares) j.Write(viewOf(s));
  j.EndArray();
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

// List, add and delete all end here: each service call yields a share list, so a change is
// answered with the list and needs no second request.
void answer(ResponseWriter& w, const base::Result<std::vector<StoredSMBShare>>& shares) {
  if (!shares) {
    writeErr(w, 500, shares.error());
    return;
  }
  writeShares(w, *shares);
}

// The body as an SMB share; the decoder's words on failure.
base::Error decodeShare(Request& r, core::SMBShare& out) {
  // Asks for one byte more than allowed, so that 16,384 bytes pass while 16,385 are refused
  // instead of being parsed cut off.
  std::string_view body = r.Body(kMaxShareBody + 1);
  if (body.size() > kMaxShareBody) return base::Error::New("http: request body too large");
  auto parsed = base::ParseJsonPrefix(body);
  if (!parsed) return parsed.error();
  // A JSON null leaves the share untouched, and addSMBShare then refuses it for its empty host.
  if (parsed->is_null()) return base::Error();
  return core::ReadJSON(*parsed, out);
}

std::string trimmedQuery(const Request& r, std::string_view name) {
  const std::string value = r.QueryValue(name);
  return std::string(base::TrimSpace(value));
}

}  // namespace

void SMBRoutes::listSMBShares(ResponseWriter& w, Request& r) {
  // shares_ refers to the Server's slot, so each request sees the service that is set at that
  // moment.
  if (shares_ == nullptr) {
    writeErr(w, 503, "SMB share settings are unavailable");
    return;
  }
  answer(w, shares_->ListSMBShares(r.ctx));
}

void SMBRoutes::addSMBShare(ResponseWriter& w, Request& r) {
  core::SMBShare share;
  if (base::Error err = decodeShare(r, share)) {
    writeErr(w, 400, err);
    return;
  }
  // The password is kept exactly as typed.
  share.host = std::string(base::TrimSpace(share.host));
  share.share = std::string(base::TrimSpace(share.share));
  share.user = std::string(base::TrimSpace(share.user));
  share.domain = std::string(base::TrimSpace(share.domain));
  // Tested after trimming, so a host of blanks is refused too. The request is checked before the
  // service, hence a bad body gets 400 even when there is no service.
  if (share.host.empty()) {
    writeErr(w, 400, "host is required");
    return;
  }
  if (shares_ == nullptr) {
    writeErr(w, 503, "SMB share settings are unavailable");
    return;
  }
  answer(w, shares_->AddSMBShare(r.ctx, share));
}

void SMBRoutes::deleteSMBShare(ResponseWriter& w, Request& r) {
  const std::string host = trimmedQuery(r, "host");
  // The share name may be empty and is passed on as it is; the host alone is required.
  const std::string share = trimmedQuery(r, "share");
  if (host.empty()) {
    writeErr(w, 400, "host is required");
    return;
  }
  if (shares_ == nullptr) {
    writeErr(w, 503, "SMB share settings are unavailable");
    return;
  }
  answer(w, shares_->DeleteSMBShare(r.ctx, host, share));
}

void SMBRoutes::browseSMB(ResponseWriter& w, Request& r) {
  const std::string uri = trimmedQuery(r, "uri");
  if (!uri.starts_with("smb://")) {
    writeErr(w, 400, "uri must be an smb:// path");
    return;
  }
  if (storage_ == nullptr) {
    writeErr(w, 400, "no storage provider for scheme \"smb\"");
    return;
  }
  auto provider = storage_->For(uri);
  if (!provider) {
    writeErr(w, 400, provider.error());
    return;
  }
  auto entries = (*provider)->List(r.ctx, uri);
  if (!entries) {
    // 502 marks a failure while listing the remote share, apart from the 400 for a uri no provider
    // takes.
    writeErr(w, 502, entries.error());
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Member("uri", uri);
  j.Key("entries");
  j.BeginArray();
  for (const auto& e : *entries) {
    if (!e.isDir) continue;
    j.BeginObject();
    j.Member("name", e.name);
    j.Member("isDir", true);
    // The provider builds the folder's full uri, which the client can send back to this endpoint
    // to go one level down.
    j.Member("uri", (*provider)->Join(uri, {e.name}));
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace orvane::server::routes
