// Small text rules on entity records that several readers share: the first
// usable text of a list of candidates, and the mode an entity type belongs
// to.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace orvane::core {

// The first text that is not blank, trimmed of white space; "" when all are
// blank.
std::string firstNonEmptyString(std::initializer_list<std::string_view> texts);

// The part of an entity type before its first dot ("music" for
// "music.album"); "" when the type has no dot or begins with one.
std::string modeFromType(std::string_view type);

}  // namespace orvane::core
