// Loopback ports for servers that tests start and that cannot bind port 0
// and report theirs (smbd, orvaned on its command line): the test picks a
// free port, starts the server on it and, when another process took the
// port first (the server's bind fails, or the port answers but is not the
// server's), starts it again on another.
#pragma once

#include <sys/types.h>

namespace orvane::testsupport {

// A loopback TCP port that was free a moment ago (bound to port 0, then
// released); 0 when no socket could be bound.
int FreePort();

// True when process pid holds a socket listening on 127.0.0.1:port (read
// from /proc/net/tcp and the process's open files).
bool ListensOn(pid_t pid, int port);

}  // namespace orvane::testsupport
