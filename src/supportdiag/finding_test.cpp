/*
 * Checks the order sortFindings gives a small mixed list by flattening the findings to text lines,
 * so that a failure prints the whole order at once.
 */
#include "supportdiag/finding.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::supportdiag {
namespace finding_test {

// The message comes last in the line and serves as a tag of the input position, which shows
// whether equal findings kept their order.
std::vector<std::string> order(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const Finding& f : fs)
    out.push_back(f.severity + " " + f.code + " " + f.libraryId + " " + f.message);
  return out;
}

// Findings "4" and "5" agree in severity, code and library, so only a stable sort is sure to keep
// 4 first. "3" came before both but moves behind them, because library b sorts after a.
TEST(SortFindingsTest, SeverityThenCodeThenLibraryKeepingTheOrderOfEquals) {
  std::vector<Finding> fs = {
      {.severity = "warning", .code = "a.first", .message = "1"},
      {.severity = "info", .code = "a.info", .message = "2"},
      {.severity = "error", .code = "library.folder_unreachable", .message = "3", .libraryId = "b"},
      {.severity = "error", .code = "library.folder_unreachable", .message = "4", .libraryId = "a"},
      {.severity = "error", .code = "library.folder_unreachable", .message = "5", .libraryId = "a"},
      {.severity = "error", .code = "db.x", .message = "6"},
  };
  sortFindings(fs);
  EXPECT_EQ(order(fs), (std::vector<std::string>{
                           "error db.x  6",
                           "error library.folder_unreachable a 4",
                           "error library.folder_unreachable a 5",
                           "error library.folder_unreachable b 3",
                           "warning a.first  1",
                           "info a.info  2",
                       }));
}

}  // namespace finding_test
}  // namespace orvane::supportdiag
