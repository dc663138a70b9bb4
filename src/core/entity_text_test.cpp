/*
 * Checks both text helpers, chiefly their blank and malformed inputs.
 */
#include "core/entity_text.h"

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

TEST(EntityTextTest, FirstNonEmptyString) {
  // The blank entries are skipped and the winner comes back trimmed, though "Help" is also usable.
  EXPECT_EQ(firstNonEmptyString({"", "  ", " Abbey Road ", "Help"}), "Abbey Road");
  EXPECT_EQ(firstNonEmptyString({" \t", ""}), "");
  EXPECT_EQ(firstNonEmptyString({}), "");
}

TEST(EntityTextTest, ModeFromType) {
  struct Case {
    std::string_view type, want;
  };
  // "tv.show.extra" proves the first dot decides.
  for (const Case& c : {Case{"music.album", "music"}, Case{"tv.show.extra", "tv"},
                        Case{"music", ""}, Case{".album", ""}, Case{"", ""}}) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(modeFromType(c.type), c.want);
  }
}

}  // namespace
}  // namespace orvane::core
