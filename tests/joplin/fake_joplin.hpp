#pragma once
// A stand-in for Joplin desktop's Web Clipper service on 127.0.0.1 (plain HTTP), over the test
// kit's scripted server. It keeps notebooks and notes in memory and serves the routes the desk
// uses as Joplin's Data API does: /ping without a token; /folders, /folders/:id/notes, /notes
// and /notes/:id only with the right `token`, else 403; lists as {"items":[…],"has_more":…}
// honouring page, limit (at most 100), fields, order_by and order_dir. Faults are scripted
// through `server`: a script for a method and path wins over the service's own routes.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_https_server.hpp"

namespace taveno::testkit {

class FakeJoplin {
 public:
  explicit FakeJoplin(std::string token = "T");

  std::uint16_t port() const { return server.port(); }
  const std::string& token() const { return token_; }

  void add_folder(const std::string& id, const std::string& title);
  // A note as Joplin would hold it; members may have any JSON type.
  void add_note(nlohmann::json note);
  // The stored note of that id, or null.
  nlohmann::json note(const std::string& id) const;
  // Every list answers has_more true, whatever is left.
  void set_endless(bool endless);

  FakeHttpsServer server{FakeHttpsServer::Mode::Http};

 private:
  HttpReply serve(const RecordedRequest& req);
  nlohmann::json list(const nlohmann::json& all, const std::string& target) const;

  std::string token_;
  mutable std::mutex m_;
  nlohmann::json folders_ = nlohmann::json::array();
  nlohmann::json notes_ = nlohmann::json::array();
  bool endless_ = false;
  int created_ = 0;
};

}  // namespace taveno::testkit
