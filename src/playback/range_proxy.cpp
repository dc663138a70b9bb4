/*
 * Hides a range proxy's address in a text by replacing the whole URL first and then its bare path.
 */
#include "playback/range_proxy.h"

namespace orvane::playback {

namespace {

std::string replaceAll(std::string_view text, std::string_view what, std::string_view with) {
  // An empty search text would match at the same place forever.
  if (what.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(what, at)) != std::string_view::npos;) {
    out.append(text.substr(at, found - at));
    out.append(with);
    // Continues after the match, so inserted text is not searched again.
    at = found + what.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string TranscodeInput::redact(std::string_view text) const {
  if (!proxied || input.empty()) return std::string(text);
  std::string out = replaceAll(text, input, "<source>");
  // The path alone (it holds the proxy's secret part) where a message
  // names it without the address.
  const std::size_t scheme = input.find("://");
  const std::size_t path =
      scheme == std::string::npos ? std::string::npos : input.find('/', scheme + 3);
  if (path != std::string::npos) out = replaceAll(out, std::string_view(input).substr(path), "<source>");
  return out;
}

}  // namespace orvane::playback
