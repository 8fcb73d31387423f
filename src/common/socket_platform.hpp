// Internal to the socket files (socket_address.cpp, socket_posix.cpp,
// socket_win32.cpp, listen_socket*.cpp) and to agent/peer_owner.cpp, which
// reads the sockaddr in a SocketAddress; nothing else includes it.
//
// Brings in the platform's socket headers, so that the code that only needs
// sockaddr_in / sockaddr_in6, inet_pton / inet_ntop and getaddrinfo can be
// written once, and names the few things the socket files share.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

namespace kiv {

class SocketAddress;

namespace socket_detail {

// 0 when the socket library is ready for use, else the error that kept it
// from starting. On Windows the first call starts Winsock 2.2 (once for the
// life of the process) and every call gives the result of that one start; on
// POSIX there is nothing to start and it is always 0.
#ifdef _WIN32
int winsock_status();
#else
inline int winsock_status() { return 0; }
#endif

// The address family of `address` (AF_INET, AF_INET6), AF_UNSPEC when empty.
int family_of(const SocketAddress& address);

}  // namespace socket_detail
}  // namespace kiv
