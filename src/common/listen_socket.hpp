// Platform seam for the server side of TCP: a listening socket, accepting
// connections and reading from them with a time-out.
//
// One implementation file per platform (listen_socket_posix.cpp,
// listen_socket_win32.cpp) plus listen_socket.cpp for what is the same
// everywhere. Sockets made here are closed on exec / not inheritable, like
// the client sockets of socket.hpp, whose Socket and SocketAddress they use.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "common/result.hpp"
#include "common/socket.hpp"

namespace kiv {

// Binds a TCP socket of the address's family to `address` (port 0 lets the
// system choose) and listens with room for `backlog` waiting connections.
// An IPv6 address listens for IPv6 only. The socket is non-blocking: accept
// through accept_within.
Result<Socket, IoError> tcp_listen(const SocketAddress& address, int backlog);

// The address a socket is bound to (getsockname); for a listening socket
// bound to port 0, the port the system chose.
Result<SocketAddress, IoError> local_address_of(const Socket& socket);

// One accepted connection: a blocking socket, the peer's address and the
// local end's address (a concrete address even when listening on "any").
struct Accepted {
  Socket socket;
  SocketAddress peer;
  SocketAddress local;
};

// Waits up to `timeout` for a connection on `listener` and accepts it;
// nullopt when none came in time (or the one that came went away before it
// was accepted). An error means the listening socket itself failed.
Result<std::optional<Accepted>, IoError> accept_within(Socket& listener, std::chrono::milliseconds timeout);

// Reads at most `size` bytes into `buffer`, waiting up to `timeout` for the
// first of them. Gives the number read, 0 when the peer has closed its side,
// nullopt when nothing came in time; an IoError when the read failed (a reset
// connection included).
Result<std::optional<std::size_t>, IoError> receive_within(Socket& socket, char* buffer, std::size_t size,
                                                           std::chrono::milliseconds timeout);

// How long ago the last bytes arrived on the connection `socket`, as the
// system tells it (Linux: TCP_INFO); zero where it does not. A connection
// taken late from the queue may hold a frame its sender finished writing
// long before it was read.
std::chrono::milliseconds since_last_received(const Socket& socket);

}  // namespace kiv
