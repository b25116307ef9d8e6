#pragma once
// A loopback TCP port free at the moment of asking, for the test servers the kit starts.
#include <cstdint>

namespace taveno::testkit {

std::uint16_t free_loopback_port();

// Makes a write to a peer that has gone (plain write() or OpenSSL's on a socket) fail with EPIPE
// on the calling thread instead of ending the whole test process with SIGPIPE. Called first on
// each server thread of the kit; threads it starts inherit it. The desk's own threads keep the
// default, so a write of the desk without MSG_NOSIGNAL would still show.
void block_broken_pipe_on_this_thread();

}  // namespace taveno::testkit
