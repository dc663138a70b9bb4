// Small helpers that many online providers share: reading input attributes
// and loosely typed numbers, adding web links, finding a held identifier,
// the plain comparison form of a title and case-insensitive name lists.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/catalog.h"
#include "enrich/external_links.h"

namespace orvane::enrich {

// The text under key, trimmed; empty when the key is missing or its value
// is not a text.
std::string stringAttr(const base::JsonObject& attrs, std::string_view key);

// A number read from a value of any type: a text is trimmed and the number
// at its start is read (0 when there is none: " 12.5 dB" gives 12.5); a
// signed integer or a float is its value; everything else (null, booleans,
// lists, objects, integers above the signed 64-bit range) gives 0.
double floatFromAny(const base::JsonValue& value);

// The Twitter profile address of a handle (one leading "@" dropped, 2 to 15
// ASCII letters, digits or "_"); a value that already starts with http://
// or https:// comes back unchanged; anything else gives an empty text.
std::string twitterURL(std::string_view value);

// Adds one link for the address value (trimmed; empty adds nothing): for
// the provider "twitter" through twitterURL, for every other one with
// "https://" put in front when it has no http or https scheme; the link is
// appended as NormalizeExternalLink returns it, or not at all when that
// refuses it. No duplicate check.
void appendExternalURL(std::vector<ExternalLink>& links, std::string_view label,
                       std::string_view value, std::string_view provider);

// The trimmed value of the first identifier whose provider (trimmed, lower
// case, also without a leading "tmdb.") is name (trimmed, lower case) and
// whose value is not blank; empty when there is none.
std::string externalIDValue(const std::vector<core::ExternalID>& ids, std::string_view name);

// The comparison form of a title: lower case, ASCII letters and digits
// kept, every run of other bytes one space, trimmed ("The  Matrix: Reloaded"
// gives "the matrix reloaded").
std::string normalizeTitle(std::string_view text);

// Appends text, trimmed, unless it is empty or list already holds it under
// simple case folding.
void appendUniqueString(std::vector<std::string>& list, std::string_view text);

}  // namespace orvane::enrich
