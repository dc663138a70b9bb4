// Runtime profiling handlers under /debug/pprof/ (the route table puts them
// behind the console-only gate): an index, a CPU profile written by
// gperftools, and the execution trace, which is not supported.
#pragma once

#include "server/http/http.h"

namespace orvane::server::http {

// "GET /debug/pprof/": lists what is offered; other names below the folder
// answer 404 "unknown profile".
void pprofIndex(ResponseWriter& w, Request& r);
// "GET /debug/pprof/profile?seconds=N": profiles the whole process for N
// seconds (default 30, at most 120; the client going away ends it early)
// and answers the gperftools profile. One profile runs at a time; another
// request meanwhile answers 409.
void pprofProfile(ResponseWriter& w, Request& r);
// "GET /debug/pprof/trace": 501 "trace is not supported".
void pprofTrace(ResponseWriter& w, Request& r);

}  // namespace orvane::server::http
