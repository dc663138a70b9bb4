#include "tray/staged.h"

namespace orvane::tray {}  // namespace orvane::tray
