#include "playback/sidecars.h"

#include <gtest/gtest.h>
