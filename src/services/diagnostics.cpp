#include "services/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/app_error.hpp"
#include "core/build_version.hpp"
#include "core/clock.hpp"
#include "core/data_dir.hpp"
#include "core/debug_log.hpp"
#include "core/private_file.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "net/http_client.hpp"
#include "net/vendor_site.hpp"
#include "platform/app_context.hpp"

namespace taveno::services {
namespace fs = std::filesystem;
namespace {

constexpr const char* kStoreFileName = "tavenomail.db";

// UTF-8 continuation bytes have the form 10xxxxxx, so the top two bits decide.
bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Every byte that starts no well-formed sequence becomes U+FFFD; the rest is copied.
std::string replace_invalid_utf8(std::string_view bytes) {
  // Well-formed text, the usual case, is copied whole without decoding each character.
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    const core::Utf8Char ch = core::decode_utf8_char(bytes, i);
    if (ch.valid)
      out.append(bytes.substr(i, ch.length));
    else
      core::append_utf8(out, U'\uFFFD');
    // The loop advances by the decoded length for invalid input too, so the decoder must never
    // report 0.
    i += ch.length;
  }
  return out;
}

// The count of one table, or -1 when it cannot be read.
std::int64_t count_rows(db::Connection& c, const char* sql) {
  try {
    db::Statement s = c.prepare(sql);
    return s.step() ? s.column_int(0) : -1;
  } catch (const core::AppError&) {
    return -1;
  }
}

// Measures the main store file only, in units of 1048576 bytes: 2621440 bytes gives "2.5". When
// the size cannot be read, file_size returns a huge value, so the error code is tested first and
// "0.0" is shown.
std::string store_size_text(const fs::path& data_dir) {
  std::error_code ec;
  const std::uintmax_t bytes = fs::file_size(data_dir / kStoreFileName, ec);
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", ec ? 0.0 : static_cast<double>(bytes) / 1048576.0);
  return text;
}

std::string os_text() {
  return "linux " + platform::machine_arch();
}

}  // namespace

namespace {

// The kept part of a log's last kLogTailBytes when the log was longer: from just after the first
// line feed, or with none, from the next character boundary.
std::string from_cut(std::string_view at_cut) {
  const std::size_t lf = at_cut.find('\n');
  std::size_t start = 0;
  // The line at the cut is most likely partial and is dropped: "ail sent\nsync done" becomes "sync
  // done".
  if (lf != std::string_view::npos) {
    start = lf + 1;
  } else {
    // A character is at most four bytes: at most three continuation bytes stand before the next
    // boundary; any further ones are stray bytes, each a character of its own.
    while (start < 3 && start < at_cut.size() && is_continuation(static_cast<unsigned char>(at_cut[start])))
      ++start;
  }
  return replace_invalid_utf8(at_cut.substr(start));
}

}  // namespace

// Applies the same cut as read_log_tail to bytes already in memory; text of exactly kLogTailBytes
// is kept whole.
std::string log_tail_text(std::string_view bytes) {
  if (bytes.size() <= kLogTailBytes) return replace_invalid_utf8(bytes);
  return from_cut(bytes.substr(bytes.size() - kLogTailBytes));
}

std::string read_log_tail(const fs::path& log) {
  core::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // A log that cannot be opened, or is not a regular file, reads as kNoLogYet, so callers need no
  // error path.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kNoLogYet;
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t want = size > kLogTailBytes ? kLogTailBytes : size;
  // The size is taken once, so lines appended during the read are left out. For a log 100 bytes
  // over the limit, reading starts at offset 100.
  const auto from = static_cast<off_t>(size - want);
  std::string bytes(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    // pread may return fewer bytes than asked, so each turn continues at from + got; the explicit
    // offset leaves the descriptor's own position alone.
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, want - got, from + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return kNoLogYet;
    }
    // End of file before `want` bytes means the log shrank after fstat; what was read is kept and
    // the unused zero bytes are cut off below.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return size > kLogTailBytes ? from_cut(bytes) : replace_invalid_utf8(bytes);
}

std::string mask_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    const std::size_t from = at + 3;
    // This "://" lies inside a login that is already hidden; handling it again would move `done`
    // backwards.
    if (from < done) continue;
    const std::size_t line_end = std::min(text.find('\n', from), text.size());
    const std::string_view rest = text.substr(from, line_end - from);
    // find_first_of gives npos when nothing matches, which is larger than any size, so min turns
    // it into the end of the line.
    const std::size_t token_end = std::min(rest.find_first_of(" \t\"'<>"), rest.size());
    const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), token_end));
    // The last "@" is taken because a password may contain one itself: in "anna:p@ss@host" the
    // login ends at the second.
    std::size_t login_end = authority.rfind('@');
    if (login_end == std::string_view::npos) {
      // "anna:pa/ss@host" or "anna:my pass@host": a ":" followed by no port number starts a login
      // that the first "/" or blank cut short.
      // An IPv6 host ("[::1]:8443") has colons of its own.
      const std::size_t colon = authority.starts_with("[") ? std::string_view::npos : authority.find(':');
      const std::string_view after =
          colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
      const bool port = !after.empty() && after.find_first_not_of("0123456789") == std::string_view::npos;
      // "localhost:8080" has only digits after the colon and stays readable; so does a host with
      // no colon.
      if (colon == std::string_view::npos || port) continue;
      // Looks past the "/" or blank to the last "@" on the line, so "anna:pa/ss@host" is hidden up
      // to the "@". With no "@" after the colon, everything up to the token's end is hidden, host
      // included.
      login_end = rest.rfind('@');
      if (login_end == std::string_view::npos || login_end < colon) login_end = token_end;
    }
    out.append(text.substr(done, from - done)).append("[hidden]");
    done = from + login_end;
  }
  out.append(text.substr(std::min(done, text.size())));
  return out;
}

