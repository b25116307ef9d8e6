#pragma once
// The local listener on which browser sign-ins receive their redirect.
#include <cstdint>
#include <system_error>

namespace taveno::net {

// Owns one listening socket; closes it on destruction.
class LoopbackListener {
 public:
  LoopbackListener() = default;
  explicit LoopbackListener(int fd) : fd_(fd) {}
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept : fd_(other.release()) {}
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Hands the descriptor to the caller (an Asio acceptor, say), which then closes it.
  int release() noexcept;
  // The port the system chose, read back from the socket. Throws std::system_error.
  std::uint16_t port() const;

 private:
  int fd_ = -1;
};

// A TCP listener on 127.0.0.1 (never all interfaces, so only programs on this computer can reach
// it) with a port chosen by the system, close-on-exec so a started browser does not inherit it.
// On failure throws std::system_error carrying the system's error code unchanged
// (e.g. std::errc::too_many_files_open); its code().message() is the system's own text.
// Each call makes a new socket on its own port; safe from any thread.
LoopbackListener bind_loopback_port();

}  // namespace taveno::net
