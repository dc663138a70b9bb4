// Mounted SMB shares: what is known about a share that the operating system
// has mounted as a local folder, and the two errors by which the mount lookup
// and the credential choice say that no direct SMB path exists for a local
// path. The local provider's fallback to direct SMB is built on these.
//
// The sentinels are defined in mounted.cpp (together with this header);
// DescribeMountedSMB is implemented with the mount lookup in smb_mounts.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::base {
class JsonWriter;
}

namespace orvane::storage {

// A mounted SMB share that holds a local path.
struct MountedSMBDescriptor {
  std::string host{};        // server name, with ":port" when the mount source names one; trimmed
  std::string share{};       // share name, percent-decoded
  std::string username{};    // user name of the mount without any domain part
  std::string mountPoint{};  // the cleaned mount point
  std::string
      relativePath{};  // path below the mount point with "/" separators; "" for the mount point

  friend bool operator==(const MountedSMBDescriptor&, const MountedSMBDescriptor&) = default;
};

// JSON form: host, share, username, mountPoint, relativePath.
void WriteJSON(base::JsonWriter& w, const MountedSMBDescriptor& v);

// "path is not on an SMB mount": no SMB mount holds the path, or the mount
// source does not have the SMB form. Test with base::Is, also when wrapped.
extern const base::Error kErrNotSMBMount;
// "no unique direct SMB credential is available": no single stored credential
// fits a mounted share. Usually wrapped with the host and share.
extern const base::Error kErrNoUniqueSMBCredential;

// The mounted share that holds localPath: a descriptor, std::nullopt when the
// path is not on an SMB mount, or an error when the mount lookup fails or the
// mount source is malformed ("describe mounted SMB: path is not on an SMB
// mount"). Safe from any thread.
base::Result<std::optional<MountedSMBDescriptor>> DescribeMountedSMB(std::string_view localPath);

}  // namespace orvane::storage
