// Chiptune header readers. Every field is read from an in-memory buffer with
// bounds checks; a reader that meets a short or foreign header returns its
// defaults instead of failing.
#include "mode/music/chiptune_headers.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace orvane::mode::music {

namespace {

// Reads four bytes, lowest first: 10 01 00 00 (hex) is 0x110, or 272. The casts to unsigned char
// keep a byte such as 0xE9 from being sign-extended into the higher bits. Nothing is checked here;
// the caller must have at + 4 bytes.
uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

// The readers start from this value, so an early return still reports the system, with one song
// and no texts.
ChiptuneInfo defaults(std::string system) {
  ChiptuneInfo info;
  info.system = std::move(system);
  return info;
}

// Printable ASCII only, trimmed.
std::string printable(std::string_view b) {
  std::string out;
  for (char c : b) {
    const auto u = static_cast<unsigned char>(c);
    // Other bytes are dropped, not replaced: "Composer \xe9One" becomes "Composer One".
    if (u >= 0x20 && u <= 0x7E) out += c;
  }
  return std::string(base::TrimSpace(out));
}

// Bytes [from, to] (inclusive) of the data; the caller has checked the size.
std::string_view field(std::string_view data, std::size_t from, std::size_t to) {
  // Both ends count, hence the + 1: bytes 14 to 45 are 32 characters.
  return data.substr(from, to - from + 1);
}
// Deleted so that passing a temporary string does not compile: the returned view would outlive its
// text.
template <base::TemporaryString S>
std::string_view field(S&& data, std::size_t from, std::size_t to) = delete;

}  // namespace

std::string fixedString(std::string_view f) {
  // The cut must precede printable, which drops NULs and would otherwise join the name to
  // leftovers: "Name\0junk" would read "Namejunk".
  const std::size_t nul = f.find('\0');
  if (nul != std::string_view::npos) f = f.substr(0, nul);
  std::string out = printable(f);
  if (out == "<?>" || out == "?") return "";
  return out;
}

// Text after the last NUL counts as a string too, so data ending in NUL first yields an empty last
// entry, removed below. Inner empty strings stay because the position is the song index:
// "a\0\0b\0\0" gives "a", "", "b".
std::vector<std::string> splitNUL(std::string_view data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nul = data.find('\0', start);
    if (nul == std::string_view::npos) {
      out.push_back(printable(data.substr(start)));
      break;
    }
    out.push_back(printable(data.substr(start, nul - start)));
    start = nul + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string decodeUTF16(const std::vector<uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const uint16_t u = units[i];
    char32_t cp = u;
    // The bounds test stands before the look at the next unit, so a high surrogate at the very end
    // counts as unpaired.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // For D83C DFB5 this is 0x10000 + (0x3C << 10) + 0x3B5 = 0x1F3B5. The extra step of i then
      // skips the low half.
      cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Only this one unit is replaced; the next is decoded on its own, so D800 followed by "x"
      // gives U+FFFD and "x".
      cp = 0xFFFD;
    }
    base::AppendRune(out, cp);
  }
  return std::string(base::TrimSpace(out));
}

std::vector<std::string> splitUTF16NUL(std::string_view data) {
  std::vector<std::string> out;
  std::vector<uint16_t> current;
  // Needs two whole bytes per unit, so an odd last byte is ignored.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const uint16_t unit = static_cast<uint16_t>(static_cast<unsigned char>(data[i]) |
                                                (static_cast<unsigned char>(data[i + 1]) << 8));
    if (unit == 0) {
      out.push_back(decodeUTF16(current));
      current.clear();
    } else {
      current.push_back(unit);
    }
  }
  // An unterminated last string is kept if it has any unit. Empty terminated strings were kept
  // above because parseVGM picks its texts by position.
  if (!current.empty()) out.push_back(decodeUTF16(current));
  return out;
}

