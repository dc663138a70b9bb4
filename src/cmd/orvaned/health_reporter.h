// The server's health reporter: its identity, attestation, thirteen checks
// and broker credentials, bound to the running server.
#pragma once

#include <memory>

#include "base/error.h"
#include "cmd/orvaned/config.h"

namespace orvane::graph {
class Store;
}
namespace orvane::server {
class Server;
}
namespace orvane::server::stats {
class Tracker;
}
namespace orvane::server::http {
class WebFiles;
}
namespace orvane::selfupdate {
class SelfUpdateHealthState;
}
namespace orvane::healthreport {
class Reporter;
}

namespace orvane::orvaned {

// The reporter over the store root (cfg.HealthDir trimmed, else the folder
// "health" beside the catalogue), uploading to cfg.HealthBase when
// cfg.HealthUpload is on and the origin is not blank, with broker
// credentials from env (QUORVEX_HEALTH_ID, QUORVEX_HEALTH_SECRET), the
// catalogue setting or a registration. tracker, web and selfUpdate may be
// null. The store, server, tracker and self-update state must outlive the
// reporter. Fails with the reporter's construction error.
base::Result<std::unique_ptr<healthreport::Reporter>> newHealthReporter(
    graph::Store& store, server::Server& srv, server::stats::Tracker* tracker,
    std::shared_ptr<const server::http::WebFiles> web,
    const selfupdate::SelfUpdateHealthState* selfUpdate, const Config& cfg, const EnvLookup& env);

}  // namespace orvane::orvaned
