// Standard error sent to a file while alive, as a service manager's
// journal would take it, so that a benchmark's figures on standard output
// stay readable.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace orvane::bench {

struct StderrToFile {
  // append false: the file starts empty.
  StderrToFile(const std::string& path, bool append) {
    saved = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  int saved = -1;
};

}  // namespace orvane::bench
