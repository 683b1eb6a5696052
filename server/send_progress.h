#pragma once
// What the peer of a connection has taken of what we wrote to it. The server's own writes only
// fill a socket buffer of several megabytes; the peer's acknowledgements tell whether it reads.
#include <cstdint>
#include <optional>

struct SendProgress {
  std::uint64_t acknowledged = 0;  // bytes the peer has acknowledged since the connection began
  std::uint64_t waiting = 0;       // bytes written to the socket and not yet acknowledged
};

// Nothing when `fd` is not a TCP socket.
std::optional<SendProgress> ReadSendProgress(int fd);

// Ends the connection on `fd` at once, dropping what it still holds for the peer: a peer that
// takes nothing keeps no memory of ours either. The HTTP library then closes the socket.
void AbortConnection(int fd);
