// Commons pictures; see commons.h.
#include "wikimedia/commons.h"

#include "base/text.h"
#include "wikimedia/access.h"

namespace orvane::wikimedia {

namespace {

// The file name trimmed, with its spaces as "_" (a name of spaces only is
// blank).
std::string commonsFileName(std::string_view name) {
  std::string s(base::TrimSpace(name));
  for (auto& c : s) {
    if (c == ' ') c = '_';
  }
  return s;
}

}  // namespace

std::string commonsImageURL(std::string_view fileName) {
  std::string name = commonsFileName(fileName);
  if (name.empty()) return "";
  return std::string(kCommonsOrigin) + "/wiki/Special:FilePath/" + escapePathSegment(name) +
         "?width=1600";
}

}  // namespace orvane::wikimedia
