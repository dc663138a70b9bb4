// The one-pass anchor reader; see page_anchors.h.
#include "mediaproviders/page_anchors.h"

#include <cstring>
#include <utility>

#include "enrich/provider_helpers.h"
#include "enrich/schema.h"

namespace orvane::mediaproviders {

namespace {
namespace anchors_detail {

constexpr std::size_t npos = std::string_view::npos;

char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// A word byte of the pattern's \b: ASCII letters, digits and "_".
bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The pattern's \s.
bool spaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether s holds lowerWord at at, its letters in either case.
bool foldedAt(std::string_view s, std::size_t at, std::string_view lowerWord) {
  if (at > s.size() || s.size() - at < lowerWord.size()) return false;
  for (std::size_t i = 0; i < lowerWord.size(); ++i) {
    if (lowerByte(s[at + i]) != lowerWord[i]) return false;
  }
  return true;
}

std::size_t findByte(std::string_view s, char c, std::size_t from) {
  if (from >= s.size()) return npos;
  const void* at = std::memchr(s.data() + from, c, s.size() - from);
  return at == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(at) - s.data());
}

// The first "</a>" (either case) at or after from.
std::size_t findCloseTag(std::string_view s, std::size_t from) {
  for (std::size_t at = findByte(s, '<', from); at != npos; at = findByte(s, '<', at + 1)) {
    if (foldedAt(s, at + 1, "/a>")) return at;
  }
  return npos;
}

// The next occurrence at or after a position, the last answer kept: the
// reader asks again and again from positions before that answer, which
// then costs nothing, so the whole page is searched about once.
class NextOf {
 public:
  NextOf(std::string_view body, std::size_t (*find)(std::string_view, std::size_t))
      : body_(body), find_(find) {}
  std::size_t from(std::size_t pos) {
    if (!asked_ || pos < from_ || (found_ != npos && pos > found_)) {
      asked_ = true;
      from_ = pos;
      found_ = find_(body_, pos);
    }
    return found_;
  }

 private:
  std::string_view body_;
  std::size_t (*find_)(std::string_view, std::size_t);
  bool asked_ = false;
  std::size_t from_ = 0;
  std::size_t found_ = npos;
};

std::size_t findGreater(std::string_view s, std::size_t from) { return findByte(s, '>', from); }

struct Match {
  PageAnchor anchor;
  std::size_t at = 0;      // where its "href" begins
  std::size_t end = npos;  // just after the "</a>"; npos when there is no match
};

class Reader {
 public:
  Reader(std::string_view body, const std::function<bool(std::string_view)>& wanted)
      : body_(body), wanted_(wanted), greater_(body, findGreater), close_(body, findCloseTag) {}

  // The match of the "href" at at, when it leads on to one.
  Match matchFrom(std::size_t at) {
    std::size_t i = at + 4;
    while (i < body_.size() && spaceByte(body_[i])) ++i;
    if (i >= body_.size() || body_[i] != '=') return {};
    ++i;
    while (i < body_.size() && spaceByte(body_[i])) ++i;
    if (i >= body_.size() || (body_[i] != '"' && body_[i] != '\'')) return {};
    const std::size_t start = i + 1;
    const std::size_t quote = body_.find_first_of("\"'", start);
    if (quote == npos) return {};
    const std::string_view href = body_.substr(start, quote - start);
    if (!wanted_(href)) return {};
    const std::size_t open = greater_.from(quote + 1);
    if (open == npos) return {};
    const std::size_t close = close_.from(open + 1);
    if (close == npos) return {};
    return Match{.anchor = {.href = href, .inner = body_.substr(open + 1, close - open - 1)},
                 .at = at,
                 .end = close + 4};
  }

  // The match of the rightmost "href" in [lo, tagEnd) that leads on to one.
  Match rightmost(std::size_t lo, std::size_t tagEnd) {
    for (std::size_t i = tagEnd; i >= lo + 4;) {
      --i;
      // i is the last byte of a possible "href".
      if (lowerByte(body_[i]) != 'f' || !foldedAt(body_, i - 3, "href")) continue;
      Match m = matchFrom(i - 3);
      if (m.end != npos) return m;
      i -= 3;
    }
    return {};
  }

  void run(const std::function<bool(const PageAnchor&)>& visit) {
    std::size_t pos = 0;
    // The tag text last read (the first ">" after its "<a") and its
    // rightmost match: every "<a" inside the same text shares it.
    std::size_t heldTagEnd = npos;
    Match held;
    while (true) {
      const std::size_t lt = findByte(body_, '<', pos);
      if (lt == npos || lt + 2 >= body_.size()) return;
      pos = lt + 1;
      if (lowerByte(body_[lt + 1]) != 'a' || wordByte(body_[lt + 2])) continue;
      const std::size_t tagEnd = greater_.from(lt + 2);
      if (tagEnd == npos) return;  // no ">" after: nothing further can match
      if (tagEnd != heldTagEnd) {
        heldTagEnd = tagEnd;
        held = rightmost(lt + 3, tagEnd);
      }
      // The held match counts only when its "href" lies after this "<a".
      if (held.end == npos || held.at < lt + 3) continue;
      if (!visit(held.anchor)) return;
      pos = held.end;
      heldTagEnd = npos;
    }
  }

 private:
  std::string_view body_;
  const std::function<bool(std::string_view)>& wanted_;
  NextOf greater_;
  NextOf close_;
};

}  // namespace anchors_detail
}  // namespace

void forEachPageAnchor(std::string_view body,
                       const std::function<bool(std::string_view href)>& wanted,
                       const std::function<bool(const PageAnchor&)>& visit) {
  anchors_detail::Reader(body, wanted).run(visit);
}

std::string chooseAnchorLink(std::string_view body, std::string_view pageURL,
                             const std::function<bool(std::string_view href)>& wanted,
                             const std::function<bool(const PageAnchor&)>& counted,
                             const std::function<bool(const PageAnchor&)>& named) {
  std::string first, chosen;
  forEachPageAnchor(body, wanted, [&](const PageAnchor& a) {
    if (!counted(a)) return true;
    const bool isNamed = named(a);
    // Once a first link is held, only a named anchor can change the answer.
    if (!isNamed && !first.empty()) return true;
    std::string link = enrich::absURL(pageURL, a.href);
    // A link off the page's host is passed over as if absent.
    if (link.empty() || !enrich::sameURLHost(link, pageURL)) return true;
    if (isNamed) {
      chosen = std::move(link);
      return false;
    }
    first = std::move(link);
    return true;
  });
  return chosen.empty() ? first : chosen;
}

std::size_t findFolded(std::string_view s, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from <= s.size() ? from : anchors_detail::npos;
  for (std::size_t at = from; at + needle.size() <= s.size(); ++at) {
    if (anchors_detail::foldedAt(s, at, needle)) return at;
  }
  return anchors_detail::npos;
}

std::size_t findFoldedBeforeDigit(std::string_view s, std::string_view needle,
                                  std::size_t from) {
  for (std::size_t at = findFolded(s, needle, from); at != anchors_detail::npos;
       at = findFolded(s, needle, at + 1)) {
    const std::size_t digit = at + needle.size();
    if (digit < s.size() && s[digit] >= '0' && s[digit] <= '9') return at;
  }
  return anchors_detail::npos;
}

std::string anchorTitleKey(std::string_view innerHTML) {
  if (innerHTML.find_first_of("<&") == std::string_view::npos) {
    return enrich::normalizeTitle(innerHTML);
  }
  return enrich::normalizeTitle(enrich::cleanHTMLText(innerHTML));
}

}  // namespace orvane::mediaproviders
