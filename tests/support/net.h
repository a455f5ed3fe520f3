// Loopback sockets for tests that stand in for a browser or need a port nobody listens on.
#pragma once

namespace ferntide::testing {

// A loopback TCP port that was free a moment ago (bound to port 0, then closed).
unsigned short free_port();

// A socket connected to 127.0.0.1:`port`, or -1 when nothing accepts there.
int connect_to(unsigned short port);

}  // namespace ferntide::testing
