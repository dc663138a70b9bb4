// The living home's kept records, their rebuilds and the warm-up.
#include "server/home/living_home.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "server/home/living_cards.h"
#include "server/kernel/background.h"

namespace orvane::server::home {

namespace {

// These limits apply to background tasks; a foreground build runs under the visit's own context.
constexpr std::chrono::seconds kRefreshLimit{120};
constexpr std::chrono::seconds kWarmLimit{300};
// How long a record with four empty pools is served before it counts as
// absent.
constexpr std::chrono::seconds kEmptyRecordLife{60};

// Run before any lookup, so that an empty name and "default" share one record and one rebuild
// mark.
std::string defaulted(std::string_view profile) {
  return profile.empty() ? std::string("default") : std::string(profile);
}

}  // namespace

LivingHome::LivingHome(Services s)
    : build_(std::move(s.build)), background_(s.background), clock_(std::move(s.clock)) {}

// The tasks capture this and use the records and mutexes, so they must have ended before any
// member is destroyed.
LivingHome::~LivingHome() { tasks_.JoinAll(); }

// The result is compared as a string to tell whether a record is stale, so it must not vary with
// the time's zone: 00:59 on 2 March at UTC+1 still gives "2025-03-01".
std::string LivingHome::dayOf(base::Time t) {
  const base::Time::Civil c = t.UTC().ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

base::Result<LivingHome::Visit> LivingHome::cards(const base::Context& ctx,
                                                  std::string_view profile,
                                                  std::string_view session) {
  const std::string p = defaulted(profile);
  // Read once, so the day asked for and the time used for ranking agree even when midnight passes
  // during the call.
  const base::Time t = now();
  auto data = dataFor(ctx, p, dayOf(t));
  if (!data) return data.error();
  return Visit{*data, livingHomeCards(**data, p, session, t)};
}

LivingDataPtr LivingHome::presentLocked(const std::string& profile, base::Time t) const {
  auto it = records_.find(profile);
  if (it == records_.end() || !it->second.data) return nullptr;
  // Age matters for empty records alone: one is served at 59 s and counts as absent from 60 s,
  // while a record with content is returned however old it is. The stale entry stays in the map
  // until keep() replaces it.
  if (it->second.data->poolsEmpty() &&
      t.Sub(it->second.builtAt) >= std::chrono::duration_cast<base::Duration>(kEmptyRecordLife)) {
    return nullptr;
  }
  return it->second.data;
}

void LivingHome::keep(const std::string& profile, LivingDataPtr data) {
  // Taken when the build has finished, so a slow build does not use up an empty record's minute.
  const base::Time t = now();
  std::lock_guard<std::mutex> lock(mu_);
  records_[profile] = Kept{std::move(data), t};
}

void LivingHome::clearMark(const std::string& profile) {
  std::lock_guard<std::mutex> lock(mu_);
  building_.erase(profile);
}

base::Result<LivingDataPtr> LivingHome::dataFor(const base::Context& ctx,
                                                const std::string& profile,
                                                const std::string& day) {
  LivingDataPtr present;
  bool rebuild = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    present = presentLocked(profile, now());
    if (present && present->day != day && !building_.contains(profile)) {
      // Marked under the same lock as the check, so of several visits arriving after midnight one
      // starts the rebuild.
      building_.insert(profile);
      rebuild = true;
    }
  }
  // Must run after mu_ is released, because clearMark() locks it again. A mark left behind by a
  // task that never started would block later rebuilds of this profile.
  if (rebuild && !spawnRefresh(profile, day)) clearMark(profile);
  if (present) return present;

  std::lock_guard<std::mutex> building(buildMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Another visit may have built this profile's record while this one waited for buildMu_.
    // Without the second look, each waiter would build it again.
    if (LivingDataPtr again = presentLocked(profile, now())) return again;
  }
  // mu_ is not held here, so profiles that have a record are still served during a long build.
  auto built = build_(ctx, profile, day);
  if (!built) return built.error();
  keep(profile, *built);
  return *built;
}

bool LivingHome::spawn(std::chrono::seconds limit, std::function<void(const base::Context&)> task) {
  if (background_ == nullptr) return false;
  bool started = false;
  background_->withContext([&](const base::Context& bg) {
    if (bg.Done()) return;
    // Counted under the context's lock, so a shutdown that cancels after
    // this waits for the task.
    background_->loops().Add(1);
    {
      std::lock_guard<std::mutex> lock(countMu_);
      ++running_;
    }
    // Runs once per counted task, at its end or when its thread cannot start. running_ drops
    // first, so it is already down when a wait on the loops returns.
    auto undo = [this] {
      {
        std::lock_guard<std::mutex> lock(countMu_);
        --running_;
      }
      background_->loops().Done();
    };
    try {
      // bg is copied because the thread outlives this callback.
      tasks_.Spawn([bg, limit, task = std::move(task), undo] {
        {
          base::CancelableContext limited = base::WithTimeout(bg, limit);
          task(limited.ctx);
          limited.cancel();
        }
        undo();
      });
      started = true;
    } catch (const std::system_error& e) {
      base::Logf("living home: cannot start a background task: {}", e.what());
      undo();
    }
  });
  return started;
}

// The caller must have put the profile in building_ first, and must remove it when this returns
// false; a started task removes it itself.
bool LivingHome::spawnRefresh(const std::string& profile, const std::string& day) {
  return spawn(kRefreshLimit, [this, profile, day](const base::Context& ctx) {
    auto built = build_(ctx, profile, day);
    if (built) {
      keep(profile, *built);
    } else if (background_ == nullptr || !background_->ctx().Done()) {
      base::Logf("living home refresh: {}", built.error());
    }
    // Cleared after keep(): in the opposite order a visit in between would see the old record
    // unmarked and start a second rebuild. It is cleared on failure too, so a later visit can try
    // again.
    clearMark(profile);
  });
}

void LivingHome::refreshAsync(std::string_view profile) {
  const std::string p = defaulted(profile);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A request during a running rebuild is dropped, not queued.
    if (building_.contains(p)) return;
    building_.insert(p);
  }
  if (!spawnRefresh(p, dayOf(now()))) clearMark(p);
}

void LivingHome::warm() {
  // The one run is used up even if spawn() starts nothing.
  warmOnce_.Do([this] {
    (void)spawn(kWarmLimit, [this](const base::Context& ctx) {
      // Going through dataFor() takes buildMu_, so a first visit during the warm-up waits for this
      // record and shares it.
      auto data = dataFor(ctx, "default", dayOf(now()));
      if (!data && !background_->ctx().Done()) {
        base::Logf("living home warm: {}", data.error());
      }
    });
  });
}

std::size_t LivingHome::runningForTest() const {
  std::lock_guard<std::mutex> lock(countMu_);
  return running_;
}

}  // namespace orvane::server::home
