// refdata_gen: writes synthetic reference datasets into a folder: the
// seven IMDb dataset files (imdb_refdata.h), one thread per file, into
// DIR; a set of the four Discogs dumps with its checksum list
// (discogs_refdata.h), in gzip members written on several threads, into
// DIR/discogs; and a set of the four MusicBrainz JSON dump archives with
// VERSION (mb_refdata.h), the JSON written on several threads and packed
// by tar and a multi-threaded xz, into DIR/musicbrainz.
//
//   refdata_gen --out=DIR [--datasets=imdb,discogs,musicbrainz] [--scale=X]
//               [--seed=N] [--basics-lines=N] [--discogs-releases=N]
//               [--discogs-shape=real|lean] [--date=yyyymmdd] [--threads=N]
//               [--discogs-level=N] [--mb-releases=N] [--mb-shape=real|lean]
//               [--mb-huge-line=MiB] [--mb-level=N]
//
// --datasets names what to write (default: imdb). --scale=1 (the default)
// gives about the published counts; smaller scales shrink every file alike.
// --seed defaults to each dataset's own. --basics-lines=N writes only a
// title.basics of N data lines. --discogs-releases=N sets the releases
// count alone. --discogs-shape: real writes releases of about 4 KB, as
// published, lean short ones with the same records (default: lean at
// scale 1 and above, where real would take tens of GB, real below).
// --date names the Discogs set (default 20261201). --threads sets the
// Discogs and MusicBrainz writing threads (default: the CPUs this process
// may run on, at most 8), --discogs-level the gzip level (default 3).
// --mb-releases=N sets the MusicBrainz releases (default: 5,000,000 times
// the scale), the artists, labels and release groups in proportion.
// --mb-shape: real writes lines of the published size (a release about
// 12 KB), lean only what the index reads (default: lean from 5,000,000
// releases on, real below). --mb-huge-line=MiB makes one release line
// about that large. --mb-level sets xz's preset (default 1).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discogs_refdata.h"
#include "imdb_refdata.h"
#include "mb_refdata.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: refdata_gen --out=DIR [--datasets=imdb,discogs,musicbrainz] [--scale=X]\n"
               "       [--seed=N] [--basics-lines=N] [--discogs-releases=N]\n"
               "       [--discogs-shape=real|lean] [--date=yyyymmdd] [--threads=N]\n"
               "       [--discogs-level=N] [--mb-releases=N] [--mb-shape=real|lean]\n"
               "       [--mb-huge-line=MiB] [--mb-level=N]\n");
  return 2;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int writeIMDb(const std::string& out, double scale, uint64_t seed, int64_t basicsLines) {
  namespace imdb = orvane::bench::imdb;
  const imdb::Model model(scale, seed);
  std::vector<std::string_view> files;
  if (basicsLines > 0) {
    files.push_back("title.basics.tsv.gz");
  } else {
    files.assign(std::begin(imdb::kFileNames), std::end(imdb::kFileNames));
  }
  const auto outcomes = imdb::WriteFiles(model, out, files, {basicsLines});
  int rc = 0;
  std::error_code ec;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (outcomes[i].err) {
      std::fprintf(stderr, "refdata_gen: %s\n", outcomes[i].err.message().c_str());
      rc = 1;
      continue;
    }
    const auto size = std::filesystem::file_size(out + "/" + std::string(files[i]), ec);
    std::printf("%-24s %12lld lines %10.1f MB %8.1f s\n", std::string(files[i]).c_str(),
                static_cast<long long>(outcomes[i].lines), ec ? 0.0 : size / 1e6,
                outcomes[i].seconds);
  }
  if (rc == 0)
    std::ofstream(out + "/" + std::string(imdb::kSetMarker))
        << imdb::SetStamp(scale, seed, basicsLines);
  return rc;
}

int writeDiscogs(const std::string& dir, const orvane::bench::discogs::Model& model,
                 const orvane::bench::discogs::WriteOptions& opts) {
  namespace discogs = orvane::bench::discogs;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "refdata_gen: %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  // A set being rewritten is no finished set.
  std::filesystem::remove(dir + "/" + std::string(discogs::kSetMarker), ec);
  int rc = 0;
  for (const discogs::FileOutcome& o : discogs::WriteSet(model, dir, opts)) {
    if (o.err) {
      std::fprintf(stderr, "refdata_gen: %s\n", o.err.message().c_str());
      rc = 1;
      continue;
    }
    std::printf("%-36s %11lld elements %9.1f MB xml %8.1f MB %7.1f s\n", o.file.c_str(),
                static_cast<long long>(o.elements), o.xmlBytes / 1e6, o.bytes / 1e6, o.seconds);
  }
  if (rc == 0) std::ofstream(dir + "/" + std::string(discogs::kSetMarker)) << SetStamp(model, opts);
  return rc;
}

