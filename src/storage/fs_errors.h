// Operating-system errors as path errors: "open /x/y: no such file or
// directory" (operation, path, system text), with identities that callers
// test through any wrapping: base::Is(err, kErrNotExist) and friends, and the
// raw errno through ErrnoOf(err).
//
// Every storage provider reports file-system failures this way (the SMB
// provider reuses these helpers for the errno values libsmbclient reports),
// so callers classify failures the same way for every scheme.
#pragma once

#include <string_view>

#include "base/error.h"

namespace orvane::storage {

// Categories. Each per-errno error wraps the category it belongs to.
extern const base::Error kErrNotExist;    // "file does not exist": ENOENT, ENOTDIR
extern const base::Error kErrPermission;  // "permission denied": EACCES, EPERM
extern const base::Error kErrInvalid;     // "invalid argument": EINVAL, and bad view names
extern const base::Error kErrClosed;      // "file already closed"

// The error of one errno value: its message is the system's text starting in
// lower case ("no such file or directory"); it wraps its category, if any.
// The same errno always gives the same identity. errnum must not be 0.
base::Error ErrnoError(int errnum);

// "op path: <system text>" wrapping ErrnoError(errnum).
base::Error PathError(std::string_view op, std::string_view path, int errnum);
// "op path: <cause>" wrapping cause (e.g. kErrInvalid or kErrClosed).
base::Error PathError(std::string_view op, std::string_view path, const base::Error& cause);

// The errno carried anywhere in err's chain, 0 when none.
int ErrnoOf(const base::Error& err);

}  // namespace orvane::storage
