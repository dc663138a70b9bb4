/*
 * Splits a path at its slashes into a stack of views into p, then joins what is left into a new
 * string.
 */
#include "base/path.h"

#include <vector>

namespace orvane::base {

std::string CleanSlashPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> elems;
  std::size_t start = 0;
  // Runs one step past the end, so the last element is handled as if a slash followed it.
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    const std::string_view e = p.substr(start, i - start);
    start = i + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elems[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace orvane::base
