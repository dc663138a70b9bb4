#include "server/plugins/declarative_mode.h"
