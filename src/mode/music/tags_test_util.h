// Test helpers of the tag-reading, validation and chiptune tests: an
// in-memory stream and provider, and a run of the audio fixture generator.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/storage.h"
#include "storage/file_uri.h"
#include "testsupport/paths.h"

namespace orvane::mode::music::testutil {

// A stream over bytes in memory; failReadsAt makes every read at or past
// that offset fail.
class MemStream final : public core::ReadSeekCloser {
 public:
  explicit MemStream(std::string data, int64_t failReadsAt = -1)
      : data_(std::move(data)), failAt_(failReadsAt) {}
  base::Error Close() override {
    closed = true;
    return {};
  }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (failAt_ >= 0 && pos_ >= failAt_) return base::Error::New("read: device error");
    if (pos_ >= static_cast<int64_t>(data_.size())) return std::size_t{0};
    const std::size_t k = std::min(n, data_.size() - static_cast<std::size_t>(pos_));
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    int64_t base = 0;
    if (origin == core::SeekOrigin::kCurrent) base = pos_;
    if (origin == core::SeekOrigin::kEnd) base = static_cast<int64_t>(data_.size());
    if (base + offset < 0) return base::Error::New("seek: negative position");
    pos_ = base + offset;
    return pos_;
  }
  bool closed = false;

 private:
  std::string data_;
  int64_t failAt_;
  int64_t pos_ = 0;
};

// Files by URI: in-memory contents first, else the local file the URI names.
// Counts opens; an open can be made to block until its context ends.
class TestProvider final : public core::StorageProvider {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::atomic<int> opens{0};
  std::atomic<bool> blockOpen{false};
  base::Error openError{};

  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }
  std::string Join(std::string_view uri, const std::vector<std::string>& elems) const override {
    std::string out(uri);
    for (const auto& e : elems) out += "/" + e;
    return out;
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context&, std::string_view) override {
    return base::Error::New("list: not supported");
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context& ctx,
                                                           std::string_view uri) override {
    ++opens;
    if (blockOpen) {
      ctx.Wait();
      return ctx.Err();
    }
    if (openError) return openError;
    if (auto it = files.find(uri); it != files.end()) {
      return std::unique_ptr<core::ReadSeekCloser>(std::make_unique<MemStream>(it->second));
    }
    std::ifstream in(storage::LocalPath(uri), std::ios::binary);
    if (!in) return base::errorf("open {}: no such file or directory", uri);
    std::ostringstream s;
    s << in.rdbuf();
    return std::unique_ptr<core::ReadSeekCloser>(std::make_unique<MemStream>(s.str()));
  }
  std::string Scheme() const override { return "file"; }
  base::Result<core::FileStat> Stat(const base::Context&, std::string_view) override {
    return base::Error::New("stat: not supported");
  }
};

inline bool HaveFFmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// Runs the fixture generator on the JSON spec file `spec`, writing the
// files it names under outDir; true when it succeeded.
inline bool GenerateAudioFrom(const std::filesystem::path& outDir,
                              const std::filesystem::path& spec) {
  const std::string cmd = "/usr/bin/python3 " +
                          testsupport::Testdata("mode_music/gen_audio.py").string() + " '" +
                          outDir.string() + "' '" + spec.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

// Runs the fixture generator with a JSON spec; true when it succeeded.
inline bool GenerateAudio(const std::filesystem::path& outDir, std::string_view specJson) {
  std::filesystem::create_directories(outDir);
  const auto spec = outDir / "spec.json";
  std::ofstream(spec) << specJson;
  return GenerateAudioFrom(outDir, spec);
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "musictags-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvane::mode::music::testutil
