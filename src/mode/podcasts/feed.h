// Local podcast feeds: the reading of a folder's "feed.xml" (RSS 2.0 with
// the iTunes, content and Podcasting 2.0 elements) into a plain summary, the
// text and date cleaning it uses, and the matching of one episode file to
// one feed item. Nothing here touches the network.
//
// The XML reader is lenient where feeds in the wild are sloppy (unknown
// entity references, unquoted or valueless attributes, mismatched end tags)
// and strict where safety matters: a document type declaration is dropped
// whole, so no entity it declares is ever expanded and no external entity
// or DTD is ever loaded. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/storage.h"
#include "mode/podcasts/episode.h"

namespace orvane::mode::podcasts {

// At most this much of a feed file is read.
inline constexpr std::size_t kMaxFeedBytes = 1 << 20;

struct feedTranscript {
  std::string url{};
  std::string type{};
  std::string lang{};
};

struct feedEpisode {
  std::string title{};
  std::string description{};
  std::string date{};  // YYYY-MM-DD or ""
  int64_t number = 0;  // 0: absent
  int64_t season = 0;  // 0: absent
  std::string guid{};
  std::vector<feedTranscript> transcripts{};
};

struct feedInfo {
  std::string title{};
  std::string author{};
  std::string description{};
  std::string artwork{};
  std::vector<std::string> categories{};  // no two equal ignoring case
  std::vector<feedEpisode> episodes{};    // in feed order

  // True when title, author, description and categories are all empty.
  bool empty() const;
};

// Reads a feed file through the provider; every failure gives an empty
// summary (an unreadable file is reported as a scan observation).
feedInfo readFeed(const base::Context& ctx, core::StorageProvider& provider, std::string_view uri,
                  std::string_view name);

// Parses the first kMaxFeedBytes of the stream. The error is set only when
// reading the stream failed; a document that cannot be decoded gives an
// empty summary and no error.
base::Result<feedInfo> parseFeedXMLResult(core::ReadSeekCloser& stream);
// The same over bytes already read (at most kMaxFeedBytes are looked at).
feedInfo parseFeedXML(std::string_view bytes);

// The feed item that best matches a parsed episode file, if any.
bool feedEpisodeFor(const feedInfo& feed, const parsedEpisode& parsed, feedEpisode& out);

// The matching key of an episode title.
std::string normalizeFeedTitle(std::string_view title);

// HTML references unescaped, trimmed, inner white space as single spaces.
std::string cleanFeedText(std::string_view s);
// Markup tags removed, then cleanFeedText.
std::string cleanFeedDescription(std::string_view s);
// YYYY-MM-DD from an RFC 3339 prefix or an RFC 1123 date (UTC day); else "",
// also for a prefix that names no day of the calendar.
std::string cleanFeedDate(std::string_view s);
// A decimal integer with an optional sign; anything else gives 0.
int64_t cleanFeedInt(std::string_view s);

}  // namespace orvane::mode::podcasts
