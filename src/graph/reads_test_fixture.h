// Fixture of the read-side tests: the browse-index fixture's real catalogue
// on a temporary file (libraries lib1 "music" and lib2 "movies") plus
// helpers that write files with their streams, artwork and version sets
// with plain SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/browse_index_test_fixture.h"

namespace orvane::graph {

// A file row; the defaults make a scanned FLAC file in lib1.
struct TestFile {
  std::string library = "lib1";
  std::string ext = "flac";
  std::string detectedType{};
  std::optional<int64_t> size = 100;
  std::string status = "scanned";
  std::string path{};  // "/m/<id>.<ext>" when empty
};

// One stream of a file; zero values are stored as NULL.
struct TestStream {
  std::string type = "audio";
  std::string codec{};
  int64_t width = 0;
  int64_t height = 0;
  int64_t bitrate = 0;
  int64_t sampleRate = 0;
  int64_t bitDepth = 0;
};

class ReadsFixture : public BrowseIndexFixture {
 protected:
  static base::sqlite::Arg orNull(int64_t v) {
    return v == 0 ? base::sqlite::Arg() : base::sqlite::Arg(v);
  }

  void addFile(const std::string& id, const TestFile& f = {}) {
    const std::string path = f.path.empty() ? "/m/" + id + "." + f.ext : f.path;
    exec(
        "INSERT INTO files(id,library_id,uri,path,size,extension,detected_type,scan_status) "
        "VALUES(?,?,?,?,?,?,?,?)",
        {id, f.library, "file://" + path, path, f.size, f.ext,
         f.detectedType.empty() ? base::sqlite::Arg() : base::sqlite::Arg(f.detectedType),
         f.status});
  }

  void addStream(const std::string& fileId, const TestStream& s) {
    exec(
        "INSERT INTO file_streams(id,file_id,stream_index,stream_type,codec,width,height,"
        "bitrate,sample_rate,bit_depth) VALUES(?,?,"
        "(SELECT COUNT(*) FROM file_streams WHERE file_id=?),?,?,?,?,?,?,?)",
        {base::NewID(), fileId, fileId, s.type,
         s.codec.empty() ? base::sqlite::Arg() : base::sqlite::Arg(s.codec), orNull(s.width),
         orNull(s.height), orNull(s.bitrate), orNull(s.sampleRate), orNull(s.bitDepth)});
  }

  // A track version set; members are (entity, file) pairs, the first named
  // by primaryIndex is the primary. An empty file id stores NULL.
  void versionSet(const std::string& setId, const std::string& mediaType,
                  const std::vector<std::pair<std::string, std::string>>& members,
                  size_t primaryIndex = 0) {
    exec(
        "INSERT INTO version_sets(id,media_type,primary_member_id,provenance,created_at,"
        "updated_at) VALUES(?,?,?,'auto','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {setId, mediaType, setId + "-m" + std::to_string(primaryIndex)});
    for (size_t i = 0; i < members.size(); ++i) {
      const auto& [entityId, fileId] = members[i];
      exec(
          "INSERT INTO version_set_members(id,set_id,entity_id,file_id,provenance,added_at) "
          "VALUES(?,?,?,?,'auto','2024-01-01T00:00:00Z')",
          {setId + "-m" + std::to_string(i), setId, entityId,
           fileId.empty() ? base::sqlite::Arg() : base::sqlite::Arg(fileId)});
    }
  }

  void artwork(const std::string& id, const std::string& entityId, const std::string& kind,
               const std::string& source, const std::string& uri, int64_t width = 0,
               int64_t height = 0, bool materialized = false) {
    exec(
        "INSERT INTO artwork(id,entity_id,kind,uri,source,width,height,materialized) "
        "VALUES(?,?,?,?,?,?,?,?)",
        {id, entityId, kind, uri, source, orNull(width), orNull(height), materialized});
  }

  void selectArtwork(const std::string& entityId, const std::string& artworkId,
                     const std::string& source = "user") {
    exec(
        "INSERT INTO artwork_selections(entity_id,slot,artwork_id,source,updated_at) "
        "VALUES(?,'primary',?,?,'2024-01-01T00:00:00Z')",
        {entityId, artworkId, source});
  }

  static std::vector<std::string> ids(const std::vector<core::Entity>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.id);
    return out;
  }
};

}  // namespace orvane::graph
