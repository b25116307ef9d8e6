/*
 * Runs one DNS question at a time and turns c-ares's event-driven interface into a blocking call.
 * Each lookup builds its own Channel, whose query sends the question and polls the resolver's
 * sockets until on_answer has filled an Answer or the limit has passed. The lookup then parses the
 * raw bytes into c-ares's linked list, copies that into plain records and frees it. The only state
 * lookups share is the once-only library set-up and the mutex-guarded test servers.
 */
#include "net/dns.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <algorithm>
#include <cassert>
#include <mutex>

#include "core/store_lock_marker.hpp"
#include "net/tls_stream.hpp"

namespace taveno::net {
namespace {

std::mutex g_servers_mutex;
std::string g_test_servers;  // guarded by g_servers_mutex

// ares_library_init is not made for concurrent calls, so lookups on several threads go through one
// once_flag.
void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Lives on query's stack and is filled by on_answer. done is what ends the wait, whether the
// lookup succeeded or failed.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> bytes;
};

void on_answer(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->status = status;
  // The buffer belongs to c-ares and is gone after the callback, so the bytes are copied here.
  if (status == ARES_SUCCESS && abuf && alen > 0) answer->bytes.assign(abuf, abuf + alen);
}

class Channel {
 public:
  Channel() {
    init_library_once();
    std::string servers;
    {
      // The text is copied so that the lock is not held while the resolver is set up.
      std::lock_guard<std::mutex> g(g_servers_mutex);
      servers = g_test_servers;
    }
    ares_options options{};
    int mask = 0;
    if (!servers.empty()) {
      // Counted in milliseconds because of ARES_OPT_TIMEOUTMS: one try of 300 ms. With no test
      // servers the mask stays 0 and c-ares takes its settings from the system.
      options.timeout = 300;
      options.tries = 1;
      mask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    }
    const int status = ares_init_options(&channel_, &options, mask);
    if (status != ARES_SUCCESS) throw DnsError(ares_strerror(status));
    if (!servers.empty()) {
      const int set = ares_set_servers_ports_csv(channel_, servers.c_str());
      if (set != ARES_SUCCESS) {
        // The destructor does not run when a constructor throws, so the channel is released by
        // hand first.
        ares_destroy(channel_);
        throw DnsError(ares_strerror(set));
      }
    }
  }
  ~Channel() { ares_destroy(channel_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The raw answer of one query; waits on this thread until the answer or the limit.
  std::vector<unsigned char> query(const std::string& name, int type, std::chrono::milliseconds limit) {
    assert(!core::holds_store_lock() && "a DNS lookup while holding the store lock");
    Answer answer;
    // The callback can run before this call returns, for instance for a name that cannot be
    // encoded; done is then already set and the loop is skipped.
    ares_query(channel_, name.c_str(), ns_c_in, type, &on_answer, &answer);
    const SteadyTime deadline = scaled_deadline(limit, DeadlinePhase::Connect);
    while (!answer.done) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        // on_answer holds a pointer to the local Answer, so the query must be ended before this
        // frame is left; otherwise destroying the channel would call back into a dead object.
        ares_cancel(channel_);  // runs the callback with ARES_ECANCELLED
        throw DnsError(ares_strerror(ARES_ETIMEOUT));
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events) fds.push_back({socks[i], events, 0});
      }
      timeval max_wait{};
      // The time left is split for timeval: 1.5 s becomes tv_sec 1 and tv_usec 500000.
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      max_wait.tv_sec = static_cast<long>(left.count() / 1000000);
      max_wait.tv_usec = static_cast<long>(left.count() % 1000000);
      timeval tv{};
      // Gives the earlier of the overall limit and c-ares's next retry time, so that retries
      // happen when they are due.
      timeval* wait = ares_timeout(channel_, &max_wait, &tv);
      // The division rounds down, so 1 ms is added: 250000 µs gives 251. Without it the last
      // fraction of a millisecond would be spent in polls of 0 ms.
      const int ms = static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000) + 1;
      ::poll(fds.data(), fds.size(), ms);
      // Every socket is processed, or c-ares's own time-outs when none is ready.
      bool any = false;
      for (const pollfd& p : fds) {
        if (!p.revents) continue;
        any = true;
        // An error or hang-up is passed on as readable, so that c-ares reads from the socket and
        // finds the failure itself.
        ares_process_fd(channel_, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                        (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
      }
      if (!any) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    if (answer.status != ARES_SUCCESS) throw DnsError(ares_strerror(answer.status));
    return answer.bytes;
  }

 private:
  ares_channel channel_ = nullptr;
};

}  // namespace

std::vector<MxRecord> lookup_mx(const std::string& name, std::chrono::milliseconds limit) {
  Channel channel;
  const std::vector<unsigned char> bytes = channel.query(name, ns_t_mx, limit);
  ares_mx_reply* reply = nullptr;
  const int status = ares_parse_mx_reply(bytes.data(), static_cast<int>(bytes.size()), &reply);
  if (status != ARES_SUCCESS) throw DnsError(ares_strerror(status));
  std::vector<MxRecord> out;
  // Everything is copied out before the list is freed; a missing host becomes "".
  for (ares_mx_reply* r = reply; r; r = r->next) out.push_back({r->priority, r->host ? r->host : ""});
  ares_free_data(reply);
  return out;
}

std::vector<SrvRecord> lookup_srv(const std::string& name, std::chrono::milliseconds limit) {
  Channel channel;
  const std::vector<unsigned char> bytes = channel.query(name, ns_t_srv, limit);
  ares_srv_reply* reply = nullptr;
  const int status = ares_parse_srv_reply(bytes.data(), static_cast<int>(bytes.size()), &reply);
  if (status != ARES_SUCCESS) throw DnsError(ares_strerror(status));
  std::vector<SrvRecord> out;
  for (ares_srv_reply* r = reply; r; r = r->next) {
    std::string target = r->host ? r->host : "";
    // The record names an absolute target; c-ares drops its final dot, the root stays "".
    if (!target.empty() && target.back() != '.') target += '.';
    out.push_back({r->priority, r->weight, r->port, std::move(target)});
  }
  ares_free_data(reply);
  return out;
}

std::vector<std::string> lookup_txt(const std::string& name, std::chrono::milliseconds limit) {
  Channel channel;
  const std::vector<unsigned char> bytes = channel.query(name, ns_t_txt, limit);
  ares_txt_ext* reply = nullptr;
  const int status = ares_parse_txt_reply_ext(bytes.data(), static_cast<int>(bytes.size()), &reply);
  if (status != ARES_SUCCESS) throw DnsError(ares_strerror(status));
  std::vector<std::string> out;
  for (ares_txt_ext* r = reply; r; r = r->next) {
    // A TXT record may come in several pieces, and record_start marks the first of each record.
    // "v=spf1 " and "-all" from one record give one text, "v=spf1 -all". The check for an empty
    // list keeps back() valid on the first piece.
    if (r->record_start || out.empty()) out.emplace_back();
    out.back().append(reinterpret_cast<const char*>(r->txt), r->length);
  }
  ares_free_data(reply);
  return out;
}

// Works for channels built afterwards; a lookup already under way keeps the servers it copied.
void set_dns_test_servers(const std::string& servers_csv) {
  std::lock_guard<std::mutex> g(g_servers_mutex);
  g_test_servers = servers_csv;
}

}  // namespace taveno::net
