// The reference-dataset subcommands.
#include "cmd/orvaned/datasets.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "cmd/orvaned/maintenance.h"
#include "cmd/orvaned/run.h"
#include "discogsds/store.h"
#include "imdbds/store.h"
#include "mbds/store.h"

namespace orvane::orvaned {
namespace {

// The folder that holds the indexes and dump folders, taken from the catalogue path as text
// without touching the disk. "/srv/media/library.db" gives "/srv/media", and a bare "library.db"
// gives ".", so that callers can append "/imdb.db" in both cases.
std::string dataDirOf(const std::string& dbPath) {
  auto slash = dbPath.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/library.db" the general case below would cut the path to an empty string, so the root is
  // returned by itself.
  if (slash == 0) return "/";
  return dbPath.substr(0, slash);
}

// Keeps the order in which names first appear, which is the order the indexes are built in. A
// linear search is enough for a list of at most three names.
void addOnce(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// The programs the MusicBrainz archives are read with, found once on the
// search path: xz, which feeds the store's own tar reader, and tar, used
// when there is no xz. Logged when a build is about to use them.
mbds::Tools archiveTools(bool log) {
  mbds::Tools tools;
  // A program that is not found leaves its field empty; the log line below prints that as
  // "(none)".
  if (auto xz = lookPath("xz")) tools.xz = *xz;
  if (auto tar = lookPath("tar")) tools.tar = *tar;
  if (log) {
    base::Logf("mbds: archives read with xz {} and tar {}", tools.xz.empty() ? "(none)" : tools.xz,
               tools.tar.empty() ? "(none)" : tools.tar);
  }
  return tools;
}

// The MusicBrainz index store of dataDir ("musicbrainz.db" over the dump
// folder "musicbrainz"); logBuild logs the programs a build reads with.
std::unique_ptr<mbds::Store> openMusicBrainz(const std::string& dataDir, mbds::StoreOptions opts,
                                             bool logBuild) {
  // Overwrites any tools the caller set in opts, so both users of the store, datasets prepare and
  // refdata, read archives with programs found in the same way.
  opts.tools = archiveTools(logBuild);
  return mbds::Store::Open(dataDir + "/musicbrainz.db", dataDir + "/musicbrainz", std::move(opts));
}

// Runs one index build with SQLite's temporary files in dataDir: the sorts
// of the builds spill gigabytes into them, and they belong beside the
// index, not in a /tmp that may be memory.
base::Error withTempFilesIn(const std::string& dataDir, const std::function<base::Error()>& build) {
  // SetTempDirectory hands back the setting it replaces. The error is held in a variable so that
  // the old directory is restored after a failed build as well as after a good one.
  const std::string before = base::sqlite::SetTempDirectory(dataDir);
  base::Error err = build();
  base::sqlite::SetTempDirectory(before);
  return err;
}

// A decimal integer with an optional sign; 0 for anything else.
int64_t decimalOrZero(std::string_view s) {
  // std::from_chars reads a minus sign but not a plus, so the plus is removed first. The exception
  // for "+-" matters: "+-5" would otherwise become "-5" and be accepted, whereas with the plus
  // left in place it fails and gives 0.
  if (s.starts_with('+') && !s.starts_with("+-")) s.remove_prefix(1);
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [at, ec] = std::from_chars(s.data(), end, v);
  // Comparing with the end refuses trailing text, so "1999a" gives 0 and not 1999. A number too
  // large for 64 bits reports an error code and gives 0 too. Callers cannot tell a bad value from
  // a real 0; both stand for an unknown year or track count.
  if (s.empty() || ec != std::errc() || at != end) return 0;
  return v;
}

// The match probe's line for the Discogs index.
std::string discogsMatchLine(const base::Context& ctx, discogsds::Store& store,
                             std::string_view artist, std::string_view title, int64_t year,
                             int64_t tracks) {
  // Asked first so that an index that was never built is not reported as a MISS, which would
  // wrongly say the album had been looked for.
  if (!store.Ready()) return "discogs: index not built";
  const std::optional<discogsds::Release> r = store.MatchRelease(ctx, artist, title, year, tracks);
  if (!r) return "discogs: MISS";
  return fmt::format(
      "discogs: HIT release={} master={} {} by {} year={} tracks={} label={} catno={} genres={} "
      "styles={} country={}",
      r->ID, r->MasterID, base::Quote(r->Title), base::Quote(r->Artist), r->Year, r->TrackCount,
      base::Quote(r->Label), base::Quote(r->CatNo), base::FormatList(r->Genres),
      base::FormatList(r->Styles), base::Quote(r->Country));
}

// The match probe's line for the MusicBrainz index (matched without track
// hints).
std::string musicBrainzMatchLine(const base::Context& ctx, mbds::Store& store,
                                 std::string_view artist, std::string_view title, int64_t year,
                                 int64_t tracks) {
  if (!store.Ready()) return "musicbrainz: index not built";
  const std::optional<mbds::ReleaseGroup> g =
      store.MatchReleaseGroup(ctx, artist, title, year, tracks);
  if (!g) return "musicbrainz: MISS";
  // A release group can match without a particular release. It is still a HIT, and its line then
  // ends in "release: none".
  std::string release = "none";
  if (g->Release) {
    const mbds::Release& r = *g->Release;
    release = fmt::format("mbid={} year={} tracks={} country={} label={} catno={}", r.MBID, r.Year,
                          r.TrackCount, base::Quote(r.Country), base::Quote(r.Label),
                          base::Quote(r.CatNo));
  }
  return fmt::format("musicbrainz: HIT rg={} {} by {} firstYear={} type={} genres={} release: {}",
                     g->MBID, base::Quote(g->Title), base::Quote(g->Artist), g->FirstYear,
                     base::Quote(g->PrimaryType), base::FormatList(g->Genres), release);
}

// With downloads off, a build that found no files says how to turn them
// on; any other error as it is.
base::Error withDownloadHint(base::Error err, const Config& cfg) {
  // The hint is added just when three things hold together: the build failed, downloads are off,
  // and the cause is that no dump files were found. With downloads on the advice would be
  // pointless, and for other causes misleading.
  if (!err || !cfg.DatasetDownload.empty() || !base::Is(err, dumpingest::kErrNoDumpFiles)) {
    return err;
  }
  // Wraps the error instead of making a new one and puts its message first, so the original cause
  // still leads the text.
  return base::wrapf(err,
                     "{} (downloads are off: put the files there, or set "
                     "QUORVEX_DATASET_DOWNLOAD=1 to download what is missing; "
                     "orvaned datasets --help tells more)",
                     err.message());
}

// A list of names ("a, b, c") wrapped at 80 columns, each further line
// indented as the first.
std::string wrapList(std::string_view list, size_t indent) {
  // out gathers finished lines with their line breaks and line holds the one being filled. The
  // first line gets no indent here; the text around the list has to supply it.
  std::string out, line;
  while (!list.empty()) {
    const size_t comma = list.find(", ");
    // The item keeps its comma (comma + 1), while the list moves past the comma and the blank
    // (comma + 2). A wrapped line therefore ends in a comma and the next does not begin with a
    // blank.
    std::string item(list.substr(0, comma == std::string_view::npos ? list.size() : comma + 1));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 2);
    // The 1 is the blank that would join the item to the line. With an indent of 15 and 50
    // characters in the line, an item of 14 makes exactly 80 and stays, while one of 15 moves
    // down. An item too long for a line is not split, and the check for an empty line keeps it
    // from causing a blank line before it.
    if (!line.empty() && indent + line.size() + 1 + item.size() > 80) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + item;
  }
  // The last line is never moved to out inside the loop, so it is added here, without a line
  // break.
  return out + line;
}

}  // namespace

std::string datasetsHelpText(const std::string& dbPath) {
  const std::string dir = dataDirOf(dbPath);
  // {0} is the data folder and {1} the wrapped list of IMDb files. The 15 passed to wrapList is
  // the column where {1} stands in the text, so the two must change together. As this is a format
  // string, a literal brace in the text would have to be doubled.
  return fmt::format(
      R"(usage: orvaned [-db <catalogue>] datasets prepare [-force] <imdb|discogs|musicbrainz|all>

Builds the offline indexes the server matches films, series and music
against without any network call. Each index is built from the files in its
own folder beside the catalogue (the folder of -db, now {0}), read under
the names their publishers give them:

  imdb         {0}/imdb/
               {1}
               (a missing one but the first leaves its part empty),
               published at https://datasets.imdbws.com/
  discogs      {0}/discogs/
               discogs_<yyyymmdd>_artists.xml.gz, discogs_<yyyymmdd>_labels.xml.gz,
               discogs_<yyyymmdd>_masters.xml.gz, discogs_<yyyymmdd>_releases.xml.gz
               (all four of one date; the newest complete date is used),
               published at https://data.discogs.com/
  musicbrainz  {0}/musicbrainz/
               artist.tar.xz (required), label.tar.xz, release-group.tar.xz,
               release.tar.xz, the JSON dumps published under
               https://data.metabrainz.org/pub/musicbrainz/data/json-dumps/
  all          the three in turn (also the default)

Commands:
  orvaned datasets prepare imdb          builds {0}/imdb.db
  orvaned datasets prepare discogs       builds {0}/discogs.db
  orvaned datasets prepare musicbrainz   builds {0}/musicbrainz.db
  orvaned datasets prepare all           builds all three
  (-prepare-datasets imdb,discogs does the same as a flag)

Nothing is downloaded unless QUORVEX_DATASET_DOWNLOAD is set to a non-empty
value: then a missing IMDb file is downloaded, and a newer Discogs or
MusicBrainz dump set is downloaded into its folder first.

A new index replaces the old one only once it is complete. A new index whose
main table (IMDb titles, Discogs releases, MusicBrainz artists) holds no
rows, or 1 % or less of the rows of the index it would replace, is refused:
the old index is kept and the command ends with status 1. -force installs
it anyway.

A running server takes up a new index within a minute, and the films,
series and albums it found nothing for are enriched again.
)",
      dir, wrapList(imdbds::dumpFilesText(), 15));
}

