#include "migration/roon.h"

namespace orvane::migration {

base::Error SnapshotRoonExport(const std::string&, const std::string&, Manifest& out,
                               const SealOptions&) {
  out = Manifest{};
  return base::Error::New("roon browse export: not implemented");
}

}  // namespace orvane::migration
