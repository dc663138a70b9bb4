#include "server/plugins/provider_fields.h"