// A header of fixed layout (NSF, GBS): a magic, one byte of song count (0
// leaves the default) and the title and artist as fixed text fields.
struct FixedHeader {
  const char* system;
  // Must be greater than songCountAt and the last byte of both fields, since it is the only size
  // check before they are read.
  std::size_t minSize;
  std::string_view magic;
  std::size_t songCountAt;
  std::pair<std::size_t, std::size_t> title;  // first and last byte
  std::pair<std::size_t, std::size_t> artist;
};

ChiptuneInfo parseFixedHeader(std::string_view data, const FixedHeader& h) {
  ChiptuneInfo info = defaults(h.system);
  if (data.size() < h.minSize || !data.starts_with(h.magic)) return info;
  // Read as unsigned, so counts of 128 to 255 do not turn negative.
  if (const auto songs = static_cast<unsigned char>(data[h.songCountAt]); songs != 0) {
    info.songCount = songs;
  }
  info.title = fixedString(field(data, h.title.first, h.title.second));
  info.artist = fixedString(field(data, h.artist.first, h.artist.second));
  return info;
}

ChiptuneInfo parseNSF(std::string_view data) {
  return parseFixedHeader(data, FixedHeader{"NES", 128, "NESM\x1A", 6, {14, 45}, {46, 77}});
}

ChiptuneInfo parseNSFe(std::string_view data) {
  ChiptuneInfo info = defaults("NES");
  if (data.size() < 8 || !data.starts_with("NSFE")) return info;
  std::size_t offset = 4;
  // Each chunk is a 4-byte length, a 4-byte id and a body. offset never passes the size, because
  // end is checked before it is taken over, so the subtraction cannot wrap.
  while (data.size() - offset >= 8) {
    const uint64_t n = le32(data, offset);
    const std::string_view id = data.substr(offset + 4, 4);
    const uint64_t end = offset + 8 + n;
    // A chunk that claims more than is left ends the walk; what earlier chunks gave is kept. The
    // 64-bit sum cannot overflow with a 32-bit length.
    if (end > data.size()) break;
    const std::string_view chunk = data.substr(offset + 8, static_cast<std::size_t>(n));
    if (id == "auth") {
      const auto strings = splitNUL(chunk);
      if (!strings.empty()) info.title = strings[0];
      if (strings.size() > 1) info.artist = strings[1];
    } else if (id == "tlbl") {
      info.trackNames = splitNUL(chunk);
      // Names can only raise the count, while INFO sets it outright, so chunk order matters: INFO
      // 2 then three names gives 3, three names then INFO 2 gives 2.
      if (static_cast<int64_t>(info.trackNames.size()) > info.songCount) {
        info.songCount = static_cast<int>(
            std::min<std::size_t>(info.trackNames.size(), static_cast<std::size_t>(INT32_MAX)));
      }
    } else if (id == "INFO") {
      if (chunk.size() > 8 && chunk[8] != 0) info.songCount = static_cast<unsigned char>(chunk[8]);
    } else if (id == "NEND") {
      break;
    }
    offset = static_cast<std::size_t>(end);
  }
  return info;
}

ChiptuneInfo parseGBS(std::string_view data) {
  return parseFixedHeader(data, FixedHeader{"Game Boy", 112, "GBS", 4, {16, 47}, {48, 79}});
}

ChiptuneInfo parseVGM(std::string_view data) {
  ChiptuneInfo info = defaults("VGM");
  if (data.size() < 64 || !data.starts_with("Vgm ")) return info;
  // The GD3 offset counts from byte 20, so the tag itself sits at g + 20.
  const uint64_t g = le32(data, 20);
  if (g == 0) return info;
  // The size test must come first, as substr throws when it starts past the end. The 32 is the 20
  // of the offset's base plus 12 bytes before the strings.
  if (data.size() < g + 32 || data.substr(static_cast<std::size_t>(g) + 20, 4) != "Gd3 ") {
    return info;
  }
  const auto strings = splitUTF16NUL(data.substr(static_cast<std::size_t>(g) + 32));
  if (strings.size() > 2) info.title = strings[2];
  if (strings.size() > 6) info.artist = strings[6];
  // An empty name leaves trackNames empty instead of holding one blank entry.
  if (!strings.empty() && !strings[0].empty()) info.trackNames = {strings[0]};
  return info;
}

