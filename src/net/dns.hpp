#pragma once
// MX, SRV and TXT lookups over c-ares: a fresh resolver from the system's configuration for every
// call, waited for on the calling thread within an overall limit.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace taveno::net {

struct MxRecord {
  std::uint16_t preference = 0;
  std::string exchange;  // as c-ares gives it: without a final dot, "" for the root
};

struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;  // an absolute name with its final dot; "" for the root
};

// A lookup that gave no records: no such name, no records of the type, a time-out, or any other
// resolver failure. what() is the resolver's own text.
class DnsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::milliseconds kDnsLimit{10000};

// Records in answer order. Throw DnsError.
std::vector<MxRecord> lookup_mx(const std::string& name, std::chrono::milliseconds limit = kDnsLimit);
std::vector<SrvRecord> lookup_srv(const std::string& name, std::chrono::milliseconds limit = kDnsLimit);
// One text per TXT record, its strings joined.
std::vector<std::string> lookup_txt(const std::string& name, std::chrono::milliseconds limit = kDnsLimit);

// Test seam: every resolver asks these servers ("127.0.0.1:5353,…") with a short time-out in
// place of the system's. Only the test kit calls it; "" puts the system's configuration back.
void set_dns_test_servers(const std::string& servers_csv);

}  // namespace taveno::net
