// The server's tests name the shared wait of every test here.
#pragma once

#include "testsupport/wait_until.h"

namespace orvane::server::testing {

using testsupport::kPatience;
using testsupport::WaitUntil;

}  // namespace orvane::server::testing
