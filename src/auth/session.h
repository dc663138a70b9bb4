// The records of device pairing: a paired device and a session, as the
// pairing service stores them and as clients see them.
#pragma once

#include <string>

#include "base/json.h"
#include "base/time.h"

namespace orvane::auth {

// The scope every pairing session carries: the words "read" and "playback".
inline constexpr std::string_view kDefaultScope = "read playback";
// The user every pairing session acts for.
inline constexpr std::string_view kPairingUser = "owner";

// A paired device. JSON: id, name, kind (left out when empty), createdAt,
// lastSeen.
struct Device {
  std::string id;
  std::string name;
  std::string kind;
  base::Time createdAt{};
  base::Time lastSeen{};

  friend bool operator==(const Device&, const Device&) = default;
};

// Who a request acts as. A session of a paired device comes from the
// catalogue; one made from an account token is built per request and never
// stored (id "account-" and 12 hexadecimal characters of the token's
// digest). An empty session (no id) stands for the local console.
//
// JSON: id, userId, deviceId, deviceName, scope (left out when empty),
// createdAt, lastSeen, expiresAt (always; the zero time without expiry).
// The account fields are never written.
struct Session {
  std::string id;
  std::string userId;
  std::string deviceId;
  std::string deviceName;
  std::string scope;
  base::Time createdAt{};
  base::Time lastSeen{};
  base::Time expiresAt{};  // zero: no expiry

  std::string accountId;
  std::string accountSubject;
  std::string accountEmail;
  std::string accountSteamId;
  bool accountOwner = false;

  friend bool operator==(const Session&, const Session&) = default;
};

void WriteJSON(base::JsonWriter& w, const Device& v);
void WriteJSON(base::JsonWriter& w, const Session& v);

}  // namespace orvane::auth
