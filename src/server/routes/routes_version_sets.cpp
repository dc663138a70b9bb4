// The version-set routes over the store's version-set writers.
#include "server/routes/routes_version_sets.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "graph/browse/version_set_writes.h"
#include "graph/browse/version_sets.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/kernel/services.h"
#include "server/routes/routes_settings.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;
using pipeline::truthy;

namespace {

// What a body may hold: a group of a hundred references fits 16 KiB, a
// primary choice 4 KiB. A longer value fails to decode.
constexpr std::size_t kMaxGroupBody = 16384;
constexpr std::size_t kMaxPrimaryBody = 4096;
constexpr std::size_t kMinGroupMembers = 2;
constexpr std::size_t kMaxGroupMembers = 100;

constexpr std::string_view kSetAndMemberRequired = "version set and member are required";

// The one JSON value at the start of the first max body bytes, as an
// object; null reads as the empty object. Members are not checked.
base::Result<base::JsonObject> decodeBody(Request& r, std::size_t max) {
  auto parsed = base::ParseJsonPrefix(r.Body(max));
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return base::JsonObject();
  if (!parsed->is_object()) return base::Error::New("json: request body is not an object");
  return std::move(parsed->get_object());
}

std::string trimmedPathValue(const Request& r, std::string_view name) {
  const std::string value = r.PathValue(name);
  return std::string(base::TrimSpace(value));
}

// One edit of one member of one set, answered {"ok": true}.
using MemberEdit = base::Error (graph::VersionSets::*)(const base::Context&, std::string_view,
                                                       std::string_view);

void answerMemberEdit(ResponseWriter& w, graph::Store* store, const base::Context& ctx,
                      std::string_view setId, std::string_view memberId, MemberEdit edit) {
  if (setId.empty() || memberId.empty()) {
    writeErr(w, 400, kSetAndMemberRequired);
    return;
  }
  if (store == nullptr) {
    writeErr(w, 400, kErrNotAvailable);
    return;
  }
  graph::VersionSets sets(*store);
  if (base::Error err = (sets.*edit)(ctx, setId, memberId)) {
    writeStoreErr(w, 400, err);
    return;
  }
  writeJSONText(w, 200, R"({"ok":true})");
}

}  // namespace

void VersionSetRoutes::groupAlternateVersions(ResponseWriter& w, Request& r) {
  auto body = decodeBody(r, kMaxGroupBody);
  if (!body) {
    writeErr(w, 400, body.error());
    return;
  }
  std::vector<graph::VersionMemberRef> members;
  if (base::Error err = base::ReadMemberList(*body, "members", members)) {
    writeErr(w, 400, err);
    return;
  }
  if (members.size() < kMinGroupMembers || members.size() > kMaxGroupMembers) {
    writeErr(w, 400, "provide between 2 and 100 version members");
    return;
  }
  if (store_ == nullptr) {
    writeErr(w, 400, kErrNotAvailable);
    return;
  }
  auto set = graph::VersionSets(*store_).GroupAlternateVersions(r.ctx, members);
  if (!set) {
    writeStoreErr(w, 400, set.error());
    return;
  }
  writeJSON(w, 200, *set);
}

void VersionSetRoutes::removeAlternateVersion(ResponseWriter& w, Request& r) {
  answerMemberEdit(w, store_, r.ctx, trimmedPathValue(r, "setId"), trimmedPathValue(r, "memberId"),
                   &graph::VersionSets::RemoveVersionMember);
}

void VersionSetRoutes::makePrimaryVersion(ResponseWriter& w, Request& r) {
  const std::string setId = trimmedPathValue(r, "setId");
  // The body is decoded before the set identifier is tested.
  auto body = decodeBody(r, kMaxPrimaryBody);
  if (!body) {
    writeErr(w, 400, body.error());
    return;
  }
  std::string memberId;
  if (base::Error err = base::ReadMember(*body, "memberId", memberId)) {
    writeErr(w, 400, err);
    return;
  }
  answerMemberEdit(w, store_, r.ctx, setId, base::TrimSpace(memberId),
                   &graph::VersionSets::MakePrimaryVersion);
}

bool showHiddenTracksAndAlbums(graph::Store* store, const base::Context& ctx) {
  if (store == nullptr) return false;
  auto value = store->settings().GetSetting(ctx, "show_hidden_tracks_albums");
  return value && truthy(*value);
}

}  // namespace orvane::server::routes