// Turns what the user typed into the names prepareDataset knows, without duplicates and in the
// order first named. "discogs,all" gives discogs, imdb, musicbrainz: "all" adds the three in turn
// and skips the one already there. No arguments at all means "all", but arguments holding nothing
// except commas and blanks are an error.
base::Result<std::vector<std::string>> normalizeDatasetTargets(
    const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn.empty() ? std::vector<std::string>{"all"} : argsIn;
  std::vector<std::string> out;
  for (const auto& arg : args) {
    std::string_view rest = arg;
    while (true) {
      auto comma = rest.find(',');
      // Without a comma, find gives npos and substr takes the whole rest, so the last item needs
      // no special case.
      std::string_view item = rest.substr(0, comma);
      std::string name = base::AsciiLower(base::TrimSpace(item));
      // Empty items are skipped, so a doubled or trailing comma as in "imdb,,mb" does no harm.
      if (!name.empty()) {
        if (name == "imdb" || name == "discogs") {
          addOnce(out, name);
        } else if (name == "musicbrainz" || name == "mb" || name == "mbds") {
          addOnce(out, "musicbrainz");
        } else if (name == "all") {
          for (const char* n : {"imdb", "discogs", "musicbrainz"}) addOnce(out, n);
        } else {
          // Returns at the first unknown name and drops the names gathered so far, so a typing
          // mistake late in the list stops the command before any build begins. The item is quoted
          // as typed, with its blanks and capitals.
          return base::errorf("unknown dataset {}", base::Quote(item));
        }
      }
      // Must come before the prefix is removed: npos + 1 wraps round to 0, nothing would be
      // removed, and the loop would read the last item forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (out.empty()) return base::Error::New("no datasets selected");
  return out;
}

// Builds one index from the files under dataDir. An override of the download address is checked
// before the store is opened, and its error is prefixed with the variable's name so the user knows
// which setting to correct. The store is closed inside the build function, before the temporary
// directory is switched back.
base::Error prepareDataset(const base::Context& ctx, const std::string& dataDir,
                           const std::string& target, const Config& cfg) {
  if (target == "imdb") {
    imdbds::StoreOptions opts;
    opts.dumpDir = dataDir + "/imdb";
    opts.download = !cfg.DatasetDownload.empty();
    opts.force = cfg.DatasetForce;
    // The IMDb address is looked at just when downloads are on, so a bad value does not stop a
    // build from local files. The Discogs and MusicBrainz branches check theirs whenever it is
    // set.
    if (opts.download && !cfg.DatasetOriginIMDb.empty()) {
      if (auto err = imdbds::CheckOrigin(cfg.DatasetOriginIMDb)) {
        return base::wrapf(err, "QUORVEX_DATASET_ORIGIN_IMDB: {}", err.message());
      }
      opts.origin = cfg.DatasetOriginIMDb;
    }
    return withTempFilesIn(dataDir, [&] {
      auto store = imdbds::Store::Open(dataDir + "/imdb.db", opts);
      // The result is kept while the store is closed. What Close returns is dropped, so the caller
      // sees the refresh's own outcome.
      base::Error err = store->Refresh(ctx);
      (void)store->Close();
      return withDownloadHint(std::move(err), cfg);
    });
  }
  if (target == "discogs") {
    discogsds::StoreOptions opts;
    opts.force = cfg.DatasetForce;
    if (!cfg.DatasetOriginDiscogs.empty()) {
      if (auto err = discogsds::CheckOrigin(cfg.DatasetOriginDiscogs)) {
        return base::wrapf(err, "QUORVEX_DATASET_ORIGIN_DISCOGS: {}", err.message());
      }
      opts.origin = cfg.DatasetOriginDiscogs;
    }
    return withTempFilesIn(dataDir, [&] {
      // Opening never fails: a missing index is built by the refresh.
      auto store = discogsds::Store::Open(dataDir + "/discogs.db", dataDir + "/discogs", opts);
      // IMDb takes downloading as an option, but here it decides which method runs:
      // RefreshFromLocal uses what is in the folder, Refresh may fetch a newer dump set first.
      base::Error err =
          cfg.DatasetDownload.empty() ? store->RefreshFromLocal(ctx) : store->Refresh(ctx);
      (void)store->Close();
      return withDownloadHint(std::move(err), cfg);
    });
  }
  if (target == "musicbrainz") {
    mbds::StoreOptions opts;
    opts.force = cfg.DatasetForce;
    if (!cfg.DatasetOriginMusicBrainz.empty()) {
      if (auto err = mbds::CheckOrigin(cfg.DatasetOriginMusicBrainz)) {
        return base::wrapf(err, "QUORVEX_DATASET_ORIGIN_MUSICBRAINZ: {}", err.message());
      }
      opts.origin = cfg.DatasetOriginMusicBrainz;
    }
    return withTempFilesIn(dataDir, [&] {
      // Opening never fails: a missing index is built by the refresh.
      auto store = openMusicBrainz(dataDir, opts, /*logBuild=*/true);
      base::Error err =
          cfg.DatasetDownload.empty() ? store->RefreshFromLocal(ctx) : store->Refresh(ctx);
      (void)store->Close();
      return withDownloadHint(std::move(err), cfg);
    });
  }
  // Reached when a target did not come from normalizeDatasetTargets. Short forms such as "mb" are
  // not understood here.
  return base::errorf("unknown dataset {}", base::Quote(target));
}

// The steps run from cheap to costly: names are checked, then the data directory is made, then
// leftovers are removed, then the builds start. prepare, when set, takes the place of
// prepareDataset, so the steps around the build can run without building anything.
base::Error prepareDatasetsFromArgs(const base::Context& ctx, const std::vector<std::string>& args,
                                    const Config& cfg, const PrepareOne& prepare) {
  auto targets = normalizeDatasetTargets(args);
  if (!targets) return targets.error();
  if (auto err = makeDataDir(cfg.DBPath)) return base::wrapf(err, "data dir: {}", err.message());
  const std::string dir = dataDirOf(cfg.DBPath);
  // Looks at the three indexes whatever targets were chosen, so what a broken-off build of another
  // dataset left behind goes too. The result is ignored; a failed removal does not stop the
  // preparation.
  for (const char* index : {"imdb.db", "discogs.db", "musicbrainz.db"}) {
    (void)dumpingest::removeLeftoverBuild(dir + "/" + index);
  }
  for (const auto& target : *targets) {
    base::Logf("datasets prepare: {}", target);
    base::Error err = prepare ? prepare(ctx, dir, target) : prepareDataset(ctx, dir, target, cfg);
    // The first failure ends the run. Targets after it are not tried, while indexes finished
    // before it stay in place.
    if (err) return err;
    base::Logf("datasets prepare: {} complete", target);
  }
  return {};
}

int runDatasets(const std::vector<std::string>& args, const Config& cfg) {
  // Without "prepare" there is nothing to do, so the usage is logged and the status is 1. Testing
  // for an empty list first is what makes reading args[0] valid.
  if (args.empty() || args[0] != "prepare") {
    base::LogLine("usage: orvaned datasets prepare [-force] <imdb|discogs|musicbrainz|all>");
    return 1;
  }
  // May be empty, as after a plain "datasets prepare"; normalizeDatasetTargets then reads it as
  // "all".
  std::vector<std::string> targets(args.begin() + 1, args.end());
  if (auto err = prepareDatasetsFromArgs(base::Context::Background(), targets, cfg)) {
    base::Logf("datasets prepare: {}", err);
    return 1;
  }
  return 0;
}

// Builds indexes from files already on disk, or asks both indexes about one album. Unlike datasets
// prepare it does not download, and it does not use the -force setting or the address overrides of
// the configuration.
int runRefData(const std::vector<std::string>& args, const Config& cfg) {
  if (args.empty()) {
    base::LogLine(
        "usage: orvaned refdata <discogs|musicbrainz|all|match artist title [year] [tracks]>");
    return 1;
  }
  const std::string& sub = args[0];
  // Three entries are the least that works: the word "match" itself, the artist and the title. The
  // later reads of args[1] and args[2] rely on this check.
  if (sub == "match" && args.size() < 3) {
    base::LogLine("usage: orvaned refdata match <artist> <title> [year] [tracks]");
    return 1;
  }
  // {"match", "A", "T", "1999", "12"} gives year 1999 and 12 tracks. Both are 0 when left out,
  // when not a number, and for the other subcommands.
  const int64_t year = sub == "match" && args.size() > 3 ? decimalOrZero(args[3]) : 0;
  const int64_t tracks = sub == "match" && args.size() > 4 ? decimalOrZero(args[4]) : 0;
  // Comes before the stores are opened, so a mistyped word does not touch the data folder.
  if (sub != "discogs" && sub != "musicbrainz" && sub != "all" && sub != "match") {
    base::Logf("refdata: unknown subcommand {}", base::Quote(sub));
    return 1;
  }
  // Every remaining form opens both index stores (which never fails: a
  // missing index is one to build) and keeps them until the end.
  const std::string dir = dataDirOf(cfg.DBPath);
  auto discogs = discogsds::Store::Open(dir + "/discogs.db", dir + "/discogs");
  // match opens the MusicBrainz store too but does not build it, so this also keeps the line about
  // archive programs out of the log for a mere lookup.
  const bool buildsMusicBrainz = sub == "musicbrainz" || sub == "all";
  auto musicbrainz = openMusicBrainz(dir, {}, buildsMusicBrainz);
  const base::Context ctx = base::Context::Background();
  // Returns 0 for a MISS or an index not yet built as well; a caller has to read the two lines to
  // learn the outcome.
  if (sub == "match") {
    // Standard output, not the log: the two lines are the probe's answer.
    fmt::print("{}\n{}\n", discogsMatchLine(ctx, *discogs, args[1], args[2], year, tracks),
               musicBrainzMatchLine(ctx, *musicbrainz, args[1], args[2], year, tracks));
    return 0;
  }
  // Builds run with SQLite's temporary files in the data directory, as
  // datasets prepare runs them.
  if (sub == "discogs" || sub == "all") {
    // With "all", a Discogs failure returns here and MusicBrainz is not built in that run.
    if (auto err = withTempFilesIn(dir, [&] { return discogs->RefreshFromLocal(ctx); })) {
      base::Logf("refdata: discogs: {}", err);
      return 1;
    }
  }
  if (buildsMusicBrainz) {
    if (auto err = withTempFilesIn(dir, [&] { return musicbrainz->RefreshFromLocal(ctx); })) {
      base::Logf("refdata: musicbrainz: {}", err);
      return 1;
    }
  }
  return 0;
}

}  // namespace orvane::orvaned
