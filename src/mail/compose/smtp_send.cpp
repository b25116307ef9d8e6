#include "mail/compose/smtp_send.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "mail/account_credentials.hpp"
#include "net/smtp_client.hpp"

namespace taveno::mail::compose {
namespace {

constexpr int kConnectSeconds = 15;
constexpr int kSendSeconds = 120;

net::SteadyTime deadline_from(std::chrono::steady_clock::time_point start, int seconds,
                              net::DeadlinePhase phase) {
  auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(seconds) *
                                                                               net::deadline_scale(phase));
  return start + bound;
}

// The domain the Message-ID names, also the name the client announces in EHLO.
std::string ehlo_name(const std::string& email) {
  std::size_t at = email.find('@');
  if (at == std::string::npos) return "tavenomail.local";
  std::size_t next = email.find('@', at + 1);
  std::string domain = email.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
  return domain.empty() ? "tavenomail.local" : domain;
}

// Runs one phase of the exchange; a timeout of the client becomes the phase's text.
template <class Step>
void phase(const std::string& label, int seconds, Step&& step) {
  try {
    step();
  } catch (const CredentialTimeout&) {
    // A secret that took the step's whole time is a time-out like a silent server, and says so to
    // whoever sorts failures by their reason (the IMAP side does the same).
    throw core::AppError::smtp(time_limit_text(label, seconds), core::ErrorReason::Timeout);
  } catch (const net::SmtpError& e) {
    if (e.kind() == net::SmtpErrorKind::Timeout)
      throw core::AppError::smtp(time_limit_text(label, seconds), core::ErrorReason::Timeout);
    throw core::AppError::smtp(e.what(), e.reason());
  }
}

// The recipients of the header road: the addresses on the written To and Cc lines, read the way
// those lines were split, each once in the order first named (letter case aside: a server
// takes Ann@Shop and ann@shop as one mailbox and would deliver two copies).
std::vector<std::string> header_recipients(const OutgoingMail& mail) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string address) {
    if (seen.insert(core::ascii_lower(address)).second) out.push_back(std::move(address));
  };
  auto take = [&](std::string_view value) {
    for (const std::string& piece : split_address_header(value)) {
      std::size_t lt = piece.rfind('<');
      if (lt != std::string::npos && piece.back() == '>') {
        std::string inner(
            core::trim_white_space(std::string_view(piece).substr(lt + 1, piece.size() - lt - 2)));
        if (inner.find('@') != std::string::npos) add(std::move(inner));
      } else if (piece.find('@') != std::string::npos) {
        add(piece);
      }
    }
  };
  take(mail.to);
  if (mail.cc && !core::trim_white_space(*mail.cc).empty()) take(*mail.cc);
  return out;
}

// The From line's address: the alias's bracketed address when it is a whole From value, else
// the alias or the account's address.
std::string header_sender(const SendAccount& account, const OutgoingMail& mail) {
  std::string alias = mail.from_alias ? std::string(core::trim_white_space(*mail.from_alias)) : std::string();
  if (alias.empty()) return account.email;
  std::size_t lt = alias.rfind('<');
  if (lt == std::string::npos) return alias;
  std::size_t gt = alias.find('>', lt);
  return std::string(core::trim_white_space(
      std::string_view(alias).substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1)));
}

}  // namespace

