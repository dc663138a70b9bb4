/*
 * Writes each log line to an optional error stream and, once open has succeeded, to a file that
 * print rotates by size. print formats the line first, then takes mu_ for both writes and the
 * rotation, so lines from several threads do not mix. size_ tracks the file's length from open
 * onwards, which spares print a look at the file system.
 */
#include "tray/log.h"

#include <filesystem>
#include <system_error>

#include "tray/paths.h"
#include "tray/text.h"

namespace orvane::tray {

namespace fs = std::filesystem;

// std::tm counts years from 1900 and months from 0, so tm_year 126 and tm_mon 11 print as 2026/12.
std::string FormatLogLine(const std::tm& local, std::string_view message) {
  std::string out =
      Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
              local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  out.append(message);
  return out;
}

std::tm LocalTimeNow() {
  std::time_t t = std::time(nullptr);
  std::tm out{};
#ifdef _WIN32
  localtime_s(&out, &t);
#else
  localtime_r(&t, &out);
#endif
  return out;
}

TrayLog::TrayLog(std::FILE* errStream, std::function<std::tm()> localTime)
    : err_(errStream), localTime_(std::move(localTime)) {}

TrayLog::~TrayLog() { close(); }

Error TrayLog::open(const std::string& dataDir, uint64_t rotateBytes) {
  std::lock_guard lock(mu_);
  rotateBytes_ = rotateBytes;
  std::error_code ec;
  fs::create_directories(PathFromUtf8(dataDir), ec);
  if (ec) return Error::New("mkdir " + dataDir + ": " + ec.message());
  std::string path = Utf8FromPath(PathFromUtf8(dataDir) / kLogFileName);
  // Created with the process's default mode (0644 under the usual umask).
  std::FILE* f = OpenFileUtf8(path, "ab");
  if (f == nullptr) {
    std::error_code err(errno, std::generic_category());
    return Error::New("open " + path + ": " + err.message());
  }
  // The earlier file is closed only now, so a failed open leaves it in use.
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  path_ = path;
  // Bytes left by an earlier run count towards the rotation too.
  uintmax_t size = fs::file_size(PathFromUtf8(path), ec);
  size_ = ec ? 0 : static_cast<uint64_t>(size);
  return Error();
}

void TrayLog::print(std::string_view message) {
  std::string line = FormatLogLine(localTime_ ? localTime_() : LocalTimeNow(), message);
  // A message that already ends in a line feed gets no second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  if (err_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
  }
  if (file_ == nullptr) return;
  // An empty file is never rotated, so a single line longer than the limit is still written whole.
  if (size_ > 0 && size_ + line.size() > rotateBytes_) {
    // Closed before the rename because Windows normally refuses to rename a file that is open this
    // way.
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    std::string old = path_ + ".1";
    fs::remove(PathFromUtf8(old), ec);
    // Overwrites ec, so a failed remove counts only if the rename fails as well.
    fs::rename(PathFromUtf8(path_), PathFromUtf8(old), ec);
    // When the rename failed the file is truncated instead, so that it never
    // grows without bound.
    file_ = OpenFileUtf8(path_, ec ? "wb" : "ab");
    size_ = 0;
    if (file_ == nullptr) return;
  }
  size_t n = std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
  size_ += n;
}

std::function<void(const std::string&)> TrayLog::printer() {
  return [this](const std::string& line) { print(line); };
}

// May be called repeatedly, and the destructor calls it too; err_ stays open because it belongs to
// the caller.
void TrayLog::close() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace orvane::tray
