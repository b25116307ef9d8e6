#pragma once
// A private Radicale CalDAV server for one test process: its own configuration, storage folder,
// log and htpasswd file (users "anna" and "ben", each seeing only their own collections), TLS
// served by Radicale itself with a test-CA leaf for the names the test asks for, on a loopback
// port chosen at run time. Started by the constructor, stopped by the destructor, which prints
// the server log when the running test has failed.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace taveno::testkit {

class Radicale {
 public:
  // `names`: the DNS names and IP literals of the certificate.
  explicit Radicale(std::vector<std::string> names = {"127.0.0.1", "localhost"});
  ~Radicale();
  Radicale(const Radicale&) = delete;
  Radicale& operator=(const Radicale&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "/") const;
  // The password of "anna" or "ben".
  static std::string password(const std::string& user);

  // Seeding through the storage folder, before or between requests.
  void add_calendar(const std::string& user, const std::string& collection,
                    const std::string& display_name) const;
  void add_address_book(const std::string& user, const std::string& collection,
                        const std::string& display_name) const;
  // One item file "<name>.ics" in the collection.
  void put_item(const std::string& user, const std::string& collection, const std::string& name,
                const std::string& ics) const;
  void remove_item(const std::string& user, const std::string& collection, const std::string& name) const;
  std::string log() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taveno::testkit
