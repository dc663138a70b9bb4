// Per-errno error identities and Go-style path errors.
#include "storage/fs_errors.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace orvane::storage {

const base::Error kErrNotExist = base::Error::Sentinel("file does not exist");
const base::Error kErrPermission = base::Error::Sentinel("permission denied");
const base::Error kErrInvalid = base::Error::Sentinel("invalid argument");
const base::Error kErrClosed = base::Error::Sentinel("file already closed");

namespace {

// The system's text in the lower-case form of path errors. The first letter
// is lowered unless the text opens with an acronym ("RPC ...").
std::string ErrnoText(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  std::string text = desc != nullptr ? desc : fmt::format("errno {}", errnum);
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

const base::Error* CategoryOf(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return &kErrNotExist;
    case EACCES:
    case EPERM:
      return &kErrPermission;
    case EINVAL:
      return &kErrInvalid;
    default:
      return nullptr;
  }
}

// One error per errno value, made on first use and kept for the process.
class ErrnoTable {
 public:
  static ErrnoTable& Get() {
    static ErrnoTable table;
    return table;
  }

  base::Error For(int errnum) {
    std::lock_guard lock(mu_);
    auto it = byErrno_.find(errnum);
    if (it != byErrno_.end()) return it->second;
    const base::Error* category = CategoryOf(errnum);
    base::Error err = category != nullptr ? base::Error::Wrapped(*category, ErrnoText(errnum))
                                          : base::Error::New(ErrnoText(errnum));
    byErrno_.emplace(errnum, err);
    return err;
  }

  int Find(const base::Error& err) {
    std::lock_guard lock(mu_);
    for (base::Error link = err; link; link = link.cause()) {
      for (const auto& [errnum, known] : byErrno_) {
        if (link == known) return errnum;
      }
    }
    return 0;
  }

 private:
  std::mutex mu_;
  std::map<int, base::Error> byErrno_;  // guarded by mu_
};

}  // namespace

base::Error ErrnoError(int errnum) { return ErrnoTable::Get().For(errnum); }

base::Error PathError(std::string_view op, std::string_view path, int errnum) {
  return PathError(op, path, ErrnoError(errnum));
}

base::Error PathError(std::string_view op, std::string_view path, const base::Error& cause) {
  return base::Error::Wrapped(cause, fmt::format("{} {}: {}", op, path, cause.message()));
}

int ErrnoOf(const base::Error& err) { return ErrnoTable::Get().Find(err); }

}  // namespace orvane::storage
