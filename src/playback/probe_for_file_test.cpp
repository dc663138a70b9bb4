#include "playback/probe_for_file.h"

#include <gtest/gtest.h>
