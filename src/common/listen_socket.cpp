// The platform-neutral part of the listening seam.
#include <cstring>

#include "common/listen_socket.hpp"
#include "common/socket_platform.hpp"

namespace kiv {

SocketAddress SocketAddress::from_bytes(const void* data, int size) noexcept {
  SocketAddress address;
  if (data == nullptr || size <= 0 || size > static_cast<int>(sizeof address.storage_)) return address;
  std::memcpy(address.storage_, data, static_cast<std::size_t>(size));
  address.size_ = size;
  return address;
}

}  // namespace kiv