ChiptuneInfo parseSPC(std::string_view data) {
  ChiptuneInfo info = defaults("SNES");
  // 256 bytes cover the highest field read below, which ends at byte 208.
  if (data.size() < 256 || !data.starts_with("SNES-SPC700")) return info;
  info.title = fixedString(field(data, 78, 109));
  info.artist = fixedString(field(data, 177, 208));
  if (std::string song = fixedString(field(data, 46, 77)); !song.empty()) {
    info.trackNames = {std::move(song)};
  }
  return info;
}

CappedRead readCapped(core::ReadSeekCloser& stream, std::size_t limit) {
  CappedRead out;
  out.bytes.resize(limit);
  std::size_t got = 0;
  while (got < limit) {
    // A read may deliver less than asked, so the loop continues behind the bytes already there
    // until the limit, an end (0) or an error.
    auto r = stream.Read(out.bytes.data() + got, limit - got);
    if (!r) {
      out.err = r.error();
      break;
    }
    if (*r == 0) break;
    got += *r;
  }
  out.bytes.resize(got);
  return out;
}

CappedRead gunzip(std::string_view data) {
  CappedRead out;
  z_stream zs{};
  // 16 + MAX_WBITS: gzip framing only, with its header and checksum checked.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    out.err = base::Error::New("gzip: cannot initialise");
    return out;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
  out.bytes.resize(kChiptuneReadLimit);
  zs.next_out = reinterpret_cast<Bytef*>(out.bytes.data());
  zs.avail_out = static_cast<uInt>(kChiptuneReadLimit);
  int rc = Z_OK;
  // A full output buffer ends the loop without an error, so a longer stream gives its first
  // kChiptuneReadLimit bytes.
  while (zs.avail_out > 0) {
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) {
      // Z_BUF_ERROR here means the input ended before the stream did.
      out.err = base::errorf("gzip: {}", zs.msg != nullptr ? zs.msg : "unexpected end of data");
      break;
    }
  }
  // avail_out is the unused rest, so the difference is the decoded length, after an error too.
  out.bytes.resize(kChiptuneReadLimit - zs.avail_out);
  inflateEnd(&zs);
  return out;
}

ChiptuneRead parseChiptuneRaw(std::string_view ext, core::ReadSeekCloser& stream) {
  CappedRead read = readCapped(stream, kChiptuneReadLimit);
  // An error after some bytes is dropped and the partial data is parsed like a short file.
  if (read.err && read.bytes.empty()) return ChiptuneRead{.info = ChiptuneInfo{}, .err = read.err};
  const std::string_view data = read.bytes;
  ChiptuneInfo info;
  if (ext == "spc") {
    info = parseSPC(data);
  } else if (ext == "vgm") {
    info = parseVGM(data);
  } else if (ext == "gbs") {
    info = parseGBS(data);
  } else if (ext == "nsf") {
    info = parseNSF(data);
  } else if (ext == "nsfe") {
    info = parseNSFe(data);
  } else if (ext == "vgz") {
    CappedRead plain = gunzip(data);
    // Any gzip error discards the decoded part, even where it would hold a whole header.
    info = plain.err ? defaults("VGM") : parseVGM(plain.bytes);
  }
  return ChiptuneRead{.info = std::move(info)};
}

ChiptuneInfo parseChiptune(std::string_view ext, core::ReadSeekCloser& stream) {
  ChiptuneInfo info = parseChiptuneRaw(ext, stream).info;
  // The limits are applied here alone, for all formats: 600 names leave a count of 512 and the
  // first 512 names.
  info.songCount = std::clamp(info.songCount, 1, kMaxChiptuneSongs);
  if (info.trackNames.size() > static_cast<std::size_t>(kMaxChiptuneSongs)) {
    info.trackNames.resize(kMaxChiptuneSongs);
  }
  return info;
}

}  // namespace orvane::mode::music
