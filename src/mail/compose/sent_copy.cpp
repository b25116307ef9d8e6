#include "mail/compose/sent_copy.hpp"

#include <thread>

#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "mail/imap/client.hpp"

namespace taveno::mail::compose {
namespace {

std::string failure_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const core::AppError*>(&e)) return app->text();
  return e.what();
}

}  // namespace

void save_to_sent(const SendAccount& account, const std::string& message,
                  const SentCopyServices& services) noexcept {
  std::string hosts = core::ascii_lower(account.imap_host + " " + account.smtp_host);
  if (hosts.find("gmail") != std::string::npos || hosts.find("google") != std::string::npos) return;
  const std::string prefix = "save_to_sent[" + std::to_string(account.id) + "]: ";
  std::unique_ptr<imap::ImapClient> client;
  try {
    if (!services.connect_imap) throw core::AppError::imap("no IMAP connection is available");
    client = services.connect_imap(account);
  } catch (const std::exception& e) {
    core::append_debug_log(prefix + "connect failed, no copy filed in Sent: " + failure_text(e));
    return;
  }
  std::string folder;
  try {
    if (!services.find_sent_folder) throw core::AppError::imap("no Sent folder found");
    folder = services.find_sent_folder(*client);
  } catch (const std::exception& e) {
    core::append_debug_log(prefix + "could not find the Sent folder, no copy filed: " + failure_text(e));
    client->logout();
    return;
  }
  try {
    client->append(folder, message, {});
  } catch (const std::exception& e) {
    core::append_debug_log(prefix + "APPEND to " + folder +
                           " failed, no copy filed in Sent: " + failure_text(e));
  }
  client->logout();
}

void spawn_save_to_sent(SendAccount account, std::shared_ptr<const std::string> message,
                        SentCopyServices services) {
  std::thread([account = std::move(account), message = std::move(message), services = std::move(services)] {
    save_to_sent(account, *message, services);
  }).detach();
}

}  // namespace taveno::mail::compose
