/*
 * Answers DNS queries over loopback UDP from scripted data, on a thread of its own. The
 * constructor binds the socket, learns its port and then starts serve(), which reads one datagram
 * at a time, notes the question, looks up its name and type and sends back the reply. The
 * scripting methods encode records into wire-format record data on the test's thread, so serve()
 * merely copies bytes behind a header. Scripts and the query log are shared between both threads
 * under one mutex, and names pass through key_name() on both sides so that lookups agree.
 */
#include "support/fake_dns_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace taveno::testkit {
namespace {

constexpr std::uint16_t kA = 1, kMx = 15, kTxt = 16, kSrv = 33;

// Makes the form used for map keys: "Mail.Example.COM." becomes "mail.example.com". Only ASCII
// letters are folded, and the root name becomes an empty string.
std::string key_name(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// Network byte order, high byte first: 15 is written as 00 0F.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// The name as given (its letter case kept, so a resolver's own lowering shows), final dots dropped.
std::string encode_name(std::string rest) {
  while (!rest.empty() && rest.back() == '.') rest.pop_back();
  // Each label goes out behind its length byte: "mx.test" becomes 2 "mx" 4 "test" 0. For "" or "."
  // the loop is skipped and the single zero byte remains, which is the root name.
  std::string out;
  while (!rest.empty()) {
    const std::size_t dot = rest.find('.');
    const std::string label = rest.substr(0, dot);
    out += static_cast<char>(label.size());
    out += label;
    rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
  }
  out += '\0';
  return out;
}

std::string type_name(std::uint16_t type) {
  switch (type) {
    case kA:
      return "A";
    case kMx:
      return "MX";
    case kTxt:
      return "TXT";
    case kSrv:
      return "SRV";
    default:
      return std::to_string(type);
  }
}

}  // namespace

// The descriptor and port are set before the thread starts and are not changed while it runs, so
// they need no lock.
struct FakeDnsServer::Impl {
  int fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex m;
  std::map<std::pair<std::string, std::uint16_t>, std::vector<std::string>> rdata;  // guarded by m
  // These two sets, all_silent and seen are guarded by m as well.
  std::set<std::string> nx, quiet;
  bool all_silent = false;
  std::vector<std::string> seen;

  void add(const std::string& name, std::uint16_t type, std::vector<std::string> records) {
    std::lock_guard<std::mutex> g(m);
    // Replaces whatever was scripted for this name and type. An empty list gives a NOERROR reply
    // with no records, the same as no entry.
    rdata[{key_name(name), type}] = std::move(records);
  }

  void serve() {
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms limit lets the loop look at stop again when no query comes, so the destructor's
      // join does not wait for traffic.
      if (::poll(&p, 1, 100) <= 0) continue;
      unsigned char buf[1500];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // A DNS header is 12 bytes. This test also covers the -1 of a failed read.
      if (n < 12) continue;
      // The question: labels from byte 12, then type and class.
      std::size_t pos = 12;
      std::string name;
      while (pos < static_cast<std::size_t>(n) && buf[pos] != 0) {
        const std::size_t len = buf[pos];
        if (pos + 1 + len > static_cast<std::size_t>(n)) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(buf + pos + 1), len);
        pos += 1 + len;
      }
      // Five bytes must remain: the name's closing zero, two of type and two of class.
      if (pos + 5 > static_cast<std::size_t>(n)) continue;
      const std::size_t question_end = pos + 5;
      const std::uint16_t type = static_cast<std::uint16_t>(buf[pos + 1] << 8 | buf[pos + 2]);
      name = key_name(name);

