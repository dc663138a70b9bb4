// The web client's files as the build embeds them: the table that the build
// step writes from the client's folder (generated, see webembed).
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::server::embedded {

struct EmbeddedFile {
  std::string_view path;  // relative, such as "icons/orvane-icon.svg"
  std::string_view contentType;
  std::string_view bytes;
};

extern const EmbeddedFile kFiles[];  // sorted by path
extern const std::size_t kFileCount;
// The page's content-security policy; "" when the client has no page.
extern const std::string_view kPolicy;

}  // namespace orvane::server::embedded
