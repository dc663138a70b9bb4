// The media ignore rules: the input up to its first NUL byte is the content
// of a `.ignore` file, each line after it one path to match ("a/b/c"; a
// trailing "/" marks a folder). The rules are matched as the walk's root
// holds them and as a sub-folder "sub" extends them again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/media_ignore.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  std::string_view input = fuzz::AsText(data, size);
  const auto nul = input.find('\0');
  const std::string_view content = input.substr(0, nul);
  const std::string_view paths = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  const core::MediaIgnoreExtension root = core::ExtendMediaIgnore({}, content, {});
  const core::MediaIgnoreExtension sub = core::ExtendMediaIgnore(root.rules, content, {"sub"});

  std::vector<core::WildcardPattern> patterns;
  for (std::string_view line : fuzz::Lines(content)) {
    if (auto compiled = core::WildcardPattern::Compile(line)) patterns.push_back(*compiled);
  }

  for (std::string_view path : fuzz::Lines(paths)) {
    const bool isDir = path.ends_with('/');
    if (isDir) path.remove_suffix(1);
    std::vector<std::string> components;
    for (std::string_view rest = path;;) {
      const auto slash = rest.find('/');
      components.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    (void)root.rules.Match(components, isDir);
    (void)sub.rules.Match(components, isDir);
    for (const core::WildcardPattern& pattern : patterns) (void)pattern.Match(components.back());
  }
  return 0;
}
