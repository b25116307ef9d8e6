/*
 * Checks the sockets that bind_loopback_port hands out against what the kernel reports about them.
 * The first two tests look at address, port and descriptor flags and then make a real connection;
 * the third follows ownership through a move to the close. The last one uses up the process's
 * descriptors so that the call must fail, and puts the limit back before it judges the error.
 */
#include "net/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <vector>

namespace taveno::net {
namespace {

sockaddr_in local_address(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return addr;
}

TEST(BindLoopbackPort, TwoCallsGiveTwoListenersOnLoopbackWithDifferentPorts) {
  LoopbackListener a = bind_loopback_port();
  LoopbackListener b = bind_loopback_port();
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(b.valid());
  for (const LoopbackListener* l : {&a, &b}) {
    const sockaddr_in addr = local_address(l->fd());
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_NE(l->port(), 0);
    EXPECT_EQ(ntohs(addr.sin_port), l->port());
    // Close-on-exec, so a browser started for the sign-in does not inherit the listener.
    EXPECT_TRUE(::fcntl(l->fd(), F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_NE(a.port(), b.port());
}

TEST(BindLoopbackPort, AcceptsAConnectionOnTheChosenPort) {
  LoopbackListener l = bind_loopback_port();
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(l.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One thread is enough: the kernel completes the handshake for a listening socket and queues the
  // connection, so connect returns before accept is called.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const int conn = ::accept(l.fd(), nullptr, nullptr);
  EXPECT_GE(conn, 0);
  if (conn >= 0) ::close(conn);
  ::close(client);
}

TEST(BindLoopbackPort, ClosesItsSocketAndMovesOwnership) {
  int fd = -1;
  {
    LoopbackListener a = bind_loopback_port();
    fd = a.fd();
    LoopbackListener b = std::move(a);
    // The moved-from listener must give up the descriptor; otherwise two destructors would close
    // the same number.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.fd(), fd);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(BindLoopbackPort, ReportsTheSystemErrorUnchanged) {
  // With no descriptor left, socket() fails with EMFILE; the caller must see exactly that.
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime probes memory through a pipe; with no descriptor free it takes the
  // exception being thrown for a broken object. The dev build runs this case.
  GTEST_SKIP() << "needs every descriptor, which the sanitizer runtime cannot spare";
#endif
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> fillers;
  rlimit low = old;
  // A soft limit of 64 allows descriptors 0 to 63, so the loop below soon runs out. With 0 to 2
  // open, for example, 61 opens succeed and the next one fails.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  std::exception_ptr failure;
  try {
    (void)bind_loopback_port();
  } catch (...) {
    // Only stored here, because the descriptors and the limit must be restored before an ASSERT
    // can return from the test.
    failure = std::current_exception();
  }
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(failure) << "bind_loopback_port succeeded without a free descriptor";
  std::error_code got;
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    got = e.code();
  }
  EXPECT_EQ(got, std::error_code(EMFILE, std::system_category()));
  EXPECT_EQ(got.message(), std::error_code(EMFILE, std::system_category()).message());
}

}  // namespace
}  // namespace taveno::net
