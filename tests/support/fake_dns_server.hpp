#pragma once
// A scripted DNS server on 127.0.0.1 (UDP, a port the system chose) for the discovery and
// provider-detection tests: answers MX, SRV, TXT and A records per name and type, NXDOMAIN, or
// nothing at all, and counts the queries it read. Point the resolver at it with
// net::set_dns_test_servers(server.address()).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace taveno::testkit {

struct DnsMx {
  std::uint16_t preference;
  std::string exchange;  // "" or "." for the root
};
struct DnsSrv {
  std::uint16_t priority;
  std::uint16_t weight;
  std::uint16_t port;
  std::string target;
};

class FakeDnsServer {
 public:
  FakeDnsServer();
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>", the form net::set_dns_test_servers takes.
  std::string address() const;

  // Names compare case-insensitively, without a final dot. A name with nothing scripted for the
  // asked type answers NOERROR with no records, unless it is NXDOMAIN or silent.
  void mx(const std::string& name, std::vector<DnsMx> records);
  void srv(const std::string& name, std::vector<DnsSrv> records);
  // Each record is a list of strings.
  void txt(const std::string& name, std::vector<std::vector<std::string>> records);
  void a(const std::string& name, std::vector<std::string> addresses);
  void nxdomain(const std::string& name);
  void silent(const std::string& name);
  // Every query from now on goes unanswered.
  void silent_for_all();

  std::size_t query_count() const;
  // "name TYPE" of every query read, in order (name lower-case, TYPE as MX, SRV, TXT, A, or the number).
  std::vector<std::string> queries() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taveno::testkit
