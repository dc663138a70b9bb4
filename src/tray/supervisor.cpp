#include "tray/supervisor.h"

namespace orvane::tray {}  // namespace orvane::tray
