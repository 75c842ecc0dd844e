#pragma once

// Raw client sockets on loopback, for the clients that misbehave.

#include <string_view>

namespace hostile {

// A TCP connection to 127.0.0.1:port (blocking connect); -1 on failure.
int ConnectLoopback(int port);
void SetNonBlocking(int fd);
// Closes with SO_LINGER 0: the peer gets a reset instead of an orderly end.
void ResetClose(int fd);
// Writes all of data with blocking sends; false when the connection fails.
bool SendAll(int fd, std::string_view data);

}  // namespace hostile
