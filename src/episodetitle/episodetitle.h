// Episode titles taken from release file names: strip the release noise
// (resolution, source, codec, HDR and audio tags, bracketed parts, release
// group) and decide whether what is left says more than the episode numbers.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvane::episodetitle {

// The title trimmed, with bracketed parts and release tags replaced by
// blanks; streaming-service and language words and a trailing release group
// go only when the title carries release tags. Underscores (and dots, in a
// title without spaces) become spaces, " -._" is trimmed from both ends and
// the words are joined by single spaces. Empty for an empty or all-noise title.
std::string Clean(std::string_view title);

// False when the cleaned title is empty, a mere numbering ("Episode 5",
// "Ep.05", "Part 2", "Episode 1 & 2"), holds no letter or digit, or spells
// out the numbers ("S01E05", "Season 1 Episode 5"); true otherwise.
bool Meaningful(std::string_view title, int season, int episode);

// The comparison form of a title: trimmed, lower-cased, only Unicode letters
// and numbers kept, each run of anything else between them as one space.
std::string Normalize(std::string_view text);

}  // namespace orvane::episodetitle
