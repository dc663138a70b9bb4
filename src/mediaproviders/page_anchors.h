// The anchors of a find or search page, read in one forward pass.
//
// The page providers once found their result links with the pattern
//   (?is)<a\b[^>]*href\s*=\s*["'](ADDRESS)["'][^>]*>(.*?)</a>
// over the page's bytes, each match consumed before the next search, where
// ADDRESS is a run without quotes that passes a provider's test. That read
// is kept exactly: at each "<a" the rightmost "href" of the tag's text
// (before its first ">") that leads on to a tested address, a ">" and a
// "</a>" wins; a start without one is passed over and the search goes on
// from the next "<". The address may run past the tag's first ">" (it ends
// at the first quote of either kind), and a tag without a close is still
// read up to the first "</a>" after its ">".
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvane::mediaproviders {

struct PageAnchor {
  std::string_view href;   // the address between the quotes, as written
  std::string_view inner;  // the HTML between the tag's ">" and the "</a>"
};

// Calls visit with each anchor of body whose address passes wanted, in page
// order, until visit answers false.
void forEachPageAnchor(std::string_view body,
                       const std::function<bool(std::string_view href)>& wanted,
                       const std::function<bool(const PageAnchor&)>& visit);

// The link a find or search page (body, its final address pageURL) gives
// for a wanted title: among the anchors read as forEachPageAnchor reads
// them (with wanted) that counted accepts, each address resolved against
// pageURL and kept only on pageURL's host (letter case ignored), the first
// kept that named accepts, else the first kept; empty when none is kept.
// Once a first link is held only a named anchor is resolved.
std::string chooseAnchorLink(std::string_view body, std::string_view pageURL,
                             const std::function<bool(std::string_view href)>& wanted,
                             const std::function<bool(const PageAnchor&)>& counted,
                             const std::function<bool(const PageAnchor&)>& named);

// The position of the first needle in s at or after from, its ASCII
// letters in either case (needle is written in lower case); else npos.
std::size_t findFolded(std::string_view s, std::string_view needle, std::size_t from = 0);

// findFolded of the first needle that an ASCII digit follows.
std::size_t findFoldedBeforeDigit(std::string_view s, std::string_view needle,
                                  std::size_t from = 0);

// normalizeTitle of the anchor's text as cleanHTMLText gives it, without
// the clean-up's passes when the HTML holds no tag and no character
// reference (which would leave it unchanged for normalizeTitle).
std::string anchorTitleKey(std::string_view innerHTML);

}  // namespace orvane::mediaproviders
