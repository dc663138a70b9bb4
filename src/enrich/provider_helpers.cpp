// Shared provider helpers; see provider_helpers.h.
#include "enrich/provider_helpers.h"

#include <cstdlib>

#include "base/text.h"

namespace orvane::enrich {

namespace {

constexpr std::string_view kTwitterOrigin = "https://twitter.com";

bool hasWebScheme(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

bool isASCIIAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string stringAttr(const base::JsonObject& attrs, std::string_view key) {
  auto it = attrs.find(key);
  if (it == attrs.end() || !it->value().is_string()) return "";
  return std::string(base::TrimSpace(std::string_view(it->value().get_string())));
}

double floatFromAny(const base::JsonValue& value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_double()) return value.get_double();
  if (!value.is_string()) return 0;
  std::string text(base::TrimSpace(std::string_view(value.get_string())));
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? 0 : v;
}

std::string twitterURL(std::string_view value) {
  auto v = base::TrimSpace(value);
  if (v.empty()) return "";
  if (hasWebScheme(v)) return std::string(v);
  if (v.starts_with('@')) v.remove_prefix(1);
  if (v.size() < 2 || v.size() > 15) return "";
  for (unsigned char c : v) {
    if (!isASCIIAlnum(c) && c != '_') return "";
  }
  return std::string(kTwitterOrigin) + "/" + std::string(v);
}

void appendExternalURL(std::vector<ExternalLink>& links, std::string_view label,
                       std::string_view value, std::string_view provider) {
  std::string url(base::TrimSpace(value));
  if (url.empty()) return;
  if (provider == "twitter") {
    url = twitterURL(url);
    if (url.empty()) return;
  } else if (!hasWebScheme(url)) {
    url = "https://" + url;
  }
  if (auto link = NormalizeExternalLink(label, url, provider)) links.push_back(std::move(*link));
}

std::string externalIDValue(const std::vector<core::ExternalID>& ids, std::string_view name) {
  std::string want = lowerASCII(base::TrimSpace(name));
  for (const auto& id : ids) {
    std::string provider = lowerASCII(base::TrimSpace(id.provider));
    std::string_view bare = provider;
    if (bare.starts_with("tmdb.")) bare.remove_prefix(5);
    if (provider != want && bare != want) continue;
    auto v = base::TrimSpace(id.externalId);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string normalizeTitle(std::string_view text) {
  std::string out;
  bool pendingSpace = false;
  for (unsigned char c : lowerASCII(base::TrimSpace(text))) {
    if (isASCIIAlnum(c)) {
      if (pendingSpace && !out.empty()) out.push_back(' ');
      pendingSpace = false;
      out.push_back(static_cast<char>(c));
    } else {
      pendingSpace = true;
    }
  }
  return out;
}

void appendUniqueString(std::vector<std::string>& list, std::string_view text) {
  auto t = base::TrimSpace(text);
  if (t.empty()) return;
  for (const auto& e : list) {
    if (base::EqualFold(e, t)) return;
  }
  list.emplace_back(t);
}

}  // namespace orvane::enrich
