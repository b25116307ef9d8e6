/*
 * Files the text of a sent mail in the account's Sent folder over IMAP, either at once or on a
 * later retry. Both entry points share one routine and differ only in whether it searches the
 * folder first. The kept text is forgotten only when the copy is filed, found or not wanted; every
 * failure leaves it in place, so a later retry can still use it.
 */
#include "mail/compose/sent_copy.hpp"

#include <thread>

#include "core/app_error.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "mail/compose/mime_writer.hpp"
#include "mail/imap/client.hpp"

namespace taveno::mail::compose {
namespace {

std::string failure_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const core::AppError*>(&e)) return app->text();
  return e.what();
}

}  // namespace

namespace {

// The id is read back from the text itself, so callers need only the message. It has to equal the
// id the text was kept under.
void forget_copy(const SendAccount& account, const std::string& message, const SentCopyServices& services) {
  if (services.forget) services.forget(account.id, read_message_id(message));
}

// Whether the open Sent folder already holds the message's copy. A failed look files the copy:
// two copies are better than none.
bool already_filed(imap::ImapClient& client, const std::string& folder, const std::string& message) {
  const std::string id = read_message_id(message);
  // Without an id there is nothing to search for, so the copy is filed.
  if (id.empty()) return false;
  try {
    // IMAP searches only the selected folder, so the select has to come first.
    client.select(folder);
    return !client.search_header("Message-ID", id).empty();
  } catch (const std::exception&) {
    return false;
  }
}

void file_copy(const SendAccount& account, const std::string& message, const SentCopyServices& services,
               bool look_first) noexcept {
  // Either host is enough to match, whatever its letter case: "IMAP.Gmail.com" is skipped even
  // with another SMTP host. The space keeps a match from spanning the two names.
  std::string hosts = core::ascii_lower(account.imap_host + " " + account.smtp_host);
  if (hosts.find("gmail") != std::string::npos || hosts.find("google") != std::string::npos) {
    forget_copy(account, message, services);
    return;
  }
  const std::string prefix = "save_to_sent[" + std::to_string(account.id) + "]: ";
  std::unique_ptr<imap::ImapClient> client;
  try {
    if (!services.connect_imap) throw core::AppError::imap("no IMAP connection is available");
    client = services.connect_imap(account);
  } catch (const std::exception& e) {
    core::append_debug_log(prefix + "connect failed, no copy filed in Sent: " + failure_text(e));
    // No connection exists yet, so there is nothing to log out of; the later exits all log out.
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
  if (look_first && already_filed(*client, folder, message)) {
    forget_copy(account, message, services);
    client->logout();
    return;
  }
  try {
    client->append(folder, message, {});
    // Only after the append has returned: forgetting first would lose the copy if the append
    // failed. A stop between the two lines leaves the text kept, and the search in refile_to_sent
    // then prevents a second copy.
    forget_copy(account, message, services);
  } catch (const std::exception& e) {
    core::append_debug_log(prefix + "APPEND to " + folder +
                           " failed, no copy filed in Sent: " + failure_text(e));
  }
  client->logout();
}

}  // namespace

void save_to_sent(const SendAccount& account, const std::string& message,
                  const SentCopyServices& services) noexcept {
  file_copy(account, message, services, false);
}

void refile_to_sent(const SendAccount& account, const std::string& message,
                    const SentCopyServices& services) noexcept {
  file_copy(account, message, services, true);
}

void spawn_save_to_sent(SendAccount account, std::shared_ptr<const std::string> message,
                        SentCopyServices services) {
  // The thread owns its account and services and shares the text, so the caller may return and
  // drop its own. Nobody joins it, and its outcome shows only in the log and in whether the text
  // is forgotten.
  std::thread([account = std::move(account), message = std::move(message), services = std::move(services)] {
    save_to_sent(account, *message, services);
  }).detach();
}

}  // namespace taveno::mail::compose
