#include "dumpingest/tar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace orvane::dumpingest {

const base::Error kErrTarNoMember = base::Error::Sentinel("tar: no such member");

namespace {

constexpr size_t kBlock = 512;
// The largest pax extended header or GNU long name held in memory; a real
// one is a few hundred bytes.
constexpr int64_t kMaxMeta = 1 << 20;

// Header field offsets and lengths.
constexpr size_t kNameAt = 0, kNameLen = 100;
constexpr size_t kSizeAt = 124, kSizeLen = 12;
constexpr size_t kSumAt = 148, kSumLen = 8;
constexpr size_t kTypeAt = 156;
constexpr size_t kMagicAt = 257;
constexpr size_t kPrefixAt = 345, kPrefixLen = 155;

// A field's text up to its first NUL.
std::string_view cString(std::string_view field) { return field.substr(0, field.find('\0')); }

// A numeric field: octal digits between optional spaces and NULs, or
// base-256 (the first byte's high bit set, the rest big-endian). An empty
// octal field is 0. None for anything else, a negative base-256 value or
// one that does not fit.
std::optional<int64_t> parseNumber(std::string_view field) {
  const auto first = static_cast<unsigned char>(field[0]);
  if (first & 0x80) {
    if (first == 0xff) return std::nullopt;  // negative
    int64_t v = first & 0x7f;
    for (size_t i = 1; i < field.size(); ++i) {
      if (v > (std::numeric_limits<int64_t>::max() >> 8)) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\0')) ++i;
  int64_t v = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v > (std::numeric_limits<int64_t>::max() >> 3)) return std::nullopt;
    v = (v << 3) | (field[i] - '0');
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  return v;
}

// Whether the stored checksum matches the header's bytes, summed with the
// checksum field taken as spaces. Old writers summed signed bytes; both
// sums are accepted.
bool checksumOK(const std::array<char, kBlock>& h) {
  const auto stored = parseNumber(std::string_view(h.data() + kSumAt, kSumLen));
  if (!stored) return false;
  int64_t unsignedSum = 0, signedSum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool inSum = i >= kSumAt && i < kSumAt + kSumLen;
    unsignedSum += inSum ? ' ' : static_cast<unsigned char>(h[i]);
    signedSum += inSum ? ' ' : static_cast<signed char>(h[i]);
  }
  return *stored == unsignedSum || *stored == signedSum;
}

bool allZero(const std::array<char, kBlock>& h) {
  return std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; });
}

// Entry types that never carry content whatever their size field says:
// links, devices, directories, FIFOs.
bool headerOnly(char type) { return type >= '1' && type <= '6'; }

bool regularFile(char type) { return type == '0' || type == '\0' || type == '7'; }

}  // namespace

struct TarMemberReader::State {
  enum class Phase {
    kHeader,   // reading a header block
    kContent,  // an entry's content
    kPadding,  // the rest of its last block
    kEnd,      // two zero blocks seen
    kDone,     // the member went to the sink whole
    kFailed,
  };

  std::string member;
  std::function<base::Error(std::string_view)> sink;

  Phase phase = Phase::kHeader;
  int64_t offset = 0;  // bytes of the archive taken so far
  std::array<char, kBlock> header{};
  size_t headerFill = 0;
  int64_t headerAt = 0;  // where the current entry's header began
  int zeroBlocks = 0;    // consecutive zero blocks just read

  // The current entry.
  int64_t remaining = 0;  // content bytes still to come
  int64_t padding = 0;    // padding bytes still to come
  bool target = false;    // its content goes to the sink
  char metaType = 0;      // 'x' or 'L' while its content is collected
  std::string meta;

  // What a pax extended header or a GNU long name says of the next entry.
  std::optional<std::string> nextName;
  std::optional<int64_t> nextSize;

  int64_t memberSize = -1;
  int64_t delivered = 0;
  base::Error failed;

  base::Error fail(base::Error err) {
    phase = Phase::kFailed;
    failed = err;
    return err;
  }
  base::Error corrupt() { return fail(base::errorf("tar: corrupt header at byte {}", headerAt)); }
  base::Error badPax() { return fail(base::errorf("tar: bad pax header at byte {}", headerAt)); }

  base::Error takeHeader();
  base::Error takeMeta();
  base::Error write(std::string_view bytes);
};

base::Error TarMemberReader::State::takeHeader() {
  headerFill = 0;
  if (allZero(header)) {
    if (++zeroBlocks == 2) phase = Phase::kEnd;
    return base::Error();
  }
  zeroBlocks = 0;
  if (!checksumOK(header)) return corrupt();
  auto size = parseNumber(std::string_view(header.data() + kSizeAt, kSizeLen));
  if (!size) return corrupt();
  const char type = header[kTypeAt];
  const bool isMeta = type == 'x' || type == 'L';
  target = false;
  metaType = 0;
  if (!isMeta && type != 'g') {
    // The extended header's size, when it gave one, is the entry's.
    if (nextSize) size = nextSize;
    std::string name;
    if (nextName) {
      name = std::move(*nextName);
    } else {
      name = cString(std::string_view(header.data() + kNameAt, kNameLen));
      // Only POSIX ustar headers split long names into a prefix; GNU ones
      // keep other fields there.
      if (std::memcmp(header.data() + kMagicAt, "ustar\0", 6) == 0) {
        std::string_view prefix = cString(std::string_view(header.data() + kPrefixAt, kPrefixLen));
        if (!prefix.empty()) name = std::string(prefix) + "/" + name;
      }
    }
    nextName.reset();
    nextSize.reset();
    if (headerOnly(type)) size = 0;
    if (regularFile(type) && (name == member || (name.starts_with("./") &&
                                                 std::string_view(name).substr(2) == member))) {
      target = true;
      memberSize = *size;
    }
  } else if (isMeta) {
    if (*size > kMaxMeta) return type == 'x' ? badPax() : corrupt();
    metaType = type;
    meta.clear();
  }
  remaining = *size;
  padding = static_cast<int64_t>((kBlock - static_cast<size_t>(*size % kBlock)) % kBlock);
  if (target && remaining == 0) {
    phase = Phase::kDone;
  } else if (remaining > 0) {
    phase = Phase::kContent;
  } else if (isMeta) {
    return takeMeta();
  }
  return base::Error();
}

