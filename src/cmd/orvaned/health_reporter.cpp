// newHealthReporter: the health reporter bound to the running server.
#include "cmd/orvaned/health_reporter.h"

#include "base/text.h"
#include "cmd/orvaned/health_checks.h"
#include "cmd/orvaned/health_credentials.h"
#include "cmd/orvaned/health_identity.h"
#include "cmd/orvaned/run.h"
#include "graph/store.h"
#include "healthreport/reporter.h"
#include "httpclient/httpclient.h"
#include "server/http/stats.h"
#include "server/server.h"

namespace orvane::orvaned {

namespace {

// The broker credentials' source with the plain client of its
// registrations.
struct HealthBroker {
  // Declared before source, which keeps a pointer to it: the client is built first and destroyed
  // last. That pointer also means a HealthBroker must stay where it was made.
  httpclient::Client client;
  HealthBrokerCredentialSource source;
  HealthBroker(graph::Store& store, const EnvLookup& env)
      : source(HealthBrokerCredentialSource::Options{
            .store = &store,
            .client = &client,
            .env = env,
            .normalizeOrigin = healthreport::NormalizeRelayOrigin}) {}
};

// Takes the result by value so that the id and secret can be moved out. An error is passed on
// unchanged.
base::Result<healthreport::Credentials> asReporterCredentials(base::Result<HealthBrokerCreds> got) {
  if (!got) return got.error();
  return healthreport::Credentials{std::move(got->id), std::move(got->secret)};
}

std::string healthStoreRoot(const Config& cfg) {
  std::string dir(base::TrimSpace(cfg.HealthDir));
  if (!dir.empty()) return dir;
  return besideCatalogue(cfg.DBPath, "health");
}

}  // namespace

base::Result<std::unique_ptr<healthreport::Reporter>> newHealthReporter(
    graph::Store& store, server::Server& srv, server::stats::Tracker* tracker,
    std::shared_ptr<const server::http::WebFiles> web,
    const selfupdate::SelfUpdateHealthState* selfUpdate, const Config& cfg, const EnvLookup& env) {
  // The same identity goes to the attestation check, the health checks and the reporter, so the
  // attestation is judged against exactly what the reports will state.
  const health::Identity identity = serverIdentity(BuildVersion(), BuildNumber(), SourceCommit());
  BuildAttestation attestation = decodeBuildAttestation(BuildAttestationText(), identity);

  HealthCheckSources sources;
  sources.store = &store;
  // These callbacks hold srv by reference and ask it each time they are called, so the checks see
  // its state at that moment and not at start-up.
  sources.runtime = [&srv] { return srv.RuntimeHealthSnapshot(base::Time::Now()); };
  sources.importQueues = [&srv](const base::Context& ctx) {
    return srv.import().RuntimeImportQueueStats(ctx);
  };
  // Without a tracker the callback is left unset rather than pointing at null.
  if (tracker != nullptr) {
    sources.streaming = [tracker](bool streaming, int64_t kbps) {
      return tracker->Health(streaming, kbps);
    };
  }
  // A server without a registry gives an empty list of modes.
  sources.modes = [&srv] {
    return srv.Registry != nullptr ? srv.Registry->IDs() : std::vector<std::string>{};
  };
  sources.ffmpeg = srv.Options().FFmpeg;
  sources.ffprobe = srv.Options().FFprobe;
  sources.fpcalc = srv.Options().FPcalc;
  sources.web = std::move(web);
  sources.selfUpdate = selfUpdate;
  sources.listenAddr = cfg.Addr;
  sources.identity = identity;
  sources.attestationValid = attestation.valid;
  sources.verifiedSuites =
      attestation.attestation ? static_cast<int64_t>(attestation.attestation->verifiedSuites.size())
                              : 0;

  // The credential source and its plain client live as long as the
  // reporter's provider and refresher that hold them.
  auto broker = std::make_shared<HealthBroker>(store, env);
  // A copy, so that the callbacks below do not depend on cfg after this function returns.
  const std::string origin = cfg.HealthBase;

  healthreport::Options opts;
  opts.Dir = healthStoreRoot(cfg);
  opts.Identity = identity;
  opts.Checks = orvaneHealthChecks(sources);
  opts.Attestation = attestation.attestation;
  opts.RelayOrigin = origin;
  // Both conditions are needed: with HealthUpload on and an origin of "  ", uploading stays off.
  opts.Upload = cfg.HealthUpload && !base::TrimSpace(origin).empty();
  // This callback and the refresher share one broker, so both work on the same source. They pass
  // the origin as configured; the source puts it through NormalizeRelayOrigin.
  opts.Credentials = [broker, origin](const base::Context& ctx) {
    return asReporterCredentials(broker->source.healthBrokerCreds(ctx, origin));
  };
  opts.RefreshCredentials = [broker, origin](const base::Context& ctx,
                                             const healthreport::Credentials& rejected) {
    return asReporterCredentials(
        broker->source.refreshHealthBrokerCreds(ctx, origin, rejected.installID, rejected.secret));
  };
  return healthreport::New(std::move(opts));
}

}  // namespace orvane::orvaned
