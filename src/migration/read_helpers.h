// Reading for the package's own inputs: whole files with an optional size
// limit, and JSON members that hold maps of scalars.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orvane::migration {

// The errors of ReadWholeFile's limit checks, to test with Is().
extern const base::Error kErrNotRegularFile;
extern const base::Error kErrFileTooLarge;

// Reads the whole file at path into out. With maxBytes at 0 or above the
// file must be a regular file of at most maxBytes bytes, checked before
// anything is read (kErrNotRegularFile, kErrFileTooLarge; a file that grows
// past the limit while it is read fails the same way). System errors read
// "open <path>: <reason>" or "read <path>: <reason>".
base::Error ReadWholeFile(const std::string& path, int64_t maxBytes, std::string& out);

// The member key of obj as a map of scalars (each value read as
// base::ReadMember reads one); a missing or null member leaves out as it is.
template <typename V>
base::Error ReadMemberMap(const base::JsonObject& obj, std::string_view key,
                          std::map<std::string, V>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return base::Error();
  if (!it->value().is_object()) return base::errorf("json: member {} is not an object", key);
  const auto& inner = it->value().get_object();
  std::map<std::string, V> m;
  for (const auto& kv : inner) {
    V v{};
    if (auto err = base::ReadMember(inner, kv.key(), v)) return base::wrap(err, key);
    m[std::string(kv.key())] = v;
  }
  out = std::move(m);
  return base::Error();
}

}  // namespace orvane::migration
