// Test stand-ins of the MusicBrainz JSON dumps: archives packed at run
// time with the system's tar and xz from JSON lines, and a loopback
// stand-in of the JSON-dump origin serving LATEST and the archives of one
// or more versions, with faults per file.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dumpingest/testing/fake_origin.h"
#include "httpclient/httpclient.h"
#include "mbds/dumps.h"

namespace orvane::mbds::testing {

// The system's xz and tar (absolute paths; "" when missing).
Tools SystemTools();

// What goes into one archive besides the member.
struct PackOptions {
  std::string memberName;    // default "mbdump/<entity>"
  bool dotSlash = false;     // store the member as "./mbdump/<entity>"
  bool extraMembers = true;  // also TIMESTAMP, README, before and after the member
  bool longName = false;     // a GNU long-name entry before the member
};

// Writes "<dir>/<entity>.tar.xz": a tar archive (packed by tar from files
// in a scratch folder) whose member holds lines, each followed by a line
// feed, compressed by xz. The archive's modification time is left as is.
base::Error WriteArchive(const std::string& dir, std::string_view entity,
                         const std::vector<std::string>& lines, const PackOptions& opts = {});
// The same bytes without writing the archive into a dump folder: path is
// the whole target path.
base::Error WriteArchiveAt(const std::string& path, std::string_view entity,
                           const std::vector<std::string>& lines, const PackOptions& opts = {});

// The loopback origin: GET <root>pub/musicbrainz/data/json-dumps/LATEST
// answers latest; .../<version>/<entity>.tar.xz answers the file given
// for it. Fault keys: "LATEST" and "<version>/<entity>.tar.xz".
class FakeMBOrigin {
 public:
  explicit FakeMBOrigin(const std::string& certDir);
  ~FakeMBOrigin();

  void SetLatest(std::string text);
  // The file served for version's entity.
  void SetFile(const std::string& version, std::string_view entity, std::string path);
  // "https://127.0.0.1:<port>/".
  std::string Root() const;
  std::shared_ptr<httpclient::Client> Client() const;
  dumpingest::testing::FaultTable& faults();
  // Requests of a key so far.
  int Requests(std::string_view key);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<dumpingest::testing::FakeOrigin> origin_;
};

}  // namespace orvane::mbds::testing
