#include "server/plugins/provider_fields.h"

#include <gtest/gtest.h>
