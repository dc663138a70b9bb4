#include "server/plugins/manager.h"
