// What the MusicBrainz index tests share: a small dump set (the JSON lines
// of the four entities and the row counts a build makes of them), its
// writing into a dump folder, the reshaping of a built index into the
// layout of an older schema, and archives damaged on purpose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "mbds/testing/fake_mb_dumps.h"
#include "proc/process.h"

namespace orvane::mbds::testing {

// Entity name -> the lines of its member.
using DumpLines = std::map<std::string, std::vector<std::string>>;

// A release line with one medium of trackCount tracks, the first
// withRecording of which name a recording.
inline std::string ReleaseLine(std::string_view id, std::string_view releaseGroup,
                               std::string_view title, int trackCount, int withRecording) {
  std::string tracks;
  for (int t = 1; t <= trackCount; ++t) {
    if (t > 1) tracks += ",";
    std::string recording =
        t <= withRecording
            ? fmt::format(R"({{"id":"{}-rec{}","title":"Rec {}","length":{}}})", id, t, t, 1000 * t)
            : "null";
    tracks += fmt::format(R"({{"title":"Track {}","position":{},"length":0,"recording":{}}})", t, t,
                          recording);
  }
  return fmt::format(
      R"({{"id":"{}","title":"{}","date":"2001-09-03","country":"GB","release-group":{{"id":"{}"}},)"
      R"("artist-credit":[{{"name":"R\u00f6yksopp","joinphrase":"","artist":{{"id":"a1","name":"R\u00f6yksopp"}}}}],)"
      R"("label-info":[{{"catalog-number":"WALLCD027","label":{{"name":"Wall of Sound"}}}}],)"
      R"("media":[{{"position":1,"track-count":{},"tracks":[{}]}}]}})",
      id, title, releaseGroup, trackCount, tracks);
}

// Two artists (one line twice, two lines refused), their four aliases,
// a label (one line refused), two release groups, and two releases: one
// of twelve tracks, ten of which name a recording, and one without media.
inline DumpLines SmallSet() {
  return {
      {"artist",
       {
           R"({"id":"a1","name":"R\u00f6yksopp","sort-name":"R\u00f6yksopp","type":"Group",)"
           R"("area":{"name":"Norway"},"life-span":{"begin":"1992","end":null},)"
           R"("genres":[{"name":"electronic","count":3}],)"
           R"("aliases":[{"name":"Royksopp","sort-name":"Royksopp","locale":null,)"
           R"("type":"Artist name","primary":false},{"name":"R\u00f6yksopp Duo",)"
           R"("sort-name":"Duo, R\u00f6yksopp","locale":"en","type":null,"primary":true}]})",
           R"({"id":"a2","name":"Robyn","sort-name":"Robyn","aliases":[{"name":"Robin Carlsson",)"
           R"("sort-name":"Carlsson, Robin","locale":"sv","type":"Legal name","primary":null}]})",
           R"({"id":"a2","name":"Robyn","sort-name":"Robyn","aliases":[{"name":"Robin Carlsson",)"
           R"("sort-name":"Carlsson, Robin","locale":"sv","type":"Legal name","primary":null}]})",
           R"({"id":"","name":"Nobody"})",
           "not json",
       }},
      {"label",
       {
           R"({"id":"l1","name":"Wall of Sound","type":"Original Production",)"
           R"("area":{"name":"United Kingdom"}})",
           R"({"id":"l2","name":"   "})",
       }},
      {"release-group",
       {
           R"({"id":"g1","title":"Melody A.M.","primary-type":"Album",)"
           R"("first-release-date":"2001-09-03","artist-credit":[{"name":"R\u00f6yksopp",)"
           R"("joinphrase":"","artist":{"id":"a1","name":"R\u00f6yksopp"}}],)"
           R"("genres":[{"name":"electronic","count":2}]})",
           R"({"id":"g2","title":"Body Talk","primary-type":"Album","first-release-date":"2010",)"
           R"("artist-credit":[{"name":"Robyn","joinphrase":" & ","artist":{"id":"a2",)"
           R"("name":"Robyn"}},{"name":"R\u00f6yksopp","joinphrase":"","artist":{"id":"a1",)"
           R"("name":"R\u00f6yksopp"}}]})",
       }},
      {"release",
       {
           ReleaseLine("r1", "g1", "Melody A.M.", 12, 10),
           R"({"id":"r2","title":"Body Talk","date":"2010-11-22","release-group":{"id":"g2"},)"
           R"("media":[]})",
       }},
  };
}

// What a full build makes of SmallSet.
inline std::map<std::string, int64_t> SmallSetCounts() {
  return {{"artists", 2},        {"artist_aliases", 4}, {"labels", 1},
          {"release_groups", 2}, {"releases", 2},       {"tracks", 10}};
}

// Writes the archive of each entity of lines into dir (made when missing).
inline base::Error WriteDumps(const std::string& dir, const DumpLines& lines) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::errorf("create {}: {}", dir, ec.message());
  for (const auto& [entity, entityLines] : lines) {
    if (base::Error err = WriteArchive(dir, entity, entityLines)) return err;
  }
  return base::Error();
}

