// taveno-test-servers: the test kit's mail servers for the real-window journeys, which run in
// another process. It starts a Dovecot (test-CA certificate for the loopback names), with --smtp
// an SMTP relay delivering into it, with --untrusted a second Dovecot whose certificate no one
// trusts; writes the test CA to a file; prints one JSON line
//   {"ca_file", "imap_port", "untrusted_port", "smtp_starttls_port", "smtp_tls_port", "user", "password"}
// and then answers JSON lines on stdin, one answer line each:
//   {"op":"save","folder","message","flags"?}      -> {"ok":true}
//   {"op":"create_folder","folder"}                -> {"ok":true}
//   {"op":"flags","folder","uid"}                  -> {"ok":true,"flags":"..."}
//   {"op":"uids","folder","query"?}                -> {"ok":true,"uids":[...]}
//   {"op":"text","folder","uid"}                   -> {"ok":true,"text":"..."}
//   {"op":"deliveries"}                            ->
//   {"ok":true,"deliveries":[{mail_from,recipient,message}]}
// A failing request answers {"ok":false,"error":"..."}. Everything stops when stdin closes.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/dovecot.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

namespace {

using nlohmann::json;
using taveno::testkit::Dovecot;
using taveno::testkit::DovecotCert;
using taveno::testkit::DovecotOptions;
using taveno::testkit::SmtpRelay;

json answer(const json& req, const Dovecot& dovecot, const SmtpRelay* relay) {
  const std::string op = req.value("op", "");
  if (op == "save") {
    dovecot.save(req.at("folder").get<std::string>(), req.at("message").get<std::string>(),
                 req.value("flags", ""));
    return {{"ok", true}};
  }
  if (op == "create_folder") {
    const auto r =
        dovecot.doveadm({"mailbox", "create", "-u", Dovecot::user(), req.at("folder").get<std::string>()});
    if (r.status != 0) return {{"ok", false}, {"error", r.output}};
    return {{"ok", true}};
  }
  if (op == "flags")
    return {
        {"ok", true},
        {"flags", dovecot.flags(req.at("folder").get<std::string>(), req.at("uid").get<std::uint32_t>())}};
  if (op == "uids")
    return {{"ok", true},
            {"uids", dovecot.uids(req.at("folder").get<std::string>(), req.value("query", "all"))}};
  if (op == "text")
    return {{"ok", true},
            {"text", dovecot.text(req.at("folder").get<std::string>(), req.at("uid").get<std::uint32_t>())}};
  if (op == "deliveries") {
    if (!relay) return {{"ok", false}, {"error", "started without --smtp"}};
    json list = json::array();
    for (const auto& d : relay->deliveries())
      list.push_back({{"mail_from", d.mail_from}, {"recipient", d.recipient}, {"message", d.message}});
    return {{"ok", true}, {"deliveries", list}};
  }
  return {{"ok", false}, {"error", "unknown op: " + op}};
}

}  // namespace

int main(int argc, char** argv) {
  bool smtp = false, untrusted = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a == "--smtp")
      smtp = true;
    else if (a == "--untrusted")
      untrusted = true;
    else {
      std::cerr << "taveno-test-servers: unknown argument " << a << "\n";
      return 2;
    }
  }
  try {
    Dovecot dovecot;
    std::optional<Dovecot> other;
    if (untrusted) {
      DovecotOptions options;
      options.cert = DovecotCert::UntrustedCa;
      other.emplace(options);
    }
    std::unique_ptr<SmtpRelay> relay;
    if (smtp) relay = std::make_unique<SmtpRelay>(dovecot);

    const auto ca_file =
        std::filesystem::temp_directory_path() / ("taveno-test-ca-" + std::to_string(getpid()) + ".pem");
    std::ofstream(ca_file) << taveno::testkit::TestCa::instance().ca_pem();

    json ready = {{"ca_file", ca_file.string()},
                  {"imap_port", dovecot.port()},
                  {"untrusted_port", other ? json(other->port()) : json(nullptr)},
                  {"smtp_starttls_port", relay ? json(relay->starttls_port()) : json(nullptr)},
                  {"smtp_tls_port", relay ? json(relay->tls_port()) : json(nullptr)},
                  {"user", Dovecot::user()},
                  {"password", Dovecot::password()}};
    std::cout << ready.dump() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      json out;
      try {
        out = answer(json::parse(line), dovecot, relay.get());
      } catch (const std::exception& e) {
        out = {{"ok", false}, {"error", e.what()}};
      }
      std::cout << out.dump() << std::endl;
    }
    std::error_code ec;
    std::filesystem::remove(ca_file, ec);
  } catch (const std::exception& e) {
    std::cerr << "taveno-test-servers: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
