// JSON forms of the household records.
#include "core/household.h"

#include "core/internal/json_read.h"

namespace orvane::core {

using internal::MemberReader;

// Copies by name into a type that has no password field. A field added to SMBShare therefore stays
// out of client listings until it is added to the view, here and in the view's WriteJSON.
SMBShareView ViewWithoutPassword(const SMBShare& share) {
  return SMBShareView{
      .host = share.host, .share = share.share, .user = share.user, .domain = share.domain};
}

// The order of the calls is the order of the members in the text. Only accountId may be missing;
// disabled is written even when false.
void WriteJSON(base::JsonWriter& w, const User& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.MemberOmitEmpty("accountId", v.accountId);
  w.Member("displayName", v.displayName);
  w.Member("role", v.role);
  w.Member("disabled", v.disabled);
  w.Member("createdAt", v.createdAt);
  w.Member("updatedAt", v.updatedAt);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const Profile& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("userId", v.userId);
  w.Member("name", v.name);
  w.Member("hasPin", v.hasPin);
  w.Member("createdAt", v.createdAt);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const IdentityBinding& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("userId", v.userId);
  w.Member("provider", v.provider);
  w.Member("externalId", v.externalId);
  w.Member("verified", v.verified);
  w.Member("createdAt", v.createdAt);
  w.EndObject();
}

// The four permissions go through Member, so a denied one appears as "canView":false and can be
// told from a missing one. The two limits vanish when empty, so a reader must take their absence
// as an empty string.
void WriteJSON(base::JsonWriter& w, const LibraryGrant& v) {
  w.BeginObject();
  w.Member("userId", v.userId);
  w.Member("libraryId", v.libraryId);
  w.Member("canView", v.canView);
  w.Member("canPlay", v.canPlay);
  w.Member("canDownload", v.canDownload);
  w.Member("allowTranscode", v.allowTranscode);
  w.MemberOmitEmpty("maxQuality", v.maxQuality);
  w.MemberOmitEmpty("ratingCeiling", v.ratingCeiling);
  w.Member("createdAt", v.createdAt);
  w.Member("updatedAt", v.updatedAt);
  w.EndObject();
}

// Member names here must stay the same as those in ReadJSON below, or a grant loses that field on
// its way through JSON.
void WriteJSON(base::JsonWriter& w, const InvitationGrant& v) {
  w.BeginObject();
  w.Member("libraryId", v.libraryId);
  w.Member("canView", v.canView);
  w.Member("canPlay", v.canPlay);
  w.Member("canDownload", v.canDownload);
  w.Member("allowTranscode", v.allowTranscode);
  w.MemberOmitEmpty("maxQuality", v.maxQuality);
  w.MemberOmitEmpty("ratingCeiling", v.ratingCeiling);
  w.EndObject();
}

// Anything but a JSON object is refused before out is touched. After that the fields are handed to
// the reader by reference and filled in place, so out should not be used when an error is
// returned.
base::Error ReadJSON(const base::JsonValue& v, InvitationGrant& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("invitation grant");
  return MemberReader(*obj)
      .Read("libraryId", out.libraryId)
      .Read("canView", out.canView)
      .Read("canPlay", out.canPlay)
      .Read("canDownload", out.canDownload)
      .Read("allowTranscode", out.allowTranscode)
      .Read("maxQuality", out.maxQuality)
      .Read("ratingCeiling", out.ratingCeiling)
      .err();
}

// The hints, claimedBy and expiresAt appear only when set, so a pending invitation normally has no
// claimedBy.
void WriteJSON(base::JsonWriter& w, const Invitation& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("inviterId", v.inviterId);
  w.MemberOmitEmpty("hintEmail", v.hintEmail);
  w.MemberOmitEmpty("hintSteamId", v.hintSteamId);
  w.MemberOmitEmpty("hintPlex", v.hintPlex);
  // Each element is written by the InvitationGrant overload above. The member is kept for an empty
  // list too, where its value is null and not [], so readers have to accept null.
  w.Member("grants", v.grants);
  w.Member("status", v.status);
  w.MemberOmitEmpty("claimedBy", v.claimedBy);
  w.Member("createdAt", v.createdAt);
  w.MemberOmitEmpty("expiresAt", v.expiresAt);
  w.EndObject();
}

// A position of 0 is written but a duration of 0 is left out: a fresh record gives "positionSec":0
// and no durationSec. Clients should check for the duration before working out a fraction from it.
void WriteJSON(base::JsonWriter& w, const PlaybackProgress& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("entityId", v.entityId);
  w.MemberOmitEmpty("profileId", v.profileId);
  w.Member("positionSec", v.positionSec);
  w.MemberOmitEmpty("durationSec", v.durationSec);
  w.Member("completed", v.completed);
  w.Member("updatedAt", v.updatedAt);
  w.EndObject();
}

// The argument's type alone selects this overload or the one for SMBShareView, so whatever goes to
// clients must be converted with ViewWithoutPassword first.
void WriteJSON(base::JsonWriter& w, const SMBShare& v) {
  w.BeginObject();
  w.Member("host", v.host);
  w.Member("share", v.share);
  w.Member("user", v.user);
  w.Member("password", v.password);
  w.Member("domain", v.domain);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const SMBShareView& v) {
  w.BeginObject();
  w.Member("host", v.host);
  w.Member("share", v.share);
  w.Member("user", v.user);
  w.Member("domain", v.domain);
  w.EndObject();
}

// The names match those written for SMBShare, password included, so stored credentials can be read
// back whole. SMBShareView has no reader: it is an output form only.
base::Error ReadJSON(const base::JsonValue& v, SMBShare& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("smb share");
  return MemberReader(*obj)
      .Read("host", out.host)
      .Read("share", out.share)
      .Read("user", out.user)
      .Read("password", out.password)
      .Read("domain", out.domain)
      .err();
}

}  // namespace orvane::core
