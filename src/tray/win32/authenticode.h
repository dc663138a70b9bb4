// The Authenticode check of an executable before the tray starts it.
#pragma once

#include <memory>
#include <string>

#include "tray/platform.h"
#include "tray/win32/api.h"

namespace orvane::tray::win32 {

// Opens path for reading with read sharing only (no writer, no rename or
// delete can get in), then asks WinVerifyTrustEx for a trusted signature of
// that file and releases the verification state. On success the returned
// pin holds the file open until it is released, so the checked file is the
// one that gets started. Errors: "invalid executable path: %w",
// "Authenticode trust failed for <base name>: %w", "Authenticode state
// cleanup failed: %w". Borrows api, which must outlive the pin.
Result<std::shared_ptr<void>> verifyAuthenticode(const Api& api, const std::string& path);

// verifyAuthenticode as the supervisor's verifier.
PayloadVerifier AuthenticodeVerifier(const Api& api);

}  // namespace orvane::tray::win32
