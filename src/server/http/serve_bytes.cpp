// Content serving: ranges, conditional requests, content types and
// download names.
#include "server/http/serve_bytes.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "server/http/reply.h"

namespace orvane::server::http {

namespace {

// The extension of name's last path segment from its last ".", lower-cased;
// "" when the segment has no ".".
std::string extensionOf(std::string_view name) {
  // Going through baseName keeps a dot in a folder name from counting: "/music/vol.1/track" gives
  // "". The result includes its dot, as the table entries do, so "a.tar.GZ" gives ".gz".
  std::string seg = baseName(name);
  auto dot = seg.rfind('.');
  if (dot == std::string::npos) return "";
  return base::AsciiLower(std::string_view(seg).substr(dot));
}

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

}  // namespace

// Knows audio extensions alone, so "" also means "not browser audio": streamContentName uses it as
// that test.
std::string browserMediaContentType(std::string_view name) {
  static constexpr std::array<TypeEntry, 13> kTypes{{
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".m4b", "audio/mp4"},
      {".aac", "audio/aac"},
      {".wav", "audio/wav"},
      {".wave", "audio/wav"},
      {".aif", "audio/aiff"},
      {".aiff", "audio/aiff"},
      {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".weba", "audio/webm"},
  }};
  std::string ext = extensionOf(name);
  if (ext.empty()) return "";
  for (const auto& e : kTypes) {
    if (!e.ext.empty() && e.ext == ext) return std::string(e.type);
  }
  return "";
}

// Gives a name whose last extension can be looked up. A path that already ends in a known audio
// extension is kept; otherwise the extension stored with the file is appended, so "/data/17" with
// "flac" becomes "/data/17.flac". Lookups read the last extension alone, so one that is repeated
// by this does no harm.
std::string streamContentName(const core::File& file) {
  std::string_view ext = base::TrimSpace(file.extension);
  if (ext.starts_with(".")) ext.remove_prefix(1);
  if (!browserMediaContentType(file.path).empty() || ext.empty()) return file.path;
  return fmt::format("{}.{}", file.path, ext);
}

// Builds the name from the path's last segment and adds the stored extension just where the
// segment has none: "Song" with ".FLAC" gives "Song.FLAC". "Song.FLAC" with "flac" stays, as the
// comparison ignores letter case, and so does "Song.mp3" with "flac".
std::string downloadFileName(const core::File& file) {
  std::string name = baseName(file.path);
  std::string_view ext = base::TrimSpace(file.extension);
  if (ext.starts_with(".")) ext.remove_prefix(1);
  if (ext.empty()) return name;
  std::string suffix = "." + base::AsciiLower(ext);
  if (base::AsciiLower(name).ends_with(suffix)) return name;
  if (!extensionOf(name).empty()) return name;  // a name with its own extension stays
  return name + "." + std::string(ext);
}

