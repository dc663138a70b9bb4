// The sentinels and JSON form of mounted SMB shares.
#include "storage/mounted.h"

#include "base/json.h"

namespace orvane::storage {

const base::Error kErrNotSMBMount = base::Error::Sentinel("path is not on an SMB mount");
const base::Error kErrNoUniqueSMBCredential =
    base::Error::Sentinel("no unique direct SMB credential is available");

// No field is tested for emptiness here, so a path equal to the mount point still hands its empty
// relativePath to the writer. Keys are written in the order of the calls.
void WriteJSON(base::JsonWriter& w, const MountedSMBDescriptor& v) {
  w.BeginObject();
  w.Member("host", v.host);
  w.Member("share", v.share);
  w.Member("username", v.username);
  w.Member("mountPoint", v.mountPoint);
  w.Member("relativePath", v.relativePath);
  w.EndObject();
}

}  // namespace orvane::storage