int writeMusicBrainz(const std::string& dir, const orvane::bench::mb::Model& model,
                     const orvane::bench::mb::WriteOptions& opts) {
  namespace mb = orvane::bench::mb;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "refdata_gen: %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::filesystem::remove(dir + "/" + std::string(mb::kSetMarker), ec);
  int rc = 0;
  for (const mb::ArchiveOutcome& o : mb::WriteSet(model, dir, opts)) {
    if (o.err) {
      std::fprintf(stderr, "refdata_gen: %s\n", o.err.message().c_str());
      rc = 1;
      continue;
    }
    std::printf("%-24s %11lld lines %10.1f MB json %9.1f MB %7.1f s\n", o.file.c_str(),
                static_cast<long long>(o.lines), o.jsonBytes / 1e6, o.bytes / 1e6, o.seconds);
  }
  if (rc == 0) std::ofstream(dir + "/" + std::string(mb::kSetMarker)) << SetStamp(model, opts);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  namespace imdb = orvane::bench::imdb;
  namespace discogs = orvane::bench::discogs;
  namespace mb = orvane::bench::mb;
  double scale = 1;
  std::optional<uint64_t> seed;
  int64_t basicsLines = 0;
  int64_t discogsReleases = 0;
  std::string shape;
  std::string datasets = "imdb";
  std::string out;
  discogs::WriteOptions opts;
  int64_t mbReleases = 0;
  int64_t mbHugeMiB = 0;
  std::string mbShape;
  mb::WriteOptions mbOpts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (!arg.starts_with(flag)) return std::nullopt;
      return std::string(arg.substr(flag.size()));
    };
    if (auto v = value("--scale=")) {
      scale = std::atof(v->c_str());
    } else if (auto v = value("--seed=")) {
      seed = std::strtoull(v->c_str(), nullptr, 10);
    } else if (auto v = value("--basics-lines=")) {
      basicsLines = std::strtoll(v->c_str(), nullptr, 10);
    } else if (auto v = value("--out=")) {
      out = *v;
    } else if (auto v = value("--datasets=")) {
      datasets = *v;
    } else if (auto v = value("--discogs-releases=")) {
      discogsReleases = std::strtoll(v->c_str(), nullptr, 10);
    } else if (auto v = value("--discogs-shape=")) {
      shape = *v;
      if (shape != "real" && shape != "lean") return usage();
    } else if (auto v = value("--date=")) {
      opts.date = *v;
      if (opts.date.size() != 8 || opts.date.find_first_not_of("0123456789") != std::string::npos)
        return usage();
    } else if (auto v = value("--threads=")) {
      opts.threads = std::atoi(v->c_str());
      mbOpts.threads = opts.threads;
    } else if (auto v = value("--discogs-level=")) {
      opts.level = std::atoi(v->c_str());
      if (opts.level < 1 || opts.level > 9) return usage();
    } else if (auto v = value("--mb-releases=")) {
      mbReleases = std::strtoll(v->c_str(), nullptr, 10);
      if (mbReleases <= 0) return usage();
    } else if (auto v = value("--mb-shape=")) {
      mbShape = *v;
      if (mbShape != "real" && mbShape != "lean") return usage();
    } else if (auto v = value("--mb-huge-line=")) {
      mbHugeMiB = std::strtoll(v->c_str(), nullptr, 10);
      if (mbHugeMiB < 0) return usage();
    } else if (auto v = value("--mb-level=")) {
      mbOpts.level = std::atoi(v->c_str());
      if (mbOpts.level < 0 || mbOpts.level > 9) return usage();
    } else {
      return usage();
    }
  }
  bool withIMDb = false, withDiscogs = false, withMusicBrainz = false;
  for (std::size_t from = 0; from <= datasets.size();) {
    std::size_t comma = datasets.find(',', from);
    if (comma == std::string::npos) comma = datasets.size();
    const std::string_view name = std::string_view(datasets).substr(from, comma - from);
    if (name == "imdb") {
      withIMDb = true;
    } else if (name == "discogs") {
      withDiscogs = true;
    } else if (name == "musicbrainz") {
      withMusicBrainz = true;
    } else {
      return usage();
    }
    from = comma + 1;
  }
  if (out.empty() || scale <= 0) return usage();
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "refdata_gen: %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  int rc = 0;
  if (withIMDb) rc |= writeIMDb(out, scale, seed.value_or(imdb::kDefaultSeed), basicsLines);
  if (withDiscogs) {
    discogs::Counts counts = discogs::CountsAt(scale);
    if (discogsReleases > 0) counts.releases = discogsReleases;
    const bool lean = shape.empty() ? scale >= 1 : shape == "lean";
    const discogs::Model model(counts, lean ? discogs::Shape::kLean : discogs::Shape::kReal,
                               seed.value_or(discogs::kDefaultSeed));
    rc |= writeDiscogs(out + "/discogs", model, opts);
  }
  if (withMusicBrainz) {
    const int64_t releases =
        mbReleases > 0 ? mbReleases : std::llround(static_cast<double>(mb::kFullReleases) * scale);
    const bool lean = mbShape.empty() ? releases >= mb::kFullReleases : mbShape == "lean";
    const mb::Model model(mb::CountsFor(releases), lean ? mb::Shape::kLean : mb::Shape::kReal,
                          seed.value_or(mb::kDefaultSeed), mbHugeMiB << 20);
    rc |= writeMusicBrainz(out + "/musicbrainz", model, mbOpts);
  }
  std::printf("total %.1f s\n", since(start));
  return rc;
}
