// The key file of the secret store: 32 bytes from the cryptographic random
// source in a file of its own beside the catalogue, readable by the owner
// only, never inside the catalogue.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "secrets/sealer.h"

namespace orvane::secrets {

inline constexpr std::size_t kKeyFileSize = 32;

// The sealer over the key in the file at path. A missing file is made (mode
// 0600, its folder 0700 when the folder is missing too) with a new random
// key, and *created (when given) set; an existing one is read. A file of
// any other size than 32 bytes, one that grants its group or others any
// access, or anything but a regular file, is an error and is never
// replaced or changed: every secret sealed under it would be lost. Errors
// read "secret key file <path>: ...".
base::Result<std::unique_ptr<Sealer>> OpenKeyFile(const std::string& path, bool* created = nullptr);

}  // namespace orvane::secrets