// The collected content of a pax extended header ("<length> <key>=<value>\n"
// records) or of a GNU long name.
base::Error TarMemberReader::State::takeMeta() {
  const char type = metaType;
  metaType = 0;
  if (type == 'L') {
    nextName = std::string(cString(meta));
    return base::Error();
  }
  std::string_view rest = meta;
  while (!rest.empty()) {
    size_t space = rest.find(' ');
    if (space == 0 || space == std::string_view::npos || space > 20) return badPax();
    size_t length = 0;
    for (size_t i = 0; i < space; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return badPax();
      length = length * 10 + static_cast<size_t>(rest[i] - '0');
    }
    if (length <= space + 1 || length > rest.size() || rest[length - 1] != '\n') return badPax();
    std::string_view record = rest.substr(space + 1, length - space - 2);
    rest.remove_prefix(length);
    size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return badPax();
    std::string_view key = record.substr(0, eq);
    std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      // An empty value undoes an earlier one.
      if (value.empty()) {
        nextName.reset();
      } else {
        nextName = std::string(value);
      }
    } else if (key == "size") {
      if (value.empty() || value.size() > 18) return badPax();
      int64_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return badPax();
        v = v * 10 + (c - '0');
      }
      nextSize = v;
    }
  }
  return base::Error();
}

base::Error TarMemberReader::State::write(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (phase) {
      case Phase::kFailed:
        return failed;
      case Phase::kEnd:
      case Phase::kDone:
        offset += static_cast<int64_t>(bytes.size());
        return base::Error();
      case Phase::kHeader: {
        if (headerFill == 0) headerAt = offset;
        const size_t n = std::min(bytes.size(), kBlock - headerFill);
        std::memcpy(header.data() + headerFill, bytes.data(), n);
        headerFill += n;
        offset += static_cast<int64_t>(n);
        bytes.remove_prefix(n);
        if (headerFill == kBlock) {
          if (base::Error err = takeHeader()) return err;
        }
        break;
      }
      case Phase::kContent: {
        const size_t n =
            static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(bytes.size())));
        std::string_view piece = bytes.substr(0, n);
        if (target) {
          if (base::Error err = sink(piece)) return fail(err);
          delivered += static_cast<int64_t>(n);
        } else if (metaType != 0) {
          meta.append(piece);
        }
        remaining -= static_cast<int64_t>(n);
        offset += static_cast<int64_t>(n);
        bytes.remove_prefix(n);
        if (remaining > 0) break;
        if (target) {
          phase = Phase::kDone;
          break;
        }
        phase = padding > 0 ? Phase::kPadding : Phase::kHeader;
        if (metaType != 0) {
          if (base::Error err = takeMeta()) return err;
        }
        break;
      }
      case Phase::kPadding: {
        const size_t n =
            static_cast<size_t>(std::min<int64_t>(padding, static_cast<int64_t>(bytes.size())));
        padding -= static_cast<int64_t>(n);
        offset += static_cast<int64_t>(n);
        bytes.remove_prefix(n);
        if (padding == 0) phase = Phase::kHeader;
        break;
      }
    }
  }
  return base::Error();
}

TarMemberReader::TarMemberReader(std::string member,
                                 std::function<base::Error(std::string_view)> sink)
    : s_(std::make_unique<State>()) {
  s_->member = std::move(member);
  s_->sink = std::move(sink);
}

TarMemberReader::~TarMemberReader() = default;
TarMemberReader::TarMemberReader(TarMemberReader&&) noexcept = default;
TarMemberReader& TarMemberReader::operator=(TarMemberReader&&) noexcept = default;

base::Error TarMemberReader::Write(std::string_view bytes) { return s_->write(bytes); }

base::Error TarMemberReader::Finish() {
  State& s = *s_;
  switch (s.phase) {
    case State::Phase::kFailed:
      return s.failed;
    case State::Phase::kDone:
      return base::Error();
    case State::Phase::kEnd:
      return kErrTarNoMember;
    default:
      break;
  }
  if (s.target) {
    return base::errorf("tar: archive cut inside {} ({} of {} bytes)", s.member, s.delivered,
                        s.memberSize);
  }
  if (s.phase == State::Phase::kHeader && s.headerFill == 0) return kErrTarNoMember;
  return base::errorf("tar: archive cut at byte {}", s.offset);
}

bool TarMemberReader::done() const { return s_->phase == State::Phase::kDone; }

int64_t TarMemberReader::memberSize() const { return s_->memberSize; }

}  // namespace orvane::dumpingest
