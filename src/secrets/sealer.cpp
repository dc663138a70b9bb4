// The AES-256-GCM sealer: a fresh nonce per value, the tag checked on every
// open.
#include "secrets/sealer.h"

#include "base/base64.h"
#include "base/crypto.h"

namespace orvane::secrets {

const base::Error kErrNotSealed = base::Error::Sentinel("secret: value is not sealed");
const base::Error kErrCannotOpen = base::Error::Sentinel("secret: sealed value cannot be opened");

namespace {

class AESGCMSealer final : public Sealer {
 public:
  explicit AESGCMSealer(std::string key) : key_(std::move(key)) {}
  ~AESGCMSealer() override { base::Cleanse(key_); }

  base::Result<std::string> Seal(std::string_view secret) const override {
    // 96 random bits per value: a repeat is not to be expected within the
    // lifetime of any catalogue (far fewer than 2^32 seals under one key).
    const std::string nonce = base::RandomBytes(base::kAESGCMNonceSize);
    auto sealed = base::SealAESGCM(key_, nonce, secret);
    if (!sealed) return base::wrap(sealed.error(), "secret: seal");
    return std::string(kSealedPrefix) + base::EncodeBase64(nonce + *sealed);
  }

  base::Result<std::string> Open(std::string_view text) const override {
    if (!IsSealed(text)) return kErrNotSealed;
    auto raw = base::DecodeBase64Strict(text.substr(kSealedPrefix.size()));
    if (!raw || raw->size() < base::kAESGCMNonceSize + base::kAESGCMTagSize) {
      return kErrCannotOpen;
    }
    std::string_view bytes(*raw);
    auto opened = base::OpenAESGCM(key_, bytes.substr(0, base::kAESGCMNonceSize),
                                   bytes.substr(base::kAESGCMNonceSize));
    if (!opened) {
      if (opened.error().Is(base::kErrAESGCMAuth)) return kErrCannotOpen;
      return base::wrap(opened.error(), "secret: open");
    }
    return std::move(*opened);
  }

  bool IsSealed(std::string_view text) const override { return text.starts_with(kSealedPrefix); }

 private:
  std::string key_;
};

}  // namespace

base::Result<std::unique_ptr<Sealer>> NewAESGCMSealer(std::string_view key) {
  if (key.size() != base::kAESGCMKeySize) {
    return base::errorf("secret: key has {} bytes, want {}", key.size(), base::kAESGCMKeySize);
  }
  return std::unique_ptr<Sealer>(new AESGCMSealer(std::string(key)));
}

}  // namespace orvane::secrets
