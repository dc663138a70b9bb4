// The broker credentials with which health reports are uploaded to the
// health relay: an installation identifier (12 lower-case hexadecimal
// characters) and a secret (48), taken from QUORVEX_HEALTH_ID and
// QUORVEX_HEALTH_SECRET, else from the catalogue setting
// health_broker_credentials, else from a new registration with the relay's
// broker, which is then stored in that setting.
//
// The setting holds one JSON record {"origin", "id", "secret"}. It is one of
// the catalogue's secret settings, so the whole record, the secret with it,
// is sealed at rest with the catalogue's key; a record written before that
// in clear is sealed by the store's start-up pass over plain secrets. The
// secret is never logged, and no error message carries it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/orvaned/config.h"

namespace orvane::graph {
class Store;
}
namespace orvane::httpclient {
class Client;
}

namespace orvane::orvaned {

inline constexpr std::string_view kHealthBrokerCredentialSetting = "health_broker_credentials";
// The largest registration answer read.
inline constexpr std::size_t kMaxHealthBrokerAnswerBytes = 16384;

// One identifier and secret of the broker.
struct HealthBrokerCreds {
  std::string id;
  std::string secret;
};

// True for exactly 12 (an identifier) or 48 (a secret) lower-case
// hexadecimal characters.
bool validHealthBrokerID(std::string_view id);
bool validHealthBrokerSecret(std::string_view secret);

// Turns the configured relay origin into its canonical form (the health
// reporter's rule); an error when it is not a usable origin.
using RelayOriginNormalizer = std::function<base::Result<std::string>(std::string_view text)>;

// Where the credentials come from. Made once by the entry point; every
// lookup and registration is serialised by its own lock, so that two
// callers (the reporter's scheduler and a route's run) never register at
// once. Safe from any thread. The borrowed store and client must outlive
// it.
class HealthBrokerCredentialSource {
 public:
  struct Options {
    graph::Store* store = nullptr;          // may be null: storage unavailable
    httpclient::Client* client = nullptr;   // plain client for the registration
    EnvLookup env;                          // QUORVEX_HEALTH_ID, QUORVEX_HEALTH_SECRET
    RelayOriginNormalizer normalizeOrigin;  // required
  };
  explicit HealthBrokerCredentialSource(Options options) : opts_(std::move(options)) {}
  HealthBrokerCredentialSource(const HealthBrokerCredentialSource&) = delete;
  HealthBrokerCredentialSource& operator=(const HealthBrokerCredentialSource&) = delete;

  // The credentials for the relay at origin: the environment's, else the
  // stored record issued for that origin, else a new registration (stored).
  // Fails with "health broker origin is invalid", "health broker
  // environment credentials are invalid" (one variable set or either
  // malformed; nothing else is tried), "health broker storage
  // unavailable", "health broker credentials could not be read", or a
  // registration's error: "health broker registration unavailable" (not
  // sent), "... rejected" (status other than 200), "health broker
  // registration response is invalid", "health broker credentials could
  // not be stored".
  base::Result<HealthBrokerCreds> healthBrokerCreds(const base::Context& ctx,
                                                    std::string_view origin);
  // New credentials after the relay refused rejected: the environment's
  // unchanged; else the stored record when it already differs from
  // rejected (another caller replaced it); else a new registration. The
  // errors of healthBrokerCreds.
  base::Result<HealthBrokerCreds> refreshHealthBrokerCreds(const base::Context& ctx,
                                                           std::string_view origin,
                                                           std::string_view rejectedId,
                                                           std::string_view rejectedSecret);

 private:
  struct Prepared {
    std::string origin;  // normalised
    std::optional<HealthBrokerCreds> fromEnv;
  };
  base::Result<Prepared> prepare(std::string_view origin) const;
  // The environment's pair, else under mu_ the stored record (unless it is
  // the rejected pair), else a registration.
  base::Result<HealthBrokerCreds> lookup(const base::Context& ctx, std::string_view origin,
                                         const HealthBrokerCreds* rejected);
  base::Result<std::optional<HealthBrokerCreds>> storedLocked(const base::Context& ctx,
                                                              std::string_view origin);
  base::Result<HealthBrokerCreds> registerLocked(const base::Context& ctx, std::string_view origin);

  Options opts_;
  std::mutex mu_;  // held for one lookup and its registration
};

}  // namespace orvane::orvaned
