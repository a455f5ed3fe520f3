// Loopback sockets for tests that stand in for a browser or need a port nobody listens on.
#pragma once

#include <chrono>

namespace ferntide::testing {

// A loopback TCP port that was free a moment ago (bound to port 0, then closed). Nothing keeps
// another process from taking it: for a port that the code under test binds, use ReservedPort.
unsigned short free_port();

// A loopback port held for the code under test from construction to destruction: bound with
// SO_REUSEADDR and never listening, so that no other process is given it meanwhile, while a
// listener that sets SO_REUSEADDR as well (the sign-in's does) can bind and listen on it.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A socket connected to 127.0.0.1:`port`, or -1 when nothing accepts there.
int connect_to(unsigned short port);

// A socket connected to 127.0.0.1:`port` once something listens there: a client started beside
// the code that binds the port tries again until then. -1 when nothing listens within `limit`.
int connect_when_listening(unsigned short port,
                           std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace ferntide::testing
