// The plug-in manager: owns the plug-in folder and the plug-ins discovered
// in it, keeps each one's enable state in the catalogue's settings, and
// hands the server what enabled plug-ins contribute: the plug-in list,
// the declarative media modes, the metadata providers, the client plug-ins
// of the web client and the files served under "/plugins/<id>/".
//
// Safety beyond the manifest rules:
//   - a plug-in whose folder, "plugin.json" or an entry file is group- or
//     world-writable, or owned by another user, is in error ("unsafe
//     permissions");
//   - enabling stores the SHA-256 of "plugin.json" and of every entry file
//     under "plugins.enabled.digests.v1"; a discovery that finds other
//     bytes puts the enabled plug-in in error ("files changed since
//     enabled") until it is enabled again, which the error does not
//     prevent.
//
// Thread safety: every call is safe from any thread. mu_ guards the
// plug-in map, the enable and digest state and the processor failure
// counts; Rescan reads the folder without it and swaps the new set in
// under it; no lock is held while a file is served.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/kernel/services.h"
#include "server/plugins/declarative_mode.h"
#include "server/plugins/manifest.h"
#include "server/plugins/processors.h"

namespace orvane::server::plugins {

// The settings the manager keeps: a missing key reads as "".
class ActivationStore {
 public:
  virtual ~ActivationStore() = default;
  virtual base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Error SetSetting(const base::Context& ctx, std::string_view key,
                                 std::string_view value) = 0;
};

inline constexpr std::string_view kEnabledSettingKey = "plugins.enabled.v1";
inline constexpr std::string_view kDigestsSettingKey = "plugins.enabled.digests.v1";

struct ManagerOptions {
  DeclarativeModeOptions modes{};  // for every mode ActiveModes makes
  ProcessorOptions processors{};   // for every run of RunProcessors
  // The runners of the plug-ins' modules (borrowed, outliving the
  // manager); null: providers and processors with a module do nothing
  // ("webassembly plug-ins are not available in this build"). Also the
  // processors' runners when those name none.
  WASMRunners* wasm = nullptr;
};

// A processor plug-in that failed this many runs in a row is not run again
// until the next discovery, or until it is enabled or disabled.
inline constexpr int kProcessorCircuitFailures = 3;

class Manager final : public PluginHost {
 public:
  // dir is the plug-in folder (trimmed; "plugins" when blank); store is
  // borrowed and may be null (enable states then live in memory only).
  // Nothing is read until Rescan.
  Manager(std::string dir, ActivationStore* store, ManagerOptions options = {});

  // Creates the folder (0700) when missing, loads the stored state, and
  // discovers every plug-in folder again; an error only when the folder or
  // the stored state fails, and the previous set then stays.
  base::Error Rescan(const base::Context& ctx) override;
  base::Error SetEnabled(const base::Context& ctx, std::string_view id, bool enabled) override;
  std::vector<PluginView> Views() override;
  std::vector<std::shared_ptr<core::ServerMode>> ActiveModes() override;
  std::vector<std::shared_ptr<const enrich::Provider>> ActiveProviders(
      std::shared_ptr<httpclient::Client> client) override;
  std::optional<std::vector<ClientPlugin>> ActiveClientPlugins() override;
  void ServeAsset(http::ResponseWriter& w, http::Request& r, std::string_view id,
                  std::string_view asset) override;
  // Runs every enabled, error-free "processor" plug-in whose circuit is
  // closed over req, one after another, with copies of their records taken
  // under the read lock (no lock is held during a run); stops early only
  // when ctx has ended. A failed run is logged ("plugins: processor <id>
  // error: <error>") and counted, a successful one clears the count and
  // joins the answer, in run order. Several callers may run at once; their
  // results count into one counter per plug-in in the order they finish.
  std::vector<ProcessorRun> RunProcessors(const base::Context& ctx,
                                          const core::ScanAnalysisRequest& req) override;

  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
  ActivationStore* const store_;
  const ManagerOptions options_;

  std::shared_mutex mu_;
  std::map<std::string, Plugin> plugins_;  // by manifest id (folder name when blank)
  std::map<std::string, bool> state_;      // the stored enable flags
  // The stored digests of each enabled plug-in: entry path to hex SHA-256.
  std::map<std::string, std::map<std::string, std::string>> digests_;
  // Plug-ins whose only fault is that their files changed since enabled.
  std::set<std::string> changed_;
  // Consecutive failed processor runs by plug-in id; a missing entry is 0.
  // Emptied by every discovery, one entry dropped by SetEnabled.
  std::map<std::string, int> processorFailures_;

  // One more failure of the plug-in's runs (write lock); the failure that
  // opens its circuit logs the line that says so, the later ones nothing.
  void recordProcessorFailure(const std::string& id, const base::Error& err);
  // The plug-in's run succeeded: its count goes (write lock).
  void recordProcessorSuccess(const std::string& id);
  // True when the plug-in failed kProcessorCircuitFailures runs or more in
  // a row; mu_ held by the caller.
  bool processorCircuitOpenLocked(const std::string& id) const;
};

}  // namespace orvane::server::plugins
