// Web links of catalogue entities: one canonical form for every link (an
// absolute http or https address on a host name, lower-case scheme and
// host, no fragment, no trailing slash), the service it points to, a
// display label, and de-duplicated, capped lists of links.
//
// Thread safety: pure functions over fixed tables; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/catalog.h"

namespace orvane::enrich {

// One web link of an entity. JSON: "label", "url", "provider" (left out
// when empty).
struct ExternalLink {
  std::string label{};
  std::string url{};
  std::string provider{};  // the service: "imdb", "discogs", "official", ...

  friend bool operator==(const ExternalLink&, const ExternalLink&) = default;
};

void WriteJSON(base::JsonWriter& w, const ExternalLink& link);

// The normalised, de-duplicated links in input order: links that
// NormalizeExternalLink refuses are dropped, and so is every link whose
// ExternalLinkKey is empty or was already seen (the first occurrence wins,
// with its own label and service). At most cap links when cap is positive;
// no limit when it is 0 or negative. Entity attributes keep 16, merged
// provider results 24.
std::vector<ExternalLink> CleanExternalLinks(const std::vector<ExternalLink>& links, int cap);

// The link to keep for a label, URL and service, or nothing when the URL is
// not acceptable (NormalizeExternalURL). The service is trimmed and lower
// case; an empty one, "external" or "official" is the service of the URL's
// host (providerFromURL). A label that is empty, "official" or "official
// site" (any case) becomes ExternalProviderLabel of the service; the label
// "Official homepage" becomes LabelFromDomain of the URL when that makes
// one. The service is "official" when nothing else names it.
std::optional<ExternalLink> NormalizeExternalLink(std::string_view label, std::string_view url,
                                                  std::string_view service);

// The display label of a service identifier (trimmed, lower case); every
// identifier without one, "official" included, gives "Official homepage".
std::string ExternalProviderLabel(std::string_view service);

// The canonical form of a link address, or nothing when the text is not an
// absolute http or https URL whose host is a name (not an IP address) with
// at least one dot, or when it holds user information ("user@", which can
// make a link look like another site's). Scheme and host are lower-cased,
// the fragment dropped, a path of "/" alone emptied and trailing "/" cut
// from any other path; query and the case of the path stay.
std::optional<std::string> NormalizeExternalURL(std::string_view text);

// The de-duplication key of a URL: the URL without fragment, with lower-case
// scheme and host and no trailing "/" in its path; empty when it does not
// parse.
std::string ExternalLinkKey(std::string_view url);

// A label made from the URL's host name: the site's name part (the label
// before the top-level domain, or before a generic second level such as
// "co" or "com"), from the table of known sites or with its first letter in
// upper case; empty when none can be made.
std::string LabelFromDomain(std::string_view url);

// The service whose web domain the URL's host is or lies under, in a fixed
// order of services; "official" for any other host, empty when the URL does
// not parse.
std::string providerFromURL(std::string_view url);

// The identifier a link of a known service stands for: kind service, the
// URL's path (decoded, trimmed, without leading and trailing "/"; for
// "wikidata" only its last segment) as value, or the whole URL when that
// path is empty, and the URL itself. An identifier with an empty kind
// (which callers do not add) for an empty service, "official", an empty
// URL or one that does not parse.
core::ExternalID externalIDFromURL(std::string_view service, std::string_view url);

}  // namespace orvane::enrich
