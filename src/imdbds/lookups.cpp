// The lookups of the IMDb index.
#include "imdbds/store.h"

namespace orvane::imdbds {}  // namespace orvane::imdbds
