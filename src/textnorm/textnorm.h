// Text keys for name matching: tidy display text, the case-insensitive
// lookup key under which the catalogue matches names, and a coarse ASCII key.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvane::textnorm {

// Tidy display text: control characters (C0, DEL and C1 other than white
// space; NUL among them) and zero-width characters removed, invalid bytes as
// U+FFFD, NFC, trimmed, inner runs of tab/LF/FF/CR/space as one space.
std::string Clean(std::string_view s);

// Clean, then simple Unicode lower-casing.
std::string LookupKey(std::string_view s);

// The search fold: NFC, then simple Unicode lower-casing, then NFC again
// (lower case can compose further), nothing trimmed or removed; folded
// text folds to itself. The library search folds its query and the stored
// names it compares with it this way, so a name matches whether it or the
// query came composed or decomposed, and whatever the case of any letter
// (Å and å as well as A and a).
std::string SearchFold(std::string_view s);

// Coarse key: lower-cased, accents removed, only a-z and 0-9 kept, every
// other run of characters as one space, no leading or trailing space.
std::string Norm(std::string_view s);

}  // namespace orvane::textnorm
