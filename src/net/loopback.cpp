#include "net/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace taveno::net {
namespace {

[[noreturn]] void throw_errno(int err, const char* what) {
  throw std::system_error(err, std::system_category(), what);
}

}  // namespace

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves other at -1, so its destructor cannot close the descriptor taken here.
    fd_ = other.release();
  }
  return *this;
}

int LoopbackListener::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::uint16_t LoopbackListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_errno(errno, "getsockname");
  return ntohs(addr.sin_port);
}

LoopbackListener bind_loopback_port() {
  // The address is the fixed IPv4 loopback, so there is nothing to resolve and exactly one
  // address to try.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno(errno, "socket");
  // Owned before bind and listen, so a throw from either closes the socket.
  LoopbackListener listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_errno(errno, "bind");
  if (::listen(fd, SOMAXCONN) != 0) throw_errno(errno, "listen");
  return listener;
}

}  // namespace taveno::net
