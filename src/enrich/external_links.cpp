// Link normalisation and labels; see external_links.h.
#include "enrich/external_links.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <utility>

#include "base/text.h"
#include "base/url.h"

namespace orvane::enrich {
namespace {

// When the next-to-last part of a host is one of these, the part before it
// names the site ("band.co.uk").
constexpr std::array<std::string_view, 7> kGenericSecondLevel = {"co",  "com", "org", "net",
                                                                 "gov", "ac",  "edu"};

// Site name parts whose label is not simply the capitalised name.
constexpr std::pair<std::string_view, std::string_view> kSiteLabels[] = {
    {"mobygames", "MobyGames"},
    {"ocremix", "OC ReMix"},
    {"allmusic", "AllMusic"},
    {"vgmdb", "VGMdb"},
    {"bbc", "BBC"},
    {"viaf", "VIAF"},
    {"imdb", "IMDb"},
    {"myspace", "Myspace"},
    {"linkedin", "LinkedIn"},
    {"soundcloud", "SoundCloud"},
    {"gamasutra", "Gamasutra"},
    {"retrogamer", "Retro Gamer"},
    {"youtube", "YouTube"},
    {"musik-sammler", "Musik-Sammler"},
    {"genius", "Genius"},
    {"setlist", "setlist.fm"},
    {"openlibrary", "OpenLibrary"},
    {"comics", "Grand Comics Database"},
    {"apple", "Apple Podcasts"},
};

// Display labels of service identifiers.
constexpr std::pair<std::string_view, std::string_view> kServiceLabels[] = {
    {"gcd", "Grand Comics Database"},
    {"imdb", "IMDb"},
    {"vgmdb", "VGMdb"},
    {"deezer", "Deezer"},
    {"lastfm", "Last.fm"},
    {"twitter", "Twitter"},
    {"youtube", "YouTube"},
    {"discogs", "Discogs"},
    {"spotify", "Spotify"},
    {"bandcamp", "Bandcamp"},
    {"facebook", "Facebook"},
    {"wikidata", "Wikidata"},
    {"instagram", "Instagram"},
    {"mobygames", "MobyGames"},
    {"wikipedia", "Wikipedia"},
    {"soundcloud", "SoundCloud"},
    {"theaudiodb", "TheAudioDB"},
    {"apple_music", "Apple Music"},
    {"musicbrainz", "MusicBrainz"},
    {"openlibrary", "OpenLibrary"},
    {"applepodcasts", "Apple Podcasts"},
};

constexpr std::string_view kOfficialLabel = "Official homepage";

// The services recognised by their web domains, in the order they are
// tried. A host matches a domain when it is the domain or lies under it.
constexpr std::pair<std::string_view, std::string_view> kServiceDomains[] = {
    {"musicbrainz", "musicbrainz.org"},
    {"discogs", "discogs.com"},
    {"spotify", "spotify.com"},
    {"apple_music", "music.apple.com"},
    {"apple_music", "itunes.apple.com"},
    {"bandcamp", "bandcamp.com"},
    {"imdb", "imdb.com"},
    {"vgmdb", "vgmdb.net"},
    {"lastfm", "last.fm"},
    {"lastfm", "audioscrobbler.com"},
    {"soundcloud", "soundcloud.com"},
    {"deezer", "deezer.com"},
    {"theaudiodb", "theaudiodb.com"},
    {"wikipedia", "wikipedia.org"},
    {"wikidata", "wikidata.org"},
    {"youtube", "youtube.com"},
    {"youtube", "youtu.be"},
    {"facebook", "facebook.com"},
    {"instagram", "instagram.com"},
    {"twitter", "twitter.com"},
    {"twitter", "x.com"},
};

template <std::size_t N>
std::string_view lookup(const std::pair<std::string_view, std::string_view> (&table)[N],
                        std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return {};
}

// Links arrive as people write them: raw UTF-8 and a few characters that
// RFC 3986 wants escaped. Those are percent-encoded before parsing, as a
// browser would send them; everything else is parsed as it stands.
std::string escapeLoosely(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  bool inFragment = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool escape = c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' ||
                  c == '^' || c == '`' || c == '{' || c == '|' || c == '}' ||
                  (c == '#' && inFragment);
    if (c == '#') inFragment = true;
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

base::Result<base::Url> parseReference(std::string_view text) {
  return base::Url::ParseReference(escapeLoosely(text));
}

// Lower-cases the letters of an encoded host, leaving escapes as they are.
std::string lowerEncodedHost(std::string_view host) {
  std::string out(host);
  for (std::size_t i = 0; i < out.size(); i++) {
    if (out[i] == '%') {
      i += 2;
    } else if (out[i] >= 'A' && out[i] <= 'Z') {
      out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
  }
  return out;
}

// The host name without port, decoded and in lower case.
std::string hostName(const base::Url& u) { return base::ToLowerSimple(u.Host()); }

// The text of u without fragment, with lower-case scheme and host and
// every trailing "/" of the path cut (so a path of "/" alone disappears).
// The slashes are cut from the text rather than through SetEncodedPath,
// which puts "/." before a path that begins with "//" and so would make
// the canonical form differ from its own canonical form.
std::string canonicalise(base::Url& u) {
  if (u.HasScheme()) u.SetScheme(base::AsciiLower(u.Scheme()));
  u.SetEncodedHost(lowerEncodedHost(u.EncodedHost()));
  u.RemoveFragment();
  std::string text(u.Text());
  const std::size_t pathSize = u.EncodedPath().size();
  const std::size_t pathEnd = text.size() - (u.HasQuery() ? u.EncodedQuery().size() + 1 : 0);
  std::size_t cut = 0;
  while (cut < pathSize && text[pathEnd - cut - 1] == '/') ++cut;
  text.erase(pathEnd - cut, cut);
  return text;
}

// True for a host name of letters, digits, "-", "_" and dots (and any
// non-ASCII letters of an international name).
bool plainHostName(std::string_view host) {
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) continue;
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const ExternalLink& link) {
  w.BeginObject();
  w.Member("label", link.label);
  w.Member("url", link.url);
  w.MemberOmitEmpty("provider", link.provider);
  w.EndObject();
}

std::optional<std::string> NormalizeExternalURL(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  auto u = parseReference(text);
  if (!u || !u->HasScheme()) return std::nullopt;
  const std::string scheme = base::AsciiLower(u->Scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (u->HostKind() != base::UrlHostKind::kName) return std::nullopt;
  // "https://www.imdb.com@evil.example/" shows one site and opens another:
  // a link with user information (even an empty one) is never kept.
  if (u->HasUserinfo()) return std::nullopt;
  const std::string host = hostName(*u);
  if (host.empty() || host.find('.') == std::string::npos || !plainHostName(host)) {
    return std::nullopt;
  }
  return canonicalise(*u);
}

std::string ExternalLinkKey(std::string_view url) {
  auto u = parseReference(url);
  if (!u) return "";
  return canonicalise(*u);
}

std::string LabelFromDomain(std::string_view url) {
  auto u = parseReference(url);
  if (!u) return "";
  const std::string host = hostName(*u);
  const std::string_view keep =
      std::string_view(host).substr(std::string_view(host).starts_with("www.") ? 4 : 0);
  std::vector<std::string_view> parts;
  std::string_view rest = keep;
  for (;;) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() < 2) return "";
  std::string_view site = parts[parts.size() - 2];
  if (parts.size() > 2 && std::find(kGenericSecondLevel.begin(), kGenericSecondLevel.end(), site) !=
                              kGenericSecondLevel.end()) {
    site = parts[parts.size() - 3];
  }
  if (site.empty()) return "";
  if (auto label = lookup(kSiteLabels, site); !label.empty()) return std::string(label);
  base::Rune first = base::DecodeRune(site, 0);
  std::string out;
  base::AppendRune(out, base::SimpleUpper(first.cp));
  out.append(site.substr(first.len));
  return out;
}

std::string providerFromURL(std::string_view url) {
  auto u = parseReference(url);
  if (!u) return "";
  const std::string host = hostName(*u);
  for (const auto& [service, domain] : kServiceDomains) {
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.')) {
      return std::string(service);
    }
  }
  return "official";
}

core::ExternalID externalIDFromURL(std::string_view service, std::string_view url) {
  if (service.empty() || service == "official" || url.empty()) return {};
  auto u = parseReference(url);
  if (!u) return {};
  const std::string path = u->Path();
  std::string_view value = base::TrimSpace(path);
  while (value.starts_with('/')) value.remove_prefix(1);
  while (value.ends_with('/')) value.remove_suffix(1);
  if (service == "wikidata") {
    if (auto slash = value.rfind('/'); slash != std::string_view::npos) {
      value.remove_prefix(slash + 1);
    }
  }
  core::ExternalID id;
  id.provider = std::string(service);
  id.externalId = value.empty() ? std::string(url) : std::string(value);
  id.url = std::string(url);
  return id;
}

std::string ExternalProviderLabel(std::string_view service) {
  const std::string key = base::ToLowerSimple(base::TrimSpace(service));
  if (auto label = lookup(kServiceLabels, key); !label.empty()) return std::string(label);
  return std::string(kOfficialLabel);
}

std::optional<ExternalLink> NormalizeExternalLink(std::string_view label, std::string_view url,
                                                  std::string_view service) {
  auto canonical = NormalizeExternalURL(url);
  if (!canonical) return std::nullopt;
  ExternalLink out;
  out.url = std::move(*canonical);
  out.provider = base::ToLowerSimple(base::TrimSpace(service));
  if (out.provider.empty() || out.provider == "external" || out.provider == "official") {
    if (std::string fromHost = providerFromURL(out.url); !fromHost.empty()) {
      out.provider = std::move(fromHost);
    }
  }
  out.label = std::string(base::TrimSpace(label));
  if (out.label.empty() || base::EqualFold(out.label, "official") ||
      base::EqualFold(out.label, "official site")) {
    out.label = ExternalProviderLabel(out.provider.empty() ? "official" : out.provider);
  }
  if (out.label == kOfficialLabel) {
    if (std::string fromDomain = LabelFromDomain(out.url); !fromDomain.empty()) {
      out.label = std::move(fromDomain);
    }
  }
  if (out.provider.empty()) out.provider = "official";
  return out;
}

std::vector<ExternalLink> CleanExternalLinks(const std::vector<ExternalLink>& links, int cap) {
  std::vector<ExternalLink> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& link : links) {
    if (cap > 0 && static_cast<int>(out.size()) >= cap) break;
    auto normal = NormalizeExternalLink(link.label, link.url, link.provider);
    if (!normal) continue;
    std::string key = ExternalLinkKey(normal->url);
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(*normal));
  }
  return out;
}

}  // namespace orvane::enrich
