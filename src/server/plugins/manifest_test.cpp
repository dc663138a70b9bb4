#include "server/plugins/manifest.h"

#include <gtest/gtest.h>