      // Starting from the query's own bytes keeps its ID and question. Anything after the
      // question, such as an EDNS record, is cut off, so the counts for the later sections are set
      // to zero below.
      std::string reply(reinterpret_cast<const char*>(buf), question_end);
      std::vector<std::string> records;
      bool nxdomain = false;
      {
        std::lock_guard<std::mutex> g(m);
        // Logged before the silence check, so unanswered queries and a resolver's retries are
        // counted too.
        seen.push_back(name + " " + type_name(type));
        if (all_silent || quiet.count(name)) continue;
        // NXDOMAIN goes by name alone and wins over records scripted for the same name.
        nxdomain = nx.count(name) > 0;
        auto it = rdata.find({name, type});
        if (it != rdata.end()) records = it->second;
      }
      reply[2] = static_cast<char>(0x81 | (buf[2] & 0x01));  // QR, opcode 0, RD copied
      // 0x80 is the "recursion available" bit and the low four bits are the response code, so
      // NXDOMAIN gives 0x83.
      reply[3] = static_cast<char>(0x80 | (nxdomain ? 3 : 0));
      reply[6] = 0;
      reply[7] = static_cast<char>(nxdomain ? 0 : records.size());
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      if (!nxdomain) {
        for (const std::string& data : records) {
          // A compression pointer: the top two bits mark it and the rest is offset 12, where the
          // question's name starts right after the header.
          reply += "\xC0\x0C";  // the question's name
          put16(reply, type);
          put16(reply, 1);  // IN
          // A time to live of 60 seconds. The length is passed explicitly because the literal
          // begins with zero bytes and would otherwise end up empty.
          reply += std::string("\0\0\0\x3c", 4);
          put16(reply, static_cast<std::uint16_t>(data.size()));
          reply += data;
        }
      }
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
};

FakeDnsServer::FakeDnsServer() : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (impl_->fd < 0 || ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("could not bind the fake DNS server");
  // The address was bound with port 0, so the system picked a free one, and it has to be read back
  // before port() can report it.
  socklen_t len = sizeof addr;
  ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  // Started last, since serve() uses the descriptor at once.
  impl_->thread = std::thread([this] { impl_->serve(); });
}

FakeDnsServer::~FakeDnsServer() {
  // The order matters: the thread must have left serve() before the descriptor it polls is closed.
  impl_->stop.store(true);
  impl_->thread.join();
  ::close(impl_->fd);
}

std::uint16_t FakeDnsServer::port() const {
  return impl_->port;
}

std::string FakeDnsServer::address() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

void FakeDnsServer::mx(const std::string& name, std::vector<DnsMx> records) {
  std::vector<std::string> data;
  for (const DnsMx& r : records) {
    std::string d;
    // MX data is the preference followed by the exchange name, so preference 10 with exchange "."
    // is 00 0A 00.
    put16(d, r.preference);
    d += encode_name(r.exchange);
    data.push_back(std::move(d));
  }
  impl_->add(name, kMx, std::move(data));
}

void FakeDnsServer::srv(const std::string& name, std::vector<DnsSrv> records) {
  std::vector<std::string> data;
  for (const DnsSrv& r : records) {
    std::string d;
    put16(d, r.priority);
    put16(d, r.weight);
    put16(d, r.port);
    d += encode_name(r.target);
    data.push_back(std::move(d));
  }
  impl_->add(name, kSrv, std::move(data));
}

void FakeDnsServer::txt(const std::string& name, std::vector<std::vector<std::string>> records) {
  std::vector<std::string> data;
  for (const auto& strings : records) {
    std::string d;
    for (const std::string& s : strings) {
      // Each string has its own length byte: {"ab", "c"} becomes 2 "ab" 1 "c". One byte holds
      // lengths up to 255, the limit for a single TXT string.
      d += static_cast<char>(s.size());
      d += s;
    }
    data.push_back(std::move(d));
  }
  impl_->add(name, kTxt, std::move(data));
}

void FakeDnsServer::a(const std::string& name, std::vector<std::string> addresses) {
  std::vector<std::string> data;
  for (const std::string& text : addresses) {
    in_addr addr{};
    // inet_pton writes the address in network byte order, so its four bytes can be copied as they
    // are.
    inet_pton(AF_INET, text.c_str(), &addr);
    data.emplace_back(reinterpret_cast<const char*>(&addr), 4);
  }
  impl_->add(name, kA, std::move(data));
}

void FakeDnsServer::nxdomain(const std::string& name) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->nx.insert(key_name(name));
}

void FakeDnsServer::silent(const std::string& name) {
  // Covers all types of the name. Its queries still show up in queries() and query_count().
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->quiet.insert(key_name(name));
}

void FakeDnsServer::silent_for_all() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->all_silent = true;
}

std::size_t FakeDnsServer::query_count() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->seen.size();
}

std::vector<std::string> FakeDnsServer::queries() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->seen;
}

}  // namespace taveno::testkit
