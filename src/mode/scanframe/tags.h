// Helpers for the raw tag maps the folder modes read from audio files
// (audiotag::Tags::raw): tag keys differ in case and separators between
// formats and taggers, so keys are compared in a normal form. Stateless; safe
// from any thread.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace orvane::mode::scanframe {

// key trimmed and lower-cased, with every " ", "_" and "-" removed:
// " Read_By-x " gives "readbyx".
std::string NormalizeTagKey(std::string_view key);

// The trimmed value of the first entry of raw, in key order, whose normalised
// key equals the normalised form of one of keys and whose trimmed value is not
// empty; empty when there is none.
std::string FirstRawTag(const std::map<std::string, std::string>& raw,
                        std::initializer_list<std::string_view> keys);

}  // namespace orvane::mode::scanframe
