#include "server/stream_events.h"

#include <gtest/gtest.h>
