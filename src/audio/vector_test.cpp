#include "audio/vector.h"

#include <gtest/gtest.h>
