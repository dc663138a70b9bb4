#include "audio/pcm.h"

#include <gtest/gtest.h>