// Writes text as the file at path.
inline void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reshapes the index file at path (a full build, not open elsewhere) into
// the layout an index of schema ("5", "4" or "3") has: "5" lacks the
// first release dates, "4" also the aliases, "3" also the structured
// credits.
inline base::Error Downgrade(const std::string& path, std::string_view schema) {
  std::string sql = "ALTER TABLE release_groups DROP COLUMN first_release_date;";
  if (schema == "4" || schema == "3") {
    sql += "DROP TABLE artist_aliases; DELETE FROM meta WHERE k = 'row_count:artist_aliases';";
  }
  if (schema == "3") sql += "ALTER TABLE release_groups DROP COLUMN artist_credits;";
  base::sqlite::ConnOptions opts;
  opts.filename = path;
  auto db = base::sqlite::Conn::Open(opts);
  if (!db) return db.error();
  const base::Context ctx = base::Context::Background();
  if (base::Error err = (*db)->ExecScript(ctx, sql)) return err;
  if (auto res = (*db)->Exec(ctx, "UPDATE meta SET v = ? WHERE k = 'schema'", {schema}); !res) {
    return res.error();
  }
  return (*db)->Close();
}

// Output limits that keep the whole of a test archive.
inline const proc::OutputLimits kWholeOutput{.stdoutBytes = size_t{256} << 20,
                                             .stderrBytes = size_t{64} << 10};

// The tar bytes of an xz archive.
inline base::Result<std::string> TarBytes(const std::string& archive) {
  proc::SpawnSpec spec;
  spec.path = SystemTools().xz;
  spec.args = {"-dc", archive};
  auto ran = proc::Run(base::Context::Background(), spec, kWholeOutput);
  if (!ran) return ran.error();
  if (ran->exit) return base::wrapf(ran->exit, "xz -dc {}: {}", archive, ran->exit.message());
  return std::move(ran->out);
}

// Writes tar bytes xz-compressed as the file at archive.
inline base::Error WriteXz(const std::string& tar, const std::string& archive) {
  const std::string plain = archive + ".plain";
  WriteText(plain, tar);
  proc::SpawnSpec spec;
  spec.path = SystemTools().xz;
  spec.args = {"-zc", "-1", plain};
  auto ran = proc::Run(base::Context::Background(), spec, kWholeOutput);
  std::filesystem::remove(plain);
  if (!ran) return ran.error();
  if (ran->exit) return base::wrapf(ran->exit, "xz -zc: {}", ran->exit.message());
  WriteText(archive, ran->out);
  return base::Error();
}

// The offset of the tar header of member, or npos.
inline size_t MemberHeaderAt(std::string_view tar, std::string_view member) {
  for (size_t at = 0; at + 512 <= tar.size(); at += 512) {
    const std::string_view name = tar.substr(at, 100);
    if (name.starts_with(member) && (name.size() == member.size() || name[member.size()] == '\0')) {
      return at;
    }
  }
  return std::string_view::npos;
}

// How an archive is damaged.
enum class Damage {
  kCutInsideMember,  // the tar ends in the middle of the member's content
  kCorruptHeader,    // a byte of the member's tar header changed
  kFlippedXzByte,    // a byte in the middle of the compressed file changed
};

// Damages the archive at path whose member is member.
inline base::Error DamageArchive(const std::string& path, std::string_view member, Damage how) {
  if (how == Damage::kFlippedXzByte) {
    std::string xz = ReadText(path);
    if (xz.size() < 128) return base::errorf("{}: too small to damage", path);
    xz[xz.size() / 2] = static_cast<char>(xz[xz.size() / 2] ^ 0x55);
    WriteText(path, xz);
    return base::Error();
  }
  auto tar = TarBytes(path);
  if (!tar) return tar.error();
  const size_t header = MemberHeaderAt(*tar, member);
  if (header == std::string_view::npos) return base::errorf("{}: no header of {}", path, member);
  if (how == Damage::kCutInsideMember) {
    tar->resize(header + 512 + 40);
  } else {
    (*tar)[header + 100] = static_cast<char>((*tar)[header + 100] ^ 0x07);  // the mode field
  }
  return WriteXz(*tar, path);
}

}  // namespace orvane::mbds::testing
