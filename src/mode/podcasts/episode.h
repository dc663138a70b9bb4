// Podcast episode files: the podcast folder and title, the episode key
// (a date, SxxExx or Exx), number, season and title read from a file's path
// and embedded tags, and the sort names built from them. Pure functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audiotag/audiotag.h"
#include "mode/scanframe/paths.h"

namespace orvane::mode::podcasts {

// What is known of one episode file.
struct parsedEpisode {
  std::string podcastTitle{};
  std::string podcastFolder{};  // the raw folder segment; the feed key
  std::string code{};           // YYYY-MM-DD, SxxExx or Exx
  std::string date{};           // YYYY-MM-DD or ""
  int64_t number = 0;
  int64_t season = 0;
  bool hasSeason = false;
  std::string title{};
};

struct podcastFolderKey {
  std::string segment{};  // the raw folder segment
  std::string title{};    // its cleaned title
};

// The podcast folder of a file under its library folder; both empty when
// the file lies in a library folder named like a library root.
podcastFolderKey podcastFolder(std::string_view path, std::string_view root);

parsedEpisode parsePath(std::string_view path, std::string_view root);
// Reads the episode key, number, season and title of a base name.
parsedEpisode parseEpisodeName(std::string_view base);
// Fills what the path left empty from the file's embedded tags.
void applyPodcastTags(parsedEpisode& ep, const audiotag::Tags& tags);

// Bracket and brace groups removed, then cleaned as a title.
std::string cleanEpisodeTitle(std::string_view s);
// "S01E05": two digits at least for each number.
std::string fmtSxxExx(int64_t season, int64_t number);

// Trimmed, one leading "the", "a" or "an" removed, trimmed again.
inline std::string sortTitle(std::string_view title) { return scanframe::SortTitle(title); }
// A two-word name as "Last First"; other names trimmed only.
inline std::string sortPerson(std::string_view name) { return scanframe::SortPerson(name); }
std::string episodeSortName(std::string_view podcast, const parsedEpisode& ep);

// The http or https address without its fragment, or "" when the text is
// no such address.
std::string remoteArtworkURI(std::string_view s);

}  // namespace orvane::mode::podcasts
