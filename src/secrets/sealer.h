// Sealing secrets for storage: a secret the owner enters or the server makes
// is kept only as a sealed text, so that the catalogue file never holds it
// readable.
//
// Thread safety: a Sealer is immutable once made; every call is safe from
// any thread at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::secrets {

// "secret: value is not sealed": Open was given a text without the sealed
// form's prefix.
extern const base::Error kErrNotSealed;
// "secret: sealed value cannot be opened": the text is damaged, altered or
// was sealed under another key.
extern const base::Error kErrCannotOpen;

class Sealer {
 public:
  virtual ~Sealer() = default;
  // The sealed text of secret. Two seals of one secret differ.
  virtual base::Result<std::string> Seal(std::string_view secret) const = 0;
  // The secret that Seal turned into sealed. Fails with kErrNotSealed for a
  // text that is not in the sealed form, kErrCannotOpen for one that does
  // not authenticate under this sealer's key; never hands out garbage.
  virtual base::Result<std::string> Open(std::string_view sealed) const = 0;
  // Whether text is in this sealer's sealed form (its prefix only; Open
  // decides whether it authenticates). Anything else is a plain value.
  virtual bool IsSealed(std::string_view text) const = 0;
};

// The sealed form of the AES-256-GCM sealer: "sealed1:" then standard
// base64 (with padding) of the 12-byte nonce, the ciphertext and the
// 16-byte tag. A fresh random nonce is drawn for every seal.
inline constexpr std::string_view kSealedPrefix = "sealed1:";

// A sealer over a 32-byte AES-256 key; the key is copied and wiped when the
// sealer is destroyed. Fails for a key of another size.
base::Result<std::unique_ptr<Sealer>> NewAESGCMSealer(std::string_view key);

}  // namespace orvane::secrets
