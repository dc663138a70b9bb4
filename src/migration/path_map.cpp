// Path mapping of a migration preview.
#include "migration/path_map.h"

#include <algorithm>

#include "base/json_reader.h"
#include "base/path.h"
#include "base/text.h"

namespace orvane::migration {

namespace {

std::string pathMapSlashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool pathMapIsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "/..." or "X:/...".
bool pathMapAbsolute(std::string_view p) {
  if (p.starts_with('/')) return true;
  // The length test comes first so that the three characters can be read. "C:relative" fails on
  // its third character. Backslashes must already have been turned into slashes.
  return p.size() >= 3 && pathMapIsLetter(p[0]) && p[1] == ':' && p[2] == '/';
}

bool pathMapHasDotDot(std::string_view p) {
  size_t start = 0;
  // The bound includes p.size() so that an empty last segment is also visited. Whole segments are
  // compared: "/a/.." is caught, while "a..b" is an ordinary name.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string_view pathMapDropTrailingSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const PathMap& m) {
  w.BeginObject();
  w.Member("sourceRoot", m.sourceRoot);
  w.Member("orvaneRoot", m.orvaneRoot);
  w.Member("caseSensitive", m.caseSensitive);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, PathMap& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::JsonNotAnObject("path map");
  return base::MemberReader(*obj)
      .Read("sourceRoot", out.sourceRoot)
      .Read("orvaneRoot", out.orvaneRoot)
      .Read("caseSensitive", out.caseSensitive)
      .err();
}

std::string NormalizePath(std::string_view path) {
  return base::CleanSlashPath(pathMapSlashed(base::TrimSpace(path)));
}

std::string FoldPath(std::string_view path) { return base::AsciiLower(path); }

std::string PathBasename(std::string_view path) {
  // White space is kept here, unlike in NormalizePath, so "a.mkv " keeps its final space.
  std::string p = pathMapSlashed(path);
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::vector<CandidatePath> CandidatePaths(std::string_view partPath,
                                          const std::vector<PathMap>& maps) {
  std::vector<CandidatePath> out;
  const std::string p = pathMapSlashed(base::TrimSpace(partPath));
  // ".." has to be refused before cleaning, which would fold it away: "/data/tv/../secret" would
  // turn into "/data/secret" and look harmless.
  if (p.empty() || pathMapHasDotDot(p) || !pathMapAbsolute(p)) return out;
  const std::string folded = FoldPath(p);
  if (folded.find("%2f") != std::string::npos || folded.find("%5c") != std::string::npos) {
    return out;
  }
  const bool drive = p.size() >= 2 && p[1] == ':';
  const std::string clean = base::CleanSlashPath(p);
  out.push_back({drive ? FoldPath(clean) : clean, drive});

  for (const PathMap& m : maps) {
    // The view points into a temporary that ends with this statement, so the text is copied into a
    // string.
    const std::string source(pathMapDropTrailingSlash(pathMapSlashed(m.sourceRoot)));
    const std::string target(pathMapDropTrailingSlash(pathMapSlashed(m.orvaneRoot)));
    if (!pathMapAbsolute(source) || !pathMapAbsolute(target) || pathMapHasDotDot(source) ||
        pathMapHasDotDot(target)) {
      continue;
    }
    const std::string& subject = m.caseSensitive ? p : folded;
    const std::string root = m.caseSensitive ? source : FoldPath(source);
    // The character after the root must be a slash. With root "/data/tv", the path
    // "/data/tvshows/x.mkv" has "s" at index 8 and is skipped. Equality is tested first, so that
    // index lies within the path.
    if (subject != root && !(subject.starts_with(root) && subject[root.size()] == '/')) continue;
    std::string rest = subject.substr(root.size());
    if (rest.starts_with('/')) rest.erase(0, 1);
    // When the path is the root itself, rest is empty and cleaning removes the slash added here,
    // leaving the target alone.
    std::string mapped = base::CleanSlashPath(target + "/" + rest);
    const std::string cleanTarget = base::CleanSlashPath(target);
    const bool inside = mapped == cleanTarget ||
                        (mapped.starts_with(cleanTarget) &&
                         (cleanTarget.ends_with('/') || mapped[cleanTarget.size()] == '/'));
    if (!inside) continue;
    // Folds the whole result, since the catalogue root may hold capitals even though rest is
    // already lower case.
    out.push_back({m.caseSensitive ? mapped : FoldPath(mapped), !m.caseSensitive});
  }
  return out;
}

}  // namespace orvane::migration
