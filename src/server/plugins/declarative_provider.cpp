#include "server/plugins/declarative_provider.h"
