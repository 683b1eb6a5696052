#include "server/send_progress.h"

// The kernel's own struct: the C library's copy lacks the acknowledged byte count.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

std::optional<SendProgress> ReadSendProgress(int fd) {
  if (fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // Kernels before 4.1 do not report the count; they report a shorter struct.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  int waiting = 0;
  if (::ioctl(fd, SIOCOUTQ, &waiting) != 0 || waiting < 0) return std::nullopt;
  return SendProgress{info.tcpi_bytes_acked, static_cast<std::uint64_t>(waiting)};
}

void AbortConnection(int fd) {
  // A reset rather than a closing handshake that would wait behind the unread bytes.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(fd, SHUT_RDWR);
}
