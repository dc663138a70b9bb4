// The living home's text forms: a JSON attribute's default text, the
// elapsed-time texts, an entity's display title and a card item's
// subtitle. Every text the living cards show is made here. Pure
// functions: safe from any thread; none reads the clock.
#pragma once

#include <string>

#include "base/json.h"
#include "base/time.h"
#include "core/catalog.h"

namespace orvane::server::home {

// How a living card ranks its pool (living_cards.h).
enum class LivingRanking { kAdded, kTop, kRediscover, kRotated, kTopRated, kReleased };

// The default text of a JSON value, as Go's fmt prints a decoded value: a
// string as it is, an integer in decimal, a double in its shortest form
// (1999.0 prints "1999", 8.25 "8.25"; the exponent form, as in "1e+06"
// and "1.5e-05", when the decimal exponent is below -4 or at least 6; NaN,
// +Inf, -Inf), true / false, null and a
// missing value (nullptr) "<nil>", an array as "[a b]" and an object as
// "map[k:v k2:v2]" with its keys sorted.
std::string livingDefaultText(const base::JsonValue* v);

// A number attribute: the value as a double when it is an integer or a
// double, else 0 (a number stored as text counts as 0).
double livingNumber(const core::Entity& e, std::string_view key);

// d in hours as a fraction (whole hours plus the rest, so that long spans
// keep their precision).
double livingHours(base::Duration d);

// The elapsed-time text of d: whole days (hours / 24, toward zero) of 0
// or fewer "today", 1 to 6 "%dd ago", 7 to 59 "%dw ago" (days / 7), 60 or
// more "%dmo ago" (days / 30).
std::string livingAgo(base::Duration d);

// The first of the attributes "title" and "name" whose default text,
// trimmed, is neither empty nor "<nil>"; else the canonical name.
std::string livingEntityTitle(const core::Entity& e);

// A living card item's subtitle, first rule that applies: rediscover with a
// known last event "Last played " and livingAgo(now - last); top rated with
// a rating above 0 "★ %.1f", then " · %d" with the year truncated when the
// year is above 0; the first of "albumArtist", "artist", "year" and
// "studio" whose default text, trimmed, is neither empty nor "<nil>"; else
// empty.
std::string livingSubtitle(base::Time last, LivingRanking kind, base::Time now,
                           const core::Entity& e);

}  // namespace orvane::server::home
