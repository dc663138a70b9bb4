#include "migration/command.h"

namespace orvane::migration {

base::Error RunCommand(const base::Context&, const std::vector<std::string>&, std::ostream&,
                       const CommandOptions&) {
  return base::Error::New("migration: the command is not built yet");
}

}  // namespace orvane::migration