std::vector<std::string> parse_address_list(std::string_view field) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = field.find(',', start);
    std::string_view piece = core::trim_white_space(
        field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    std::size_t lt = piece.find('<'), gt = piece.rfind('>');
    if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
      std::string_view inner = core::trim_white_space(piece.substr(lt + 1, gt - lt - 1));
      if (!inner.empty()) out.emplace_back(inner);
    } else if (piece.find('@') != std::string_view::npos) {
      out.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string too_many_recipients_text(std::size_t named) {
  return "a mail goes to at most " + std::to_string(kMaxRecipients) +
         " recipients (To, Cc and Bcc together); this one names " + std::to_string(named);
}

std::string send_mail_smtp(const SendAccount& account, const OutgoingMail& mail,
                           const SendServices& services) {
  // Everything that could add a header line or an SMTP command is refused before anything is
  // written, read or connected.
  check_outgoing_mail(account, mail);
  WrittenMessage written = write_outgoing_message(account, mail, services.uuids);

  bool explicit_envelope = mail.bcc && !core::trim_white_space(*mail.bcc).empty();
  std::string sender;
  std::vector<std::string> recipients;
  std::string secret;
  auto connect_start = std::chrono::steady_clock::now();
  if (explicit_envelope) {
    for (const auto* field : {&mail.to, mail.cc ? &*mail.cc : nullptr, &*mail.bcc}) {
      if (!field) continue;
      for (std::string& address : parse_address_list(*field)) recipients.push_back(std::move(address));
    }
    std::sort(recipients.begin(), recipients.end());
    recipients.erase(std::unique(recipients.begin(), recipients.end()), recipients.end());
    if (recipients.empty()) throw core::AppError::smtp("no valid recipients");
    if (recipients.size() > kMaxRecipients)
      throw core::AppError::smtp("refusing to send: " + too_many_recipients_text(recipients.size()));
    sender = account.email;
    // On this road the secret is read before the connection's time limit starts.
    secret = sign_in_secret(account, net::SteadyTime::max());
    connect_start = std::chrono::steady_clock::now();
  } else {
    sender = header_sender(account, mail);
    recipients = header_recipients(mail);
    if (recipients.empty()) throw core::AppError::smtp("no valid recipients");
    if (recipients.size() > kMaxRecipients)
      throw core::AppError::smtp("refusing to send: " + too_many_recipients_text(recipients.size()));
  }

  net::SmtpClient client;
  phase("the connection to " + account.smtp_host, kConnectSeconds, [&] {
    net::SteadyTime deadline = deadline_from(connect_start, kConnectSeconds, net::DeadlinePhase::Connect);
    // On the header road the secret's read is the first step of the connection's time limit.
    if (!explicit_envelope) secret = sign_in_secret(account, deadline);
    if (std::chrono::steady_clock::now() >= deadline)
      throw net::SmtpError(net::SmtpErrorKind::Timeout, "the secret took the whole time limit");
    // Port 465 speaks TLS from the first byte; every other port must upgrade with STARTTLS.
    client.connect(account.smtp_host, account.smtp_port, account.smtp_port == 465, ehlo_name(account.email),
                   deadline);
    if (account.auth_kind == kOutlookAuthKind)
      client.login_xoauth2(account.email, secret, deadline);
    else
      client.login_password(account.email, secret, deadline);
  });
  const auto& pending = services.pending;
  bool kept = false;
  try {
    phase("sending the message", kSendSeconds, [&] {
      // The text is kept for the Sent copy before anything of the mail goes; at the end of the
      // data only a small mark is written, then the caller's own hand-over record; only then may
      // the server take the mail.
      if (pending.keep && !written.message_id.empty()) {
        const std::vector<std::string> named = parse_address_list(mail.to);
        pending.keep(account, written.message_id, named.empty() ? recipients.front() : named.front(),
                     *written.text, services.person_waits);
        kept = true;
      }
      std::function<void()> at_end_of_data;
      if (services.at_end_of_data || (kept && pending.data_ended)) {
        at_end_of_data = [&] {
          if (kept && pending.data_ended) pending.data_ended(account.id, written.message_id);
          if (services.at_end_of_data) services.at_end_of_data(written.message_id);
        };
      }
      client.send(sender, recipients, *written.text,
                  deadline_from(std::chrono::steady_clock::now(), kSendSeconds, net::DeadlinePhase::Work),
                  at_end_of_data);
    });
  } catch (...) {
    if (kept && pending.forget) pending.forget(account.id, written.message_id);
    throw;
  }
  client.quit();
  if (services.file_sent_copy) services.file_sent_copy(account, written.text);
  return written.message_id;
}

}  // namespace taveno::mail::compose