DiagnosticsReport build_diagnostics_report(db::Db& db) {
  const std::optional<fs::path> data_dir = core::app_data_dir();
  if (!data_dir) throw core::AppError::other("environment variable not found");
  // URL logins are masked first because that pass searches for the "@" that the address pass may
  // replace.
  const core::MaskResult log =
      core::mask_email_addresses(mask_url_credentials(read_log_tail(*data_dir / core::kDebugLogFileName)));
  // Both counts are read under one hold of the store lock. count_rows turns an AppError into -1,
  // so one unreadable table costs neither the other count nor the report.
  const auto [inboxes, messages] = db::lock_db(db, [](db::Connection& c) {
    return std::pair{count_rows(c, "SELECT COUNT(*) FROM accounts"),
                     count_rows(c, "SELECT COUNT(*) FROM messages")};
  });
  DiagnosticsReport report;
  // Read once and kept in the report, so the "generated" line and the saved file's name carry the
  // same time.
  report.unix_time = core::unix_seconds_now();
  std::string& t = report.text;
  t += "TavenoDesk diagnostics\n";
  t += std::string(20, '=') + "\n";
  t += "version      " + std::string(core::kAppVersion) + "\n";
  t += "os           " + os_text() + "\n";
  t += "generated    " + std::to_string(report.unix_time) + " (unix)\n";
  t += "inboxes      " + std::to_string(inboxes) + "\n";
  t += "messages     " + std::to_string(messages) + "\n";
  t += "store size   " + store_size_text(*data_dir) + " MB\n";
  t += "addresses redacted in the log below: " + std::to_string(log.count) + "\n";
  t += "\n";
  t += "This report contains no message bodies, no subjects and no passwords.\n";
  t += "Every email address has been replaced with a placeholder.\n";
  t += "\n";
  t += "---- activity log (most recent last) ----\n";
  t += log.text;
  return report;
}

std::string diagnostics_file_name(std::int64_t unix_seconds) {
  return "TavenoDesk-diagnostics-" + std::to_string(unix_seconds) + ".txt";
}

// Prefers the desktop folder and falls back to the data folder when no desktop lookup is set or it
// finds none. The path answered is where the file really went.
fs::path save_diagnostics_report(db::Db& db, const BackupPlaces& places) {
  const DiagnosticsReport report = build_diagnostics_report(db);
  std::optional<fs::path> folder;
  if (places.desktop) folder = places.desktop();
  if (!folder) folder = places.data_dir();
  const fs::path file = *folder / diagnostics_file_name(report.unix_time);
  if (const std::error_code ec = core::write_private_file_atomic(file, report.text))
    throw core::AppError::other(ec.message());
  return file;
}

// Builds a fresh report rather than sending a saved one. Returns only on a 2xx answer; a failed
// request, a 429 and any other status each throw an AppError with their own sentence.
void send_diagnostics_report(db::Db& db, std::string_view email, std::string_view note) {
  const DiagnosticsReport report = build_diagnostics_report(db);
  // The default json writes its members in key order, as the support service reads them.
  const nlohmann::json body = {{"appVersion", std::string(core::kAppVersion)},
                               {"email", std::string(core::trim_white_space(email))},
                               {"note", std::string(core::trim_white_space(note))},
                               {"os", os_text()},
                               {"report", report.text}};
  net::HttpRequest request;
  request.method = "POST";
  request.url = net::vendor_site_base() + "/api/support/report";
  request.headers = {{"Content-Type", "application/json"}};
  // With the default handler dump throws on invalid UTF-8, which a typed note could hold; replace
  // writes U+FFFD in its place.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  net::HttpResponse response;
  try {
    response = net::http_request(request);
  } catch (const core::AppError& e) {
    // The request's error text may quote a URL, so it is scrubbed before it joins the message.
    throw core::AppError::other("Couldn't reach TavenoDesk support. " + core::scrub_error_urls(e.text()));
  }
  if (response.status >= 200 && response.status <= 299) {
    core::append_debug_log("support: diagnostics report sent");
    return;
  }
  if (response.status == 429)
    throw core::AppError::other(
        "You've sent several reports in the last hour \u2014 give it a little while.");
  throw core::AppError::other("TavenoDesk support couldn't accept the report (" +
                              net::http_status_text(response.status) +
                              "). Your saved copy is on the Desktop.");
}

nlohmann::ordered_json save_diagnostics(const core::Args&, core::Ctx& ctx) {
  return path_text(save_diagnostics_report(ctx.db(), default_backup_places()));
}

nlohmann::ordered_json send_diagnostics(const core::Args& args, core::Ctx& ctx) {
  send_diagnostics_report(ctx.db(), args.text("email"), args.text("note"));
  return nullptr;
}

}  // namespace taveno::services
