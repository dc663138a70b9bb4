#include "playback/tracks.h"

#include <gtest/gtest.h>
