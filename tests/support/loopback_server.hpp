// Serving a cpp-httplib server of a test on the loopback interface.
#pragma once

#include <httplib.h>

#include <thread>

namespace testsupport {

// Binds `server` to `port` of 127.0.0.1 (0: a free one) and serves it on a new thread, stored
// in `thread`: the caller stops the server, then joins it. Nagle's algorithm is off, since the
// server writes an answer's head and body apart and the second write would otherwise wait for
// the client's delayed ACK (some 40 ms an answer). Returns the port, or 0 when it cannot be
// bound; throws when the server does not accept connections within 10 s.
int serve_on_loopback(httplib::Server& server, std::thread& thread, int port = 0);

}  // namespace testsupport
