// The text codecs over arbitrary bytes: base64 in both forms, gzip, UTF-8
// repair, rune conversion, truncation and normalisation, and HTML
// references. Encoded bytes decode back to themselves, an accepted
// URL-safe text is exactly the encoding of what it decodes to, an inflated
// stream stays within its bound, repaired text is valid UTF-8, and valid
// text survives runes, truncation and NFC unchanged in kind.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "base/gzip.h"
#include "base/html_entities.h"
#include "base/text.h"
#include "fuzz/fuzz_input.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "text_codecs_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string_view text = fuzz::AsText(data, size);

  check(base::DecodeBase64Strict(base::EncodeBase64(text)) == std::string(text),
        "base64 does not decode back");
  check(base::DecodeBase64URLStrict(base::EncodeBase64URL(text)) == std::string(text),
        "URL-safe base64 does not decode back");
  if (auto bytes = base::DecodeBase64URLStrict(text)) {
    check(base::EncodeBase64URL(*bytes) == text, "accepted URL-safe base64 is not canonical");
  }
  if (auto bytes = base::DecodeBase64Strict(text)) {
    check(base::DecodeBase64Strict(base::EncodeBase64(*bytes)) == *bytes,
          "decoded base64 does not round-trip");
  }

  constexpr std::size_t kBound = 1 << 16;
  if (auto inflated = base::Gunzip(text, kBound)) {
    check(inflated->size() <= kBound, "gunzip went past its bound");
  }
  if (auto zipped = base::Gzip(text)) {
    auto back = base::Gunzip(*zipped);
    check(back && *back == text, "gzip does not gunzip back");
  }

  const std::string valid = base::ToValidUtf8(text);
  check(base::IsValidUtf8(valid), "repaired text is not valid UTF-8");
  check(base::IsValidUtf8(text) == (valid == text), "repair changed valid text");
  check(base::FromRunes(base::ToRunes(valid)) == valid, "runes do not give the text back");
  check(base::RuneCount(valid) == base::ToRunes(valid).size(), "rune count differs");
  check(base::IsValidUtf8(base::TruncateUtf8(valid, size / 2)), "truncation cut a character");
  const std::string nfc = base::NormalizeNFC(valid);
  check(base::IsValidUtf8(nfc) && base::NormalizeNFC(nfc) == nfc, "NFC is not stable");
  (void)base::NormalizeNFKD(valid);
  (void)base::ToLowerSimple(text);
  (void)base::FoldKey(text);
  (void)base::UnescapeHTML(text);
  return 0;
}
