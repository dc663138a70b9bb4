#include "server/plugins/manifest.h"
