#include "supportdiag/zip_writer.h"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace orvane::supportdiag {

namespace {

// 1 January 1980 00:00:00 in the MS-DOS form the ZIP headers hold: the date
// (years since 1980 << 9 | month << 5 | day) in the high half, the time
// (all zero at midnight) in the low half.
constexpr uLong kZipEpochDosDate = ((0u << 9) | (1u << 5) | 1u) << 16;
// The "version made by" field: host system 3 (Unix) in the high byte, so
// that readers take the high half of the external attributes as a Unix
// mode; format version 2.0 (Deflate) in the low byte.
constexpr uLong kZipMadeByUnix = (3u << 8) | 20u;
// A regular file readable and writable by its owner only.
constexpr uLong kZipMemberMode = S_IFREG | 0600;
// zlib's default memory level for deflate.
constexpr int kZipMemLevel = 8;
// zipWriteInFileInZip takes an unsigned length; members go in slices.
constexpr std::size_t kZipWriteSlice = 1 << 20;

// The archive's bytes and the write position minizip moves over them; it
// seeks back to fill in each member's sizes once the member is written.
struct ZipMemoryFile {
  std::string data;
  std::size_t pos = 0;
  std::size_t maxBytes = 0;
};

voidpf ZCALLBACK zipMemOpen(voidpf opaque, const void* /*filename*/, int /*mode*/) {
  return opaque;
}

uLong ZCALLBACK zipMemRead(voidpf /*opaque*/, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<ZipMemoryFile*>(stream);
  std::size_t n = std::min<std::size_t>(size, f->data.size() - std::min(f->pos, f->data.size()));
  if (n > 0) std::memcpy(buf, f->data.data() + f->pos, n);
  f->pos += n;
  return static_cast<uLong>(n);
}

uLong ZCALLBACK zipMemWrite(voidpf /*opaque*/, voidpf stream, const void* buf, uLong size) {
  auto* f = static_cast<ZipMemoryFile*>(stream);
  if (size > f->maxBytes || f->pos > f->maxBytes - size) return 0;
  std::size_t end = f->pos + size;
  if (end > f->data.size()) {
    // No exception may cross minizip's C frames: running out of memory is
    // a failed write like any other.
    try {
      f->data.resize(end);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  std::memcpy(f->data.data() + f->pos, buf, size);
  f->pos = end;
  return size;
}

ZPOS64_T ZCALLBACK zipMemTell(voidpf /*opaque*/, voidpf stream) {
  return static_cast<ZipMemoryFile*>(stream)->pos;
}

long ZCALLBACK zipMemSeek(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<ZipMemoryFile*>(stream);
  ZPOS64_T base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = f->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = f->data.size();
      break;
    default:
      return -1;
  }
  // Only positions inside the bytes written so far: minizip never leaves
  // a gap, and refusing one keeps the buffer free of unwritten bytes.
  if (offset > f->data.size() || base > f->data.size() - offset) return -1;
  f->pos = static_cast<std::size_t>(base + offset);
  return 0;
}

int ZCALLBACK zipMemClose(voidpf /*opaque*/, voidpf /*stream*/) { return 0; }

int ZCALLBACK zipMemError(voidpf /*opaque*/, voidpf /*stream*/) { return 0; }

std::string zipErrorText(int rc) {
  switch (rc) {
    case ZIP_ERRNO:
      return "write error";
    case ZIP_PARAMERROR:
      return "bad parameter";
    case ZIP_BADZIPFILE:
      return "not a valid zip file";
    case ZIP_INTERNALERROR:
      return "internal error";
    default:
      return fmt::format("error {}", rc);
  }
}

base::Error writeZipMember(zipFile zf, const ZipMember& m) {
  if (m.name.empty() || m.name.find('\0') != std::string::npos) {
    return base::errorf("zip: add {:?}: a member needs a name without NUL bytes", m.name);
  }
  zip_fileinfo info{};
  info.dosDate = kZipEpochDosDate;
  info.internal_fa = 0;
  info.external_fa = kZipMemberMode << 16;
  int zip64 = m.data.size() >= 0xffffffffu ? 1 : 0;
  int rc = zipOpenNewFileInZip4_64(zf, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                   Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, kZipMemLevel,
                                   Z_DEFAULT_STRATEGY, nullptr, 0, kZipMadeByUnix, 0, zip64);
  // minizip 1.1 keeps (and never frees) its copy of the central header when
  // the local header cannot be written; with an unbounded buffer that
  // happens only when memory runs out.
  if (rc != ZIP_OK) return base::errorf("zip: add {}: {}", m.name, zipErrorText(rc));
  for (std::size_t off = 0; off < m.data.size(); off += kZipWriteSlice) {
    std::size_t n = std::min(kZipWriteSlice, m.data.size() - off);
    rc = zipWriteInFileInZip(zf, m.data.data() + off, static_cast<unsigned>(n));
    if (rc != ZIP_OK) return base::errorf("zip: write {}: {}", m.name, zipErrorText(rc));
  }
  rc = zipCloseFileInZip(zf);
  if (rc != ZIP_OK) return base::errorf("zip: close {}: {}", m.name, zipErrorText(rc));
  return {};
}

}  // namespace

base::Result<std::string> WriteZipArchive(const std::vector<ZipMember>& members,
                                          std::size_t maxBytes) {
  ZipMemoryFile file;
  file.maxBytes = maxBytes;
  zlib_filefunc64_def io{};
  io.zopen64_file = zipMemOpen;
  io.zread_file = zipMemRead;
  io.zwrite_file = zipMemWrite;
  io.ztell64_file = zipMemTell;
  io.zseek64_file = zipMemSeek;
  io.zclose_file = zipMemClose;
  io.zerror_file = zipMemError;
  io.opaque = &file;

  zipFile zf = zipOpen2_64("memory", APPEND_STATUS_CREATE, nullptr, &io);
  if (zf == nullptr) return base::Error::New("zip: create archive");
  for (const ZipMember& m : members) {
    if (auto err = writeZipMember(zf, m)) {
      // The writer's own error on the way out adds nothing to the first.
      (void)zipClose(zf, nullptr);
      return err;
    }
  }
  // Closing writes the central directory.
  if (int rc = zipClose(zf, nullptr); rc != ZIP_OK) {
    return base::errorf("zip: close archive: {}", zipErrorText(rc));
  }
  return std::move(file.data);
}

}  // namespace orvane::supportdiag
