// The living home's kept records: one LivingData per listening profile, in
// memory. A visit is served the profile's record at once, even one of an
// earlier UTC day, while a fresh one is built in the background; a profile
// without a record is built in the foreground, one such build at a time
// for the whole server, so that visits that come meanwhile wait for it
// instead of building again. After every library scan the default
// profile's record is rebuilt in the background, and the server warms it
// once when its routes are made.
//
// A record whose four pools are empty counts as absent once it is a
// minute old (an empty library would otherwise build on every visit, and a
// library that fills would never be seen).
//
// Background work (rebuilds, the warm-up) takes the server's background
// context and is counted in its loops (BackgroundContext), so the server's
// shutdown cancels and waits for it; nothing starts once that context is
// done, and no mark is left behind then. A rebuild has 120 s, the warm-up
// 300 s.
//
// Thread safety: every call is safe from any thread. mu_ guards the
// records and the rebuild marks and is held only for map reads and
// writes; buildMu_ is held for a whole foreground build (order: buildMu_,
// then mu_). Records are never changed once kept, so callers use them
// without a lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/owned_threads.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/vocabulary.h"
#include "server/home/living_data.h"

namespace orvane::server {
class BackgroundContext;
}

namespace orvane::server::home {

// Builds a profile's record for a UTC day ("2025-03-01").
using LivingBuildFunc = std::function<base::Result<LivingDataPtr>(
    const base::Context& ctx, const std::string& profile, const std::string& day)>;

class LivingHome {
 public:
  struct Services {
    LivingBuildFunc build;
    // The server's background context and loops; borrowed, outlives this.
    BackgroundContext* background = nullptr;
    // The current time; empty: base::Time::Now.
    std::function<base::Time()> clock{};
  };
  explicit LivingHome(Services s);
  // Joins the background tasks still running (the owner's shutdown has
  // normally waited for them already).
  ~LivingHome();
  LivingHome(const LivingHome&) = delete;
  LivingHome& operator=(const LivingHome&) = delete;

  // The UTC date of t: "2025-03-01".
  static std::string dayOf(base::Time t);

  // The profile's ranked cards for this visit (living_cards.h), with the
  // record they were ranked from: the profile's record, then the cards
  // ranked with session at now. The record's error is the only failure. An
  // empty profile is "default".
  struct Visit {
    LivingDataPtr record;
    std::vector<core::HomeCard> cards;
  };
  base::Result<Visit> cards(const base::Context& ctx, std::string_view profile,
                            std::string_view session);

  // The profile's record (profile already defaulted) for day: the kept one
  // at once (a rebuild started when it is of another day and none runs),
  // else built in the foreground with ctx and kept; a failed build keeps
  // nothing and is returned.
  base::Result<LivingDataPtr> dataFor(const base::Context& ctx, const std::string& profile,
                                      const std::string& day);

  // Starts a background rebuild of the profile's record for day and
  // answers true, or answers false and does nothing once the server stops.
  bool spawnRefresh(const std::string& profile, const std::string& day);

  // Rebuilds the profile's record ("default" when empty) for today in the
  // background unless a rebuild of it runs.
  void refreshAsync(std::string_view profile);

  // The first call starts the warm-up of the default profile's record;
  // later calls do nothing.
  void warm();

  // The background tasks running now (for tests).
  std::size_t runningForTest() const;

 private:
  // The kept record of profile, unless absent (none, or empty pools and
  // older than a minute). Under mu_.
  LivingDataPtr presentLocked(const std::string& profile, base::Time now) const;
  base::Time now() const { return clock_ ? clock_() : base::Time::Now(); }
  void clearMark(const std::string& profile);
  void keep(const std::string& profile, LivingDataPtr data);
  // Runs task on a kept thread counted in the background loops, with a
  // context of the background context limited to limit; false (nothing
  // started) once that context is done.
  bool spawn(std::chrono::seconds limit, std::function<void(const base::Context&)> task);

  const LivingBuildFunc build_;
  BackgroundContext* const background_;
  const std::function<base::Time()> clock_;

  mutable std::mutex mu_;
  struct Kept {
    LivingDataPtr data;
    base::Time builtAt;
  };
  std::map<std::string, Kept> records_;  // guarded by mu_
  std::set<std::string> building_;       // guarded by mu_; rebuilds running
  std::mutex buildMu_;                   // held for a whole foreground build
  base::Once warmOnce_;
  mutable std::mutex countMu_;
  std::size_t running_ = 0;   // guarded by countMu_
  base::OwnedThreads tasks_;  // last member: joined before the rest goes
};

}  // namespace orvane::server::home
