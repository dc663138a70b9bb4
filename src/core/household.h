// Household records: users, listening profiles, outside identity bindings,
// library grants, invitations, playback positions and SMB share credentials.
// Plain values; the household subsystem stores them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace orvane::core {

inline constexpr std::string_view kUserRoleOwner = "owner";
inline constexpr std::string_view kUserRoleMember = "member";
// The listening profile that always exists.
inline constexpr std::string_view kDefaultProfileID = "default";

struct User {
  std::string id{};
  std::string accountId{};  // at the outside account service; unique when set
  std::string displayName{};
  std::string role{};  // "owner" or "member"
  bool disabled = false;
  base::Time createdAt{};
  base::Time updatedAt{};

  friend bool operator==(const User&, const User&) = default;
};

// A listening profile. The PIN itself is never part of the record.
struct Profile {
  std::string id{};
  std::string userId{};
  std::string name{};
  bool hasPin = false;
  base::Time createdAt{};

  friend bool operator==(const Profile&, const Profile&) = default;
};

// A user's identity at an outside identity provider.
struct IdentityBinding {
  std::string id{};
  std::string userId{};
  std::string provider{};  // "email", "apple", "google", "steam" or "plex"
  std::string externalId{};
  bool verified = false;
  base::Time createdAt{};

  friend bool operator==(const IdentityBinding&, const IdentityBinding&) = default;
};

// What a user may do with one library.
struct LibraryGrant {
  std::string userId{};
  std::string libraryId{};
  bool canView = false;
  bool canPlay = false;
  bool canDownload = false;
  bool allowTranscode = false;
  std::string maxQuality{};
  std::string ratingCeiling{};
  base::Time createdAt{};
  base::Time updatedAt{};

  friend bool operator==(const LibraryGrant&, const LibraryGrant&) = default;
};

// A library permission set as carried inside an invitation.
struct InvitationGrant {
  std::string libraryId{};
  bool canView = false;
  bool canPlay = false;
  bool canDownload = false;
  bool allowTranscode = false;
  std::string maxQuality{};
  std::string ratingCeiling{};

  friend bool operator==(const InvitationGrant&, const InvitationGrant&) = default;
};

struct Invitation {
  std::string id{};
  std::string inviterId{};
  std::string hintEmail{};
  std::string hintSteamId{};
  std::string hintPlex{};
  std::vector<InvitationGrant> grants{};
  std::string status{};  // "pending", "claimed", "revoked" or "expired"
  std::string claimedBy{};
  base::Time createdAt{};
  std::optional<base::Time> expiresAt{};

  friend bool operator==(const Invitation&, const Invitation&) = default;
};

// A profile's position in one entity.
struct PlaybackProgress {
  std::string id{};
  std::string entityId{};
  std::string profileId{};
  double positionSec = 0;
  double durationSec = 0;
  bool completed = false;
  base::Time updatedAt{};

  friend bool operator==(const PlaybackProgress&, const PlaybackProgress&) = default;
};

// Credentials for one SMB share. Its JSON form carries the password, so it is
// only for reading the owner's request and for the secret store; anything
// shown to clients uses SMBShareView.
struct SMBShare {
  std::string host{};
  std::string share{};
  std::string user{};
  std::string password{};
  std::string domain{};

  friend bool operator==(const SMBShare&, const SMBShare&) = default;
};

// An SMB share as listed to clients: the credentials without the password.
struct SMBShareView {
  std::string host{};
  std::string share{};
  std::string user{};
  std::string domain{};

  friend bool operator==(const SMBShareView&, const SMBShareView&) = default;
};

SMBShareView ViewWithoutPassword(const SMBShare& share);

void WriteJSON(base::JsonWriter& w, const User& v);
void WriteJSON(base::JsonWriter& w, const Profile& v);
void WriteJSON(base::JsonWriter& w, const IdentityBinding& v);
void WriteJSON(base::JsonWriter& w, const LibraryGrant& v);
void WriteJSON(base::JsonWriter& w, const InvitationGrant& v);
void WriteJSON(base::JsonWriter& w, const Invitation& v);
void WriteJSON(base::JsonWriter& w, const PlaybackProgress& v);
void WriteJSON(base::JsonWriter& w, const SMBShare& v);
void WriteJSON(base::JsonWriter& w, const SMBShareView& v);

base::Error ReadJSON(const base::JsonValue& v, InvitationGrant& out);
base::Error ReadJSON(const base::JsonValue& v, SMBShare& out);

}  // namespace orvane::core
