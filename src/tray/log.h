// The tray's log: "orvane-tray.log" in the data directory, every line also on
// the standard error, rotated at 10 MiB to one ".1" file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "tray/error.h"

namespace orvane::tray {

inline constexpr char kLogFileName[] = "orvane-tray.log";
inline constexpr uint64_t kLogRotateBytes = 10ull << 20;

// "2026/12/14 09:30:47 message" (local time as given), without a line feed.
std::string FormatLogLine(const std::tm& local, std::string_view message);

// The local time now.
std::tm LocalTimeNow();

// Thread-safe: print may be called from any thread.
class TrayLog {
 public:
  // errStream receives every line too (the process's standard error by
  // default; null for none). localTime gives the time of each line.
  explicit TrayLog(std::FILE* errStream = stderr,
                   std::function<std::tm()> localTime = LocalTimeNow);
  ~TrayLog();
  TrayLog(const TrayLog&) = delete;
  TrayLog& operator=(const TrayLog&) = delete;

  // Creates dataDir (mode 0755) and opens its "orvane-tray.log" for
  // appending (mode 0644). On failure the log keeps writing to the standard
  // error only and the error is returned.
  Error open(const std::string& dataDir, uint64_t rotateBytes = kLogRotateBytes);

  // Writes one line ("date time message\n") to the standard error and the
  // file. Before a line would take the file past the rotation size, the file
  // is renamed to "<name>.1" (replacing an older one) and a new one begun.
  void print(std::string_view message);

  // A function that prints to this log (it must outlive the function).
  std::function<void(const std::string&)> printer();

  void close();

 private:
  std::mutex mu_;
  std::FILE* err_;
  std::function<std::tm()> localTime_;
  std::FILE* file_ = nullptr;  // guarded by mu_
  std::string path_;           // guarded by mu_
  uint64_t size_ = 0;          // guarded by mu_
  uint64_t rotateBytes_ = kLogRotateBytes;
};

}  // namespace orvane::tray
