#include "selfupdate/internal/zip_reader.h"

#include <sys/stat.h>
#include <unzip.h>

#include <vector>

#include <fmt/format.h>

namespace orvane::selfupdate::internal {

namespace {

// Host systems of the "version made by" field whose attributes we read.
constexpr int kHostFat = 0, kHostUnix = 3, kHostNtfs = 11, kHostVfat = 14, kHostOsx = 19;

bool isDirectory(const std::string& name, const unz_file_info64& info) {
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return true;
  int host = static_cast<int>(info.version >> 8);
  if (host == kHostUnix || host == kHostOsx) {
    return ((info.external_fa >> 16) & S_IFMT) == S_IFDIR;
  }
  if (host == kHostFat || host == kHostNtfs || host == kHostVfat) {
    return (info.external_fa & 0x10) != 0;
  }
  return false;
}

std::string unzError(int rc) {
  switch (rc) {
    case UNZ_CRCERROR:
      return "zip: checksum error";
    case UNZ_BADZIPFILE:
      return "zip: not a valid zip file";
    case UNZ_ERRNO:
      return "zip: read error";
    case UNZ_INTERNALERROR:
      return "zip: internal error";
    case UNZ_PARAMERROR:
      return "zip: bad parameter";
    case UNZ_END_OF_LIST_OF_FILE:
      return "zip: no such entry";
    default:
      return fmt::format("zip: error {}", rc);
  }
}

}  // namespace

std::string EntryBaseName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

struct ZipArchive::Impl {
  unzFile zf = nullptr;
  bool chosen = false;
  unz64_file_pos pos{};
  ~Impl() {
    if (zf != nullptr) unzClose(zf);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::~ZipArchive() = default;
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;

base::Result<ZipArchive> ZipArchive::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->zf = unzOpen64(path.c_str());
  if (impl->zf == nullptr) {
    return base::Error::New("selfupdate: open zip: zip: not a valid zip file");
  }
  return ZipArchive(std::move(impl));
}

base::Result<std::string> ZipArchive::pickBinary(std::string_view wanted) {
  unzFile zf = impl_->zf;
  int files = 0;
  bool found = false;
  std::string chosen_name;
  unz64_file_pos chosen_pos{};
  int rc = unzGoToFirstFile(zf);
  std::vector<char> name_buf(65536);
  while (rc == UNZ_OK) {
    unz_file_info64 info;
    rc = unzGetCurrentFileInfo64(zf, &info, name_buf.data(), name_buf.size(), nullptr, 0, nullptr,
                                 0);
    if (rc != UNZ_OK) break;
    std::string name(name_buf.data(), std::min<size_t>(info.size_filename, name_buf.size() - 1));
    if (!isDirectory(name, info)) {
      files++;
      std::string base = EntryBaseName(name);
      if (wanted.empty() ? files == 1 : base == wanted) {
        found = true;
        chosen_name = base;
        if ((rc = unzGetFilePos64(zf, &chosen_pos)) != UNZ_OK) break;
      }
    }
    rc = unzGoToNextFile(zf);
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) {
    return base::errorf("selfupdate: open zip: {}", unzError(rc));
  }
  if (!wanted.empty() && !found) {
    return base::errorf("selfupdate: zip has no entry named {:?}", wanted);
  }
  if (wanted.empty() && files != 1) {
    return base::errorf("selfupdate: zip holds {} files; set Update.BinaryName to disambiguate",
                        files);
  }
  impl_->chosen = true;
  impl_->pos = chosen_pos;
  return chosen_name;
}

base::Error ZipArchive::ExtractChosen(File& out) {
  unzFile zf = impl_->zf;
  int rc = impl_->chosen ? unzGoToFilePos64(zf, &impl_->pos) : UNZ_PARAMERROR;
  if (rc == UNZ_OK) rc = unzOpenCurrentFile(zf);
  if (rc != UNZ_OK) return base::errorf("selfupdate: zip entry: {}", unzError(rc));
  std::vector<char> buf(1 << 16);
  base::Error err;
  for (;;) {
    int n = unzReadCurrentFile(zf, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      err = base::errorf("selfupdate: extract: {}", unzError(n));
      break;
    }
    if (n == 0) break;
    if (auto werr = out.WriteAll(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      err = base::wrapf(werr, "selfupdate: extract: {}", werr.message());
      break;
    }
  }
  // Closing after the last byte is where minizip compares the CRC-32.
  rc = unzCloseCurrentFile(zf);
  if (!err && rc != UNZ_OK) err = base::errorf("selfupdate: extract: {}", unzError(rc));
  return err;
}

}  // namespace orvane::selfupdate::internal
