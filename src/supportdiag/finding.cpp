/*
 * Sorts findings by turning the severity text into a number and comparing that number, the code
 * and the library id as one tuple.
 */
#include "supportdiag/finding.h"

#include <algorithm>
#include <string_view>
#include <tuple>

namespace orvane::supportdiag {

namespace {

int findingSeverityRank(std::string_view severity) {
  if (severity == "error") return 0;
  if (severity == "warning") return 1;
  if (severity == "info") return 2;
  // Matching is exact, so "Error" with a capital ranks 3, after info.
  return 3;
}

}  // namespace

void sortFindings(std::vector<Finding>& findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    return std::forward_as_tuple(findingSeverityRank(a.severity), a.code, a.libraryId) <
           std::forward_as_tuple(findingSeverityRank(b.severity), b.code, b.libraryId);
  });
}

}  // namespace orvane::supportdiag
