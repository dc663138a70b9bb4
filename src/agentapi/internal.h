// Helpers the agent operations share across their files.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace orvane::agentapi {

// The most bytes of a free request text (a natural-language request, a
// ranking text, a search query) that an operation looks at.
inline constexpr std::size_t kMaxRequestTextBytes = 2000;

// The longest prefix of text of at most kMaxRequestTextBytes bytes that
// ends on a character boundary; longer texts would only cost time in the
// metadata scoring and the name search.
std::string_view cutRequestText(std::string_view text);
template <base::TemporaryString S>
std::string_view cutRequestText(S&&) = delete;

// Fails with "at most 2000 ids" when the list names more unique ids than
// an input list may.
base::Error checkInputIDs(const std::vector<std::string>& ids);

// The ids trimmed, blanks and repeats dropped, in their order.
std::vector<std::string> uniqueTrimmedIDs(const std::vector<std::string>& ids);

class Service;

// Reduces each list to its visible members, in order (repeats and blanks
// stay), with one visibility question for all of them.
base::Error keepVisibleInputs(Service& service, const base::Context& ctx,
                              std::initializer_list<std::vector<std::string>*> lists);

// A normalised thumb: 1 "up", -1 "down" or 0 "clear".
struct FeedbackThumb {
  int64_t value = 0;
  std::string direction{};
};

// The thumb of the first non-blank of direction and thumb (trimmed, any
// case), else of the sign of value; nullopt when neither says up or down.
std::optional<FeedbackThumb> feedbackThumb(std::string_view direction, std::string_view thumb,
                                           double value);

}  // namespace orvane::agentapi
