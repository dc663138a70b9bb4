#include "audio/key.h"

#include <gtest/gtest.h>
