// The playback service's lifecycle: what it prepares, what its stops end
// and wait for, and that it runs without its optional pieces.
#include "server/play/playback_service.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/time.h"
#include "playback/testing/fake_clock.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using play::MediaJobRun;
using play::PlaybackService;
using play::PlaybackServiceDeps;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills only the folders, the ffmpeg path and the clock; every other dependency keeps its default,
// so a test runs with the bare minimum. Empty strings for the cache folder and ffmpeg mean that
// neither is configured. The fake clock starts at a fixed instant.
PlaybackServiceDeps serviceDepsIn(const std::string& tempDir, std::string mediaCacheDir = "",
                                  std::string ffmpeg = "") {
  PlaybackServiceDeps d;
  d.ffmpeg = std::move(ffmpeg);
  d.mediaCacheDir = std::move(mediaCacheDir);
  d.tempDir = tempDir;
  d.clock =
      std::make_unique<playback::testing::FakeClock>(*base::ParseRFC3339("2026-03-04T05:06:07Z"));
  return d;
}

playback::playbackPlan servicePlan(std::string id) {
  playback::playbackPlan p;
  p.playSessionId = std::move(id);
  p.entityId = "ent1";
  p.fileId = "file1";
  p.mediaType = "video";
  p.playMethod = "direct_play";
  p.protocol = "http";
  return p;
}

// Returns an empty string while the file does not exist yet, because a stream that failed to open
// yields no characters. That lets a wait loop poll it before the first write.
std::string probeLogText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

TEST(PlaybackServiceTest, MediaCacheFolderIsRemovedOnlyWhenTemporary) {
  struct Case {
    const char* name;
    bool configured;
  };
  for (const Case& c : {Case{"temporary", false}, Case{"configured", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    // An empty value makes the service choose a temporary folder of its own; a set one must come
    // back unchanged from MediaCacheDir.
    const std::string configured = c.configured ? tmp.path().string() + "/cache" : "";
    PlaybackService service(serviceDepsIn(tmp.path().string(), configured));
    ASSERT_FALSE(service.MediaCacheError());
    const std::string dir = service.MediaCacheDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(service.MediaCachePersistent(), c.configured);
    if (c.configured) EXPECT_EQ(dir, configured);
    // The media jobs write into the same folder.
    EXPECT_EQ(service.mediaJobs().cacheDir(), dir);

    service.Stop();
    EXPECT_TRUE(fs::is_directory(dir)) << "Stop leaves the folder to the late removal";
    service.removeTemporaryMediaCache();
    // The removal call is made in both cases, so the configured folder survives by the service's
    // own decision and not because nobody asked.
    EXPECT_EQ(fs::exists(dir), c.configured);
  }
}

TEST(PlaybackServiceTest, StopsEndSessionsAndMediaJobsAndRepeatSafely) {
  testing::TempDir tmp;
  // No catalogue, storage, ffmpeg or ffprobe.
  PlaybackService service(serviceDepsIn(tmp.path().string()));
  service.Start();
  // The call returns an error value, which tests false on success.
  ASSERT_FALSE(
      service.sessions().registerPlaybackSession(servicePlan("s1"), core::File{.id = "file1"}, ""));
  ASSERT_EQ(service.sessions().size(), 1u);

  service.stopPlayback();
  EXPECT_TRUE(service.sessions().playbackIsClosed());
  EXPECT_EQ(service.sessions().size(), 0u);
  // Set only inside the job's callback, so it shows that a refused job never began its work,
  // beyond the error it returned.
  bool ran = false;
  base::Error refused = service.mediaJobs().runMediaJob(base::Context::Background(), "key",
                                                        tmp.path().string() + "/out", MediaJobRun{},
                                                        [&](const base::Context&) {
                                                          ran = true;
                                                          return base::Error();
                                                        });
  EXPECT_TRUE(base::Is(refused, base::kErrCanceled)) << refused.message();
  EXPECT_FALSE(ran);

  // The stops are repeated and mixed after stopPlayback has already run, so each must cope with
  // finding everything ended.
  service.Stop();
  service.Stop();
  service.stopPlayback();
  EXPECT_TRUE(base::Is(
      service.sessions().registerPlaybackSession(servicePlan("s2"), core::File{.id = "file1"}, ""),
      playback::kErrPlaybackShuttingDown));
}

TEST(PlaybackServiceTest, StopCancelsTheCapabilityProbeAndJoinsIt) {
  testing::TempDir tmp;
  // A stand-in ffmpeg that notes each run and then hangs: only a cancelled
  // probe ends after its first run.
  const std::string log = tmp.path().string() + "/runs.log";
  const std::string ffmpeg = tmp.path().string() + "/ffmpeg";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable. Each run appends its arguments as one line; exec then replaces the shell
  // with sleep, so ending that process leaves no sleeping child behind.
  std::ofstream(ffmpeg) << "#!/bin/sh\necho \"$*\" >> '" << log << "'\nexec sleep 30\n";
  fs::permissions(ffmpeg, fs::perms::owner_all);

  PlaybackService service(serviceDepsIn(tmp.path().string(), "", ffmpeg));
  service.Start();
  // Waiting for the first log line makes sure that Stop meets a probe already under way, not one
  // that has yet to start.
  ASSERT_TRUE(testing::WaitUntil([&] { return !probeLogText(log).empty(); }))
      << "the capability probe never ran ffmpeg";
  service.Stop();
  const std::string runs = probeLogText(log);
  // One newline is one run. The log is read after Stop has returned, so a probe that moved on to
  // its next ffmpeg call would show here as a second line.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;
}

}  // namespace
}  // namespace orvane::server
