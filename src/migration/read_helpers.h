// Files and JSON members for the package's own inputs and outputs: whole
// files read with an optional size limit, private files written whole, and
// JSON members that hold maps of scalars.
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
// The error of ReadOwnerOnlyFile for a file that others may use.
extern const base::Error kErrNotOwnerOnly;

// Reads the whole file at path into out. With maxBytes at 0 or above the
// file must be a regular file of at most maxBytes bytes, checked before
// anything is read (kErrNotRegularFile, kErrFileTooLarge; a file that grows
// past the limit while it is read fails the same way). System errors read
// "open <path>: <reason>" or "read <path>: <reason>".
base::Error ReadWholeFile(const std::string& path, int64_t maxBytes, std::string& out);

// ReadWholeFile for a secret: the file must be a regular file (of at most
// maxBytes bytes unless maxBytes is negative) whose permissions grant its
// group and others no access (kErrNotOwnerOnly otherwise), checked on the
// opened file before anything is read.
base::Error ReadOwnerOnlyFile(const std::string& path, int64_t maxBytes, std::string& out);

// Writes data to path, created or truncated with permission 0600 (set again
// on an existing file). System errors read "open <path>: <reason>",
// "chmod ...", "write ..." or "close ...".
base::Error WritePrivateFile(const std::string& path, std::string_view data);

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
