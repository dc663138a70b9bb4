#include "server/routes_tracks.h"

#include <gtest/gtest.h>
