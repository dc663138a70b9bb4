// The test helpers that need OpenSSL and minizip, kept out of the header.
#include "selfupdate/testutil.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

namespace orvane::selfupdate::testutil {

namespace {

EVP_PKEY* pkey(void* key) { return static_cast<EVP_PKEY*>(key); }

}  // namespace

// Generates a fresh key pair for this object. key_ owns it until the destructor frees it, which is
// why copying is deleted in the header.
Signer::Signer() {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(pctx);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen(pctx, &key);
  key_ = key;
  EVP_PKEY_CTX_free(pctx);
}

Signer::~Signer() { EVP_PKEY_free(pkey(key_)); }

// Exports the raw 32-byte key, not a PEM or DER wrapping, so the text is 44 characters and has the
// form CheckWithPublicKey takes.
std::string Signer::PublicKeyBase64() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(pkey(key_), raw, &len);
  return base::EncodeBase64(std::string_view(reinterpret_cast<char*>(raw), len));
}

std::string Signer::SignBase64(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the whole message must go through the
  // one-shot EVP_DigestSign.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey(key_));
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(md);
  return base::EncodeBase64(std::string_view(reinterpret_cast<char*>(sig), len));
}

// minizip writes to a path here, so the archive is built in a temporary file, read back and
// removed. Any failure while building aborts the test process.
std::string BuildZip(const std::vector<ZipEntry>& entries) {
  std::string tmpl = (fs::temp_directory_path() / "selfupdate-zip-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) std::abort();
  close(fd);
  zipFile zf = zipOpen64(tmpl.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) std::abort();
  for (const auto& e : entries) {
    zip_fileinfo info{};
    bool dir = !e.name.empty() && e.name.back() == '/';
    if (dir) info.external_fa = 0x10;
    // Method 0 stores the content verbatim, so a test can find and alter its bytes in the result.
    int method = e.stored || dir ? 0 : Z_DEFLATED;
    if (zipOpenNewFileInZip64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                              method == 0 ? 0 : Z_DEFAULT_COMPRESSION, 0) != ZIP_OK ||
        zipWriteInFileInZip(zf, e.content.data(), static_cast<unsigned>(e.content.size())) !=
            ZIP_OK ||
        zipCloseFileInZip(zf) != ZIP_OK) {
      std::abort();
    }
  }
  // Closing writes the central directory, so the file is a complete archive only after this and
  // must not be read earlier.
  zipClose(zf, nullptr);
  std::string bytes = ReadFile(tmpl);
  fs::remove(tmpl);
  return bytes;
}

}  // namespace orvane::selfupdate::testutil