std::string contentDisposition(std::string_view disposition, std::string_view name) {
  // The extended form says UTF-8, so a name of other bytes is first made
  // valid UTF-8, each stray byte as U+FFFD.
  std::string valid;
  // A view of either name or valid, so valid is declared outside the branch and must live until
  // the return.
  std::string_view filename = name;
  if (!base::IsValidUtf8(name)) {
    valid = base::ToValidUtf8(name);
    filename = valid;
  }
  auto isToken = [](unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) ==
           std::string_view::npos;
  };
  bool token = !filename.empty();
  bool printable = true;
  // The bytes are read as unsigned: as plain char, those from 0x80 on could be negative and pass
  // for control characters. One control byte, such as a line break, clears printable and so sends
  // the name to the encoded form.
  for (unsigned char c : filename) {
    if (!isToken(c)) token = false;
    if (c < 0x20 || c >= 0x7f) printable = false;
  }
  std::string out(disposition);
  if (filename.empty()) return out;
  if (token) return fmt::format("{}; filename={}", out, filename);
  if (printable) {
    std::string quoted;
    for (char c : filename) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    return fmt::format("{}; filename=\"{}\"", out, quoted);
  }
  // RFC 5987 ext-value: attr-chars stay, everything else is percent-encoded.
  std::string enc;
  for (unsigned char c : filename) {
    bool attr =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (attr) {
      enc.push_back(static_cast<char>(c));
    } else {
      enc += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("{}; filename*=UTF-8''{}", out, enc);
}

// Looks the extension up in a table that also covers video, images, text and archives. "" means
// unknown, which makes serveContent look at the content itself.
std::string contentTypeByExtension(std::string_view name) {
  static constexpr std::array<TypeEntry, 52> kTypes{{
      {".aac", "audio/aac"},
      {".aif", "audio/aiff"},
      {".aiff", "audio/aiff"},
      {".avi", "video/x-msvideo"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".flac", "audio/flac"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".m4b", "audio/mp4"},
      {".m4v", "video/x-m4v"},
      {".mjs", "text/javascript"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".mpeg", "video/mpeg"},
      {".mpg", "video/mpeg"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".opus", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".srt", "application/x-subrip"},
      {".svg", "image/svg+xml"},
      {".ts", "video/mp2t"},
      {".txt", "text/plain; charset=utf-8"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".wav", "audio/wav"},
      {".wave", "audio/wav"},
      {".weba", "audio/webm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".wma", "audio/x-ms-wma"},
      {".wmv", "video/x-ms-wmv"},
      {".xhtml", "application/xhtml+xml"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
      {".cbz", "application/vnd.comicbook+zip"},
      {".cbr", "application/vnd.comicbook-rar"},
      {".epub", "application/epub+zip"},
      {".dsf", "audio/x-dsf"},
      {".m3u8", "application/vnd.apple.mpegurl"},
  }};
  std::string ext = extensionOf(name);
  if (ext.empty()) return "";
  for (const auto& e : kTypes) {
    if (e.ext == ext) return std::string(e.type);
  }
  return "";
}

// Guesses a type from the first bytes. Markup is tried first, then fixed prefixes, then the RIFF
// and ftyp containers, and what remains is split into binary or text. It has an answer for every
// input: empty content comes out as text/plain.
std::string sniffContentType(std::string_view head) {
  head = head.substr(0, 512);
  // Markup is recognised after leading white space, letter case ignored.
  std::size_t ws = 0;
  while (ws < head.size() &&
         std::string_view("\t\n\x0c\r ").find(head[ws]) != std::string_view::npos)
    ++ws;
  // Sixteen bytes are enough: the longest signature, "<!doctype html", has 14 and one more is
  // needed for the character after it.
  std::string lowered = base::AsciiLower(head.substr(ws, 16));
  static constexpr std::array<std::string_view, 17> kHTML{"<!doctype html",
                                                          "<html",
                                                          "<head",
                                                          "<script",
                                                          "<iframe",
                                                          "<h1",
                                                          "<div",
                                                          "<font",
                                                          "<table",
                                                          "<a",
                                                          "<style",
                                                          "<title",
                                                          "<b",
                                                          "<body",
                                                          "<br",
                                                          "<p",
                                                          "<!--"};
  for (auto sig : kHTML) {
    // A tag counts only when a space or ">" follows, so "<p" doesn't match "<plist". That also
    // makes the order of the list irrelevant: "<body>" fails at "<b" because of the "o" and
    // matches later.
    if (lowered.starts_with(sig) && lowered.size() > sig.size()) {
      char next = lowered[sig.size()];
      if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
    if (sig == "<!--" && lowered.starts_with(sig)) return "text/html; charset=utf-8";
  }
  if (lowered.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (lowered.starts_with("<svg")) return "image/svg+xml";
  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  // Keep the array size equal to the number of entries. A slot left over would have an empty
  // prefix, which every content starts with. Prefixes that begin with a NUL byte pass their length
  // for the same reason: from a plain literal the view would end before its first byte.
  static constexpr std::array<Magic, 18> kMagic{{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"OggS\x00", "application/ogg"},
      {"ID3", "audio/mpeg"},
      {"fLaC", "audio/flac"},
      {"\x1a\x45\xdf\xa3", "video/webm"},
      {"PK\x03\x04", "application/zip"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"Rar!\x1a\x07", "application/x-rar-compressed"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00\x61\x73\x6d", 4), "application/wasm"},
  }};
  for (const auto& m : kMagic) {
    if (head.starts_with(m.prefix)) return std::string(m.type);
  }
  // In a RIFF file bytes 4 to 7 hold the size, so the kind is read from offset 8. Other kinds go
  // on to the checks below.
  if (head.size() >= 12 && head.starts_with("RIFF")) {
    auto kind = head.substr(8, 4);
    if (kind == "WEBP") return "image/webp";
    if (kind == "WAVE") return "audio/wave";
    if (kind == "AVI ") return "video/avi";
  }
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "video/mp4";
  for (unsigned char c : head) {
    // Control bytes that don't occur in text mark the content as binary. Tab, line feed, form
    // feed, carriage return and escape are let through, and so are bytes from 0x80 on, which UTF-8
    // text contains.
    bool binary = c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// True for types that a browser may run as a page or script. Parameters and letter case are
// dropped first, so "Text/HTML; charset=utf-8" is compared as "text/html".
bool browserRunnableType(std::string_view type) {
  std::string t = base::AsciiLower(base::TrimSpace(type.substr(0, type.find(';'))));
  if (t.ends_with("+xml")) return true;  // SVG, XHTML, Atom, ...
  static constexpr std::array<std::string_view, 9> kRunnable{"text/html",
                                                             "text/xml",
                                                             "application/xml",
                                                             "text/javascript",
                                                             "application/javascript",
                                                             "application/x-javascript",
                                                             "text/ecmascript",
                                                             "application/ecmascript",
                                                             "text/xsl"};
  return std::find(kRunnable.begin(), kRunnable.end(), t) != kRunnable.end();
}

// --- conditional requests ---

namespace {

// kNone means that the header is absent or can't be applied, which lets serveContent turn to the
// next one. kTrue and kFalse say whether the stated condition holds.
enum class Cond { kNone, kTrue, kFalse };

struct ETag {
  std::string opaque;  // with its quotes
  bool weak = false;
};

// The entity tags of a comma-separated header value; "*" is returned as an
// opaque "*". Malformed members end the list.
std::vector<ETag> parseETags(std::string_view value) {
  // Each round takes one tag off the front of value. For `"a", W/"b"` the result is "a" strong and
  // "b" weak. Tags read before a malformed member are kept.
  std::vector<ETag> out;
  while (true) {
    value = base::TrimSpace(value);
    while (value.starts_with(",")) value = base::TrimSpace(value.substr(1));
    if (value.empty()) break;
    if (value.starts_with("*")) {
      out.push_back({"*", false});
      value.remove_prefix(1);
      continue;
    }
    ETag tag;
    if (value.starts_with("W/")) {
      tag.weak = true;
      value.remove_prefix(2);
    }
    if (!value.starts_with("\"")) break;
    auto close = value.find('"', 1);
    if (close == std::string_view::npos) break;
    tag.opaque = std::string(value.substr(0, close + 1));
    out.push_back(std::move(tag));
    value.remove_prefix(close + 1);
  }
  return out;
}

// The response's own tag must be a single one. Without it nothing matches by tag, though a "*" in
// a request still does.
std::optional<ETag> parseOwnETag(std::string_view value) {
  auto tags = parseETags(value);
  if (tags.size() != 1 || tags[0].opaque == "*") return std::nullopt;
  return tags[0];
}

// Strong comparison refuses a weak tag on either side, because weak tags don't promise identical
// bytes. If-Match and If-Range use it; If-None-Match needs just weakMatch.
bool strongMatch(const ETag& a, const std::optional<ETag>& b) {
  return b && !a.weak && !b->weak && a.opaque == b->opaque;
}
bool weakMatch(const ETag& a, const std::optional<ETag>& b) { return b && a.opaque == b->opaque; }

// Seconds since the epoch of an HTTP date (IMF-fixdate, RFC 850 or asctime).
std::optional<int64_t> parseHTTPDate(std::string_view text) {
  std::string s(base::TrimSpace(text));
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A fresh tm for each layout, so that fields set by a failed attempt don't leak into the next.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), layout, &tm);
    // The layout must consume the whole text. timegm reads the fields as UTC, whatever time zone
    // the server runs in.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

// The inverse of parseHTTPDate for its first layout: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
// Whole seconds are all the format holds.
std::string httpDate(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool getOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond checkIfMatch(const Request& r, const std::optional<ETag>& own) {
  // Has rather than a test for empty text: a header that is present but holds no usable tag must
  // fail the condition and not count as absent.
  if (!r.headers.Has("If-Match")) return Cond::kNone;
  for (const auto& tag : parseETags(r.headers.Get("If-Match"))) {
    if (tag.opaque == "*" || strongMatch(tag, own)) return Cond::kTrue;
  }
  return Cond::kFalse;
}

Cond checkIfUnmodifiedSince(const Request& r, const std::optional<int64_t>& mod) {
  std::string v = r.headers.Get("If-Unmodified-Since");
  if (v.empty() || !mod) return Cond::kNone;
  auto t = parseHTTPDate(v);
  // A date that can't be parsed makes the header count as absent, as does content without a
  // modification time.
  if (!t) return Cond::kNone;
  return *mod <= *t ? Cond::kTrue : Cond::kFalse;
}

// The sense is the reverse of checkIfMatch: a tag that matches makes the condition false, and
// serveContent then answers 304 or 412. A header with no usable tag gives kTrue, which still keeps
// If-Modified-Since from being looked at.
Cond checkIfNoneMatch(const Request& r, const std::optional<ETag>& own) {
  if (!r.headers.Has("If-None-Match")) return Cond::kNone;
  for (const auto& tag : parseETags(r.headers.Get("If-None-Match"))) {
    if (tag.opaque == "*" || weakMatch(tag, own)) return Cond::kFalse;
  }
  return Cond::kTrue;
}

Cond checkIfModifiedSince(const Request& r, const std::optional<int64_t>& mod) {
  if (!getOrHead(r)) return Cond::kNone;
  std::string v = r.headers.Get("If-Modified-Since");
  if (v.empty() || !mod) return Cond::kNone;
  auto t = parseHTTPDate(v);
  if (!t) return Cond::kNone;
  // Equal times count as not modified, since a client sends back the very Last-Modified it was
  // given.
  return *mod <= *t ? Cond::kFalse : Cond::kTrue;
}

// Decides whether the client's partial copy still belongs to this content. kFalse makes
// serveContent drop the Range header and send everything, so old and new bytes are never joined.
Cond checkIfRange(const Request& r, const std::optional<ETag>& own,
                  const std::optional<int64_t>& mod) {
  if (!getOrHead(r)) return Cond::kNone;
  const std::string ifRange = r.headers.Get("If-Range");
  std::string v(base::TrimSpace(ifRange));
  if (v.empty()) return Cond::kNone;
  if (v.starts_with("\"") || v.starts_with("W/")) {
    auto tag = parseOwnETag(v);
    return tag && strongMatch(*tag, own) ? Cond::kTrue : Cond::kFalse;
  }
  if (!mod) return Cond::kFalse;
  auto t = parseHTTPDate(v);
  // Here the date must be equal, not merely later: it stands for one exact version, as a strong
  // tag does.
  return t && *t == *mod ? Cond::kTrue : Cond::kFalse;
}

// A 304 has no body, so headers that describe one are removed. Last-Modified goes as well when an
// ETag is there, as the tag is the more exact of the two.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("ETag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// --- ranges ---

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // The last position is inclusive: start 0 and length 500 of 1000 give "bytes 0-499/1000". A
  // length of 0 can't be expressed, and parseRange never produces one.
  std::string contentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// kMalformed is a header that can't be read. kNoOverlap is a well-formed one in which every range
// lies outside the content; serveContent adds the real size to that answer.
enum class RangeParse { kOk, kMalformed, kNoOverlap };

// The most ranges one request is served as asked; nginx's max_ranges answers
// the whole content past its limit the same way.
constexpr std::size_t kMaxRanges = 100;

std::optional<int64_t> parseDigits(std::string_view s) {
  // Eighteen digits always fit in an int64_t, so the loop below needs no overflow check.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Turns the header into ranges clipped to the content. With size 1000, "0-499" gives start 0 and
// length 500, "-200" gives 800 and 200, "900-2000" gives 900 and 100, and "1000-" overlaps
// nothing. After kMalformed, out may hold the ranges read before the error, so it must not be
// used.
RangeParse parseRange(std::string_view header, int64_t size, std::vector<ByteRange>& out) {
  static constexpr std::string_view kPrefix = "bytes=";
  header = base::TrimSpace(header);
  if (!header.starts_with(kPrefix)) return RangeParse::kMalformed;
  std::string_view rest = header.substr(kPrefix.size());
  bool noOverlap = false;
  bool any = false;
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    // Empty pieces between commas are skipped, but a header made of nothing else leaves any false
    // and is malformed.
    if (!piece.empty()) {
      any = true;
      auto dash = piece.find('-');
      if (dash == std::string_view::npos) return RangeParse::kMalformed;
      std::string_view first = base::TrimSpace(piece.substr(0, dash));
      std::string_view last = base::TrimSpace(piece.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last n bytes.
        auto n = parseDigits(last);
        if (!n) return RangeParse::kMalformed;
        // A suffix longer than the content means all of it. "-0", or any suffix of empty content,
        // selects no bytes.
        int64_t len = std::min(*n, size);
        if (len == 0) {
          noOverlap = true;
        } else {
          out.push_back({size - len, len});
        }
      } else {
        auto start = parseDigits(first);
        if (!start) return RangeParse::kMalformed;
        std::optional<int64_t> end;
        if (!last.empty()) {
          end = parseDigits(last);
          if (!end || *start > *end) return RangeParse::kMalformed;
        }
        if (*start >= size) {
          noOverlap = true;
        } else {
          int64_t stop = end ? std::min(*end, size - 1) : size - 1;
          out.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return RangeParse::kMalformed;
  // One usable range is enough: "0-99,5000-" on 1000 bytes gives just the first, and the other is
  // dropped without an error.
  if (out.empty() && noOverlap) return RangeParse::kNoOverlap;
  return RangeParse::kOk;
}

constexpr std::size_t kCopyChunk = 1 << 20;

// Two chunk buffers: one being written while the next is read.
struct CopyBuffers {
  std::unique_ptr<char[]> a;
  std::unique_ptr<char[]> b;
};

// Reads up to want bytes (less only at the end of the content).
base::Result<std::size_t> readChunk(core::ReadSeekCloser& content, char* buf, std::size_t want) {
  std::size_t have = 0;
  while (have < want) {
    auto got = content.Read(buf + have, want - have);
    if (!got) return got.error();
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

// Copies length bytes from start to w in large reads. While one chunk is
// being written (the adapter hands it to the socket without copying it
// again), the next one is read, so disk and socket work side by side.
base::Error copyRange(ResponseWriter& w, core::ReadSeekCloser& content, int64_t start,
                      int64_t length, CopyBuffers& bufs) {
  // Needed for empty content: without it the first read would return 0 and be reported as an
  // unexpected end.
  if (length <= 0) return {};
  auto pos = content.Seek(start, core::SeekOrigin::kStart);
  if (!pos) return pos.error();
  // Buffers are made on first use and stay in bufs, so a request with several ranges allocates
  // them once. The second is made only when a range needs more than one chunk.
  if (!bufs.a) bufs.a = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  auto chunkOf = [](int64_t left) {
    return static_cast<std::size_t>(std::min<int64_t>(left, kCopyChunk));
  };
  auto got = readChunk(content, bufs.a.get(), chunkOf(length));
  while (true) {
    if (!got) return got.error();
    // Bytes are still owed at this point, so a read of nothing means that the content became
    // shorter than the size announced in Content-Length.
    if (*got == 0) return base::Error::New("unexpected end of content");
    const std::size_t n = *got;
    length -= static_cast<int64_t>(n);
    std::future<base::Result<std::size_t>> next;
    if (length > 0) {
      if (!bufs.b) bufs.b = std::make_unique_for_overwrite<char[]>(kCopyChunk);
      // At most one read runs at a time: the previous one has finished before this starts, so
      // content is never used by two threads. For 2.5 MiB the chunks are 1 MiB, 1 MiB and 0.5 MiB.
      next = std::async(std::launch::async, [&content, buf = bufs.b.get(), want = chunkOf(length)] {
        return readChunk(content, buf, want);
      });
    }
    base::Error err = w.Write(std::string_view(bufs.a.get(), n));
    if (!next.valid()) return err;
    // Wait for the read before looking at err. It uses content and the second buffer, which must
    // not be touched or freed until it is done.
    got = next.get();
    if (err) return err;
    // The chunk just read becomes the one to write, and the written buffer is free for the next
    // read.
    std::swap(bufs.a, bufs.b);
  }
}

// Bodies from this size on are sent from the local descriptor (the kernel
// hands the file's pages to the socket); shorter ones are copied, which
// costs less than the extra system calls for a few pages.
constexpr int64_t kSendFileMinBytes = 64 << 10;

// Sends one stretch of the body: from the local descriptor when it is long
// and the writer takes it zero-copy, otherwise read from content and written.
base::Error sendRange(ResponseWriter& w, core::ReadSeekCloser& content, int localFd, int64_t start,
                      int64_t length, CopyBuffers& bufs) {
  // A failed SendFile isn't retried by copying: part of the stretch may have gone out already.
  if (localFd >= 0 && length >= kSendFileMinBytes && w.CanSendFile()) {
    return w.SendFile(localFd, start, length);
  }
  return copyRange(w, content, start, length, bufs);
}

}  // namespace

// Answers with the content, part of it, or no body. The caller sets ETag, if there is one, on w
// beforehand, since it is read from the response's own headers. The order is fixed: preconditions,
// size, content type, ranges, then headers and body. Everything that can still change the status
// comes before the first WriteHeader.
void serveContent(ResponseWriter& w, const Request& r, std::string_view name,
                  core::ReadSeekCloser& content, const ContentInfo& info) {
  Headers& h = w.header();
  h.Set("X-Content-Type-Options", "nosniff");
  const std::optional<ETag> own = parseOwnETag(h.Get("ETag"));
  const std::optional<int64_t>& mod = info.modTimeUnix;
  if (mod) h.Set("Last-Modified", httpDate(*mod));

  // Preconditions, in the order RFC 9110 gives them.
  Cond c = checkIfMatch(r, own);
  // The date is consulted only when If-Match is absent, because the tag is the more exact
  // condition. If-None-Match and If-Modified-Since are paired in the same way below.
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(r, mod);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return;
  }
  switch (checkIfNoneMatch(r, own)) {
    case Cond::kFalse:
      // A match means the client's copy is current, which is good news for a read but a failed
      // condition for other methods.
      if (getOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    case Cond::kNone:
      if (checkIfModifiedSince(r, mod) == Cond::kFalse) {
        writeNotModified(w);
        return;
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string rangeHeader = r.headers.Get("Range");
  if (!rangeHeader.empty() && checkIfRange(r, own, mod) == Cond::kFalse) rangeHeader.clear();

  auto end = content.Seek(0, core::SeekOrigin::kEnd);
  if (!end) {
    writePlainError(w, 500, "seeker can't seek");
    return;
  }
  // The size comes from content, and every length and range below is based on it. The position is
  // left at the end, so whoever reads next must seek first, as copyRange does.
  const int64_t size = *end;
  int localFd = info.localFd;
  if (localFd >= 0) {
    struct stat st {};
    // The descriptor is used just when it is a regular file of the same size as content. Otherwise
    // the bytes are copied from content, so that they agree with the announced length.
    if (::fstat(localFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) localFd = -1;
  }

  CopyBuffers buf;
  // A type vouched for by the caller replaces a Content-Type already set and also skips the
  // runnable check below. Without one, a type already set is kept, then the extension decides, and
  // the content is looked at last.
  if (!info.vouchedType.empty()) {
    h.Set("Content-Type", info.vouchedType);
  } else if (!h.Has("Content-Type")) {
    std::string type = contentTypeByExtension(name);
    if (type.empty()) {
      auto at = content.Seek(0, core::SeekOrigin::kStart);
      std::string head(512, '\0');
      std::size_t have = 0;
      // A failed seek or read isn't reported here: the guess is made from the bytes at hand, and a
      // lasting failure shows up when the body is sent.
      while (at && have < head.size()) {
        auto got = content.Read(head.data() + have, head.size() - have);
        if (!got || *got == 0) break;
        have += *got;
      }
      head.resize(have);
      type = sniffContentType(head);
    }
    h.Set("Content-Type", type);
  }
  // With nosniff set, a browser takes the type as given, so an .html or .svg file is offered as
  // plain bytes and not run as a page, unless the caller vouched for it.
  if (info.vouchedType.empty() && browserRunnableType(h.Get("Content-Type"))) {
    h.Set("Content-Type", "application/octet-stream");
  }
  // Copied now, because a multipart answer replaces the header while each part still has to name
  // the content's own type.
  const std::string contentType = h.Get("Content-Type");

  std::vector<ByteRange> ranges;
  int status = 200;
  if (!rangeHeader.empty()) {
    switch (parseRange(rangeHeader, size, ranges)) {
      case RangeParse::kMalformed:
        writePlainError(w, 416, "invalid range");
        return;
      case RangeParse::kNoOverlap:
        h.Set("Content-Range", fmt::format("bytes */{}", size));
        writePlainError(w, 416, "invalid range: failed to overlap");
        return;
      case RangeParse::kOk: {
        // Asking for more bytes than the file holds (overlapping ranges), or
        // for more ranges than a player ever sends, is answered with the
        // whole file rather than amplified into a part and a read per range.
        int64_t sum = 0;
        for (const auto& br : ranges) sum += br.length;
        // For 1000 bytes, "0-,0-" asks for 2000 and gets the whole content with 200. Clearing
        // ranges is what selects the last branch below.
        if (sum > size || ranges.size() > kMaxRanges) ranges.clear();
        break;
      }
    }
  }

  h.Set("Accept-Ranges", "bytes");
  // HEAD takes the same path and gets the same status and headers, including Content-Length; just
  // the body is left out.
  const bool head = r.method == "HEAD";
  if (ranges.size() == 1) {
    status = 206;
    h.Set("Content-Range", ranges[0].contentRange(size));
    h.Set("Content-Length", std::to_string(ranges[0].length));
    w.WriteHeader(status);
    if (!head) (void)sendRange(w, content, localFd, ranges[0].start, ranges[0].length, buf);
    return;
  }
  // The part headers are built before anything is sent, because Content-Length must count them
  // exactly. Total adds up the same pieces that the loop below writes, so a change to one needs
  // the same change to the other.
  if (ranges.size() > 1) {
    const std::string boundary =
        base::HexLower(reinterpret_cast<const uint8_t*>(base::RandomBytes(15).data()), 15);
    std::vector<std::string> partHeads;
    int64_t total = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a boundary belongs to the boundary and not to the preceding part's
      // data, so the first part goes without it.
      std::string ph =
          fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                      i == 0 ? "" : "\r\n", boundary, ranges[i].contentRange(size), contentType);
      total += static_cast<int64_t>(ph.size()) + ranges[i].length;
      partHeads.push_back(std::move(ph));
    }
    // With the boundary's 30 hex digits this is 38 bytes.
    const std::string closing = fmt::format("\r\n--{}--\r\n", boundary);
    total += static_cast<int64_t>(closing.size());
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.Set("Content-Length", std::to_string(total));
    w.WriteHeader(206);
    if (head) return;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The status is already sent, so an error can only end the answer early.
      if (w.Write(partHeads[i])) return;
      if (copyRange(w, content, ranges[i].start, ranges[i].length, buf)) return;
    }
    (void)w.Write(closing);
    return;
  }
  // The whole content, either because no range applies or because the ranges were cleared above.
  h.Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (!head) (void)sendRange(w, content, localFd, 0, size, buf);
}

}  // namespace orvane::server::http
