/*
 * Finds, fetches, checks and installs a new release of the desk. check asks the update server for
 * a manifest and answers a Release when its version is above the running one; download fetches
 * that release's bytes; verify_signature holds them against a minisign public key;
 * replace_executable swaps them in by rename. These steps share only the Release and the bytes
 * that the caller hands on, so the caller must keep the order: neither download nor
 * replace_executable looks at the signature. Failures found here are thrown as UpdateError.
 */
#include "services/updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/app_error.hpp"
#include "core/base64.hpp"
#include "core/private_file.hpp"
#include "core/text.hpp"
#include "db/json_record.hpp"
#include "net/http_client.hpp"
#include "net/vendor_site.hpp"

namespace taveno::services::updater {
// The server's JSON answer as read, before its address, version and date are checked; check copies
// it into a Release field by field.
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};
}  // namespace taveno::services::updater

namespace taveno::db {
// A specialization has to stand in its template's namespace and be seen before read_json first
// uses it, hence the namespace closed above and opened again below.
template <>
struct JsonRecord<services::updater::Manifest> {
  using M = services::updater::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::make_tuple(json_field("version", &M::version, Presence::Required),
                                                 json_field("notes", &M::notes, Presence::Optional),
                                                 json_field("pub_date", &M::pub_date, Presence::Optional),
                                                 json_field("url", &M::url, Presence::Required),
                                                 json_field("signature", &M::signature, Presence::Required));
};
}  // namespace taveno::db

TAVENO_JSON_RECORD(taveno::services::updater::Manifest);

namespace taveno::services::updater {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(std::string text) {
  throw UpdateError(std::move(text));
}

[[noreturn]] void malformed(const std::string& why) {
  fail("the update manifest is malformed: " + why);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Splits a dotted version into numbers: "1.10.3" gives 1, 10, 3. An empty part or any other
// character throws, so "", "1..2", "1.2." and "1.2.0-beta" are all refused.
std::vector<std::uint64_t> version_parts(std::string_view v) {
  std::vector<std::uint64_t> parts;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    std::uint64_t n = 0;
    while (i < v.size() && is_digit(v[i])) {
      // Eighteen digits always fit in 64 bits, so n cannot overflow; the nineteenth digit is
      // refused.
      if (i - start >= 18) fail("the version " + std::string(v) + " is not a release version");
      n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
      ++i;
    }
    if (i == start) fail("the version " + std::string(v) + " is not a release version");
    parts.push_back(n);
    if (i == v.size()) return parts;
    if (v[i] != '.') fail("the version " + std::string(v) + " is not a release version");
    ++i;
  }
}

// The HTTP client's failure as the log and the page read it.
std::string transport_text(const core::AppError& e) {
  return e.detail();
}

// ---- RFC 3339 ----------------------------------------------------------------------------

struct Digits {
  std::string_view s;
  std::size_t i = 0;
  // Reads exactly n digits and moves past them: take(2) on "7:" throws and does not read 7. The
  // empty error text is never shown, as date_text catches it and names the whole date.
  int take(std::size_t n) {
    if (i + n > s.size()) throw UpdateError("");
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!is_digit(s[i + k])) throw UpdateError("");
      v = v * 10 + (s[i + k] - '0');
    }
    i += n;
    return v;
  }
  // b is a second accepted spelling; its default of 0 means there is none, so a NUL in the text
  // does not pass for it.
  void expect(char a, char b = 0) {
    if (i >= s.size() || (s[i] != a && (b == 0 || s[i] != b))) throw UpdateError("");
    ++i;
  }
  bool at(char c) const { return i < s.size() && s[i] == c; }
};

// month indexes the table and must be 1 to 12; date_text tests that range first in the same
// condition. February has 29 days in 2000 and 2024, 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// ---- minisign ----------------------------------------------------------------------------

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SigBytes = 64;

// The lines are views into text, which must outlive them. LF and CRLF endings are both dropped,
// and a final line end adds no empty line, so "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// what names the thing decoded, so that the error tells a bad key from a bad signature. The result
// is raw bytes in a string and may hold NULs.
std::string decode(std::string_view b64, const char* what) {
  try {
    return core::base64_decode_exact(core::trim_white_space(b64));
  } catch (const core::AppError& e) {
    fail(std::string(what) + " is not valid Base64 (" + e.detail() + ")");
  }
}

struct PublicKey {
  std::string key_id;
  std::string key;
};

// The key is wrapped twice: the outer Base64 holds the minisign text, whose second line is Base64
// again. That decodes to 42 bytes: "Ed", 8 of key id and 32 of key. The first line is a comment
// and is not looked at.
PublicKey read_public_key(std::string_view key_b64) {
  if (core::trim_white_space(key_b64).empty()) fail("no update signing key is built into this copy");
  const std::string text = decode(key_b64, "the update signing key");
  const auto lines = lines_of(text);
  if (lines.size() < 2) fail("the update signing key is not a minisign public key");
  const std::string raw = decode(lines[1], "the update signing key");
  if (raw.size() != 2 + kKeyIdBytes + kEd25519KeyBytes || raw.compare(0, 2, "Ed") != 0)
    fail("the update signing key is not a minisign Ed25519 public key");
  return {raw.substr(2, kKeyIdBytes), raw.substr(2 + kKeyIdBytes)};
}

// Ed25519 does its own hashing, so no digest is named and the message goes in whole in one call.
// Any OpenSSL failure counts as a signature that does not match.
bool ed25519_verify(const std::string& key, std::string_view message, std::string_view sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string blake2b512(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_blake2b512(), nullptr) != 1)
    fail("could not hash the download");
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Together with the process id, keeps the temporary names of replace_executable apart when it runs
// more than once in a process.
std::atomic<unsigned> temp_counter{0};

}  // namespace

std::string endpoint_url(const platform::UpdaterSettings& settings, std::string_view current_version) {
  std::string path = settings.endpoint_path;
  core::replace_all(path, "{{target}}", settings.target);
  core::replace_all(path, "{{arch}}", settings.arch);
  core::replace_all(path, "{{current_version}}", current_version);
  return net::vendor_site_base() + path;
}

// Answers -1, 0 or 1. Parts are compared as numbers, so 1.10 is above 1.9, and missing parts count
// as 0, so 1.2 equals 1.2.0.
int compare_versions(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a), pb = version_parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Checks the date strictly and writes it in one fixed form with its own offset kept:
// "2024-05-01T09:03:07.120Z" becomes "2024-05-01 9:03:07.12 +00:00:00". The hour has no leading
// zero.
std::string date_text(std::string_view rfc3339) {
  try {
    Digits d{rfc3339};
    const int year = d.take(4);
    d.expect('-');
    const int month = d.take(2);
    d.expect('-');
    const int day = d.take(2);
    d.expect('T', 't');
    const int hour = d.take(2);
    d.expect(':');
    const int minute = d.take(2);
    d.expect(':');
    const int second = d.take(2);
    std::string fraction;
    if (d.at('.')) {
      ++d.i;
      const std::size_t start = d.i;
      while (d.i < rfc3339.size() && is_digit(rfc3339[d.i])) ++d.i;
      if (d.i == start) throw UpdateError("");
      // Nanoseconds are the finest the date keeps.
      fraction = std::string(rfc3339.substr(start, std::min<std::size_t>(d.i - start, 9)));
    }
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    // At least one fraction digit is shown: ".000" and no fraction at all both end as ".0".
    if (fraction.empty()) fraction = "0";
    char sign = '+';
    int off_h = 0, off_m = 0;
    if (d.at('Z') || d.at('z')) {
      ++d.i;
    } else {
      if (!d.at('+') && !d.at('-')) throw UpdateError("");
      sign = rfc3339[d.i++];
      off_h = d.take(2);
      d.expect(':');
      off_m = d.take(2);
    }
    // Text left over after the offset fails too, and so does second 60, a leap second.
    if (d.i != rfc3339.size() || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
        hour > 23 || minute > 59 || second > 59 || off_h > 23 || off_m > 59)
      throw UpdateError("");
    // "-00:00" is written with a plus; "-00:30" keeps its minus.
    if (off_h == 0 && off_m == 0) sign = '+';
    char out[96];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:00", year, month, day, hour,
                  minute, second, fraction.c_str(), sign, off_h, off_m);
    return out;
  } catch (const UpdateError&) {
    malformed("pub_date " + std::string(rfc3339) + " is not an RFC 3339 date-time");
  }
}

std::optional<Release> check(const platform::UpdaterSettings& settings, std::string_view current_version) {
  net::HttpRequest request;
  request.url = endpoint_url(settings, current_version);
  request.headers = {{"Accept", "application/json"}};
  net::HttpResponse response;
  try {
    response = net::http_request(request);
  } catch (const core::AppError& e) {
    fail(transport_text(e));
  }
  // 204 is the server's way to say there is nothing newer; it has no body to parse.
  if (response.status == 204) return std::nullopt;
  if (response.status != 200) fail("the update server answered " + net::http_status_text(response.status));
  Manifest m;
  try {
    db::JsonCursor cursor(response.body);
    if (cursor.peek() != db::JsonCursor::Next::Object) malformed("not a JSON object");
    m = db::read_json<Manifest>(response.body, db::ErrorPosition::Appended);
  } catch (const db::JsonReadError& e) {
    malformed(e.text());
  }
  // Tested before the version, so a manifest with another kind of address is an error even when it
  // offers nothing newer.
  if (!m.url.starts_with("https://")) malformed("the download address is not https");
  Release r;
  r.version = m.version;
  try {
    // The manifest is not signed: a version not above ours is never offered, so it cannot
    // lead the desk back to an older release.
    if (compare_versions(m.version, current_version) <= 0) return std::nullopt;
  } catch (const UpdateError& e) {
    malformed(e.what());
  }
  r.notes = m.notes;
  // Reached for a newer version only, so a bad pub_date on an old release is no error.
  if (m.pub_date) r.date = date_text(*m.pub_date);
  r.url = m.url;
  r.signature = m.signature;
  return r;
}

// Any 2xx status counts as success. max_bytes goes to the HTTP client as the limit of the answer.
// The address is tested again because a Release need not come from check.
std::string download(const Release& release, std::size_t max_bytes) {
  if (!release.url.starts_with("https://")) fail("the download address is not https");
  net::HttpRequest request;
  request.url = release.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.max_response_bytes = max_bytes;
  net::HttpResponse response;
  try {
    response = net::http_request(request);
  } catch (const core::AppError& e) {
    fail(transport_text(e));
  }
  if (response.status < 200 || response.status > 299)
    fail("Download request failed with status: " + net::http_status_text(response.status));
  // A member of a local is not moved by itself on return; without std::move the whole download
  // would be copied.
  return std::move(response.body);
}

// Reads the key just as verify_signature does, so a caller can learn that it is unusable before
// fetching anything.
std::optional<std::string> signing_key_problem(std::string_view public_key_b64) {
  try {
    read_public_key(public_key_b64);
    return std::nullopt;
  } catch (const UpdateError& e) {
    return std::string(e.what());
  }
}

// Returning without an exception is the acceptance. Two signatures must hold under the same key:
// one over the download, and one over the first signature joined with the trusted comment, which
// ties that comment to this file.
void verify_signature(std::string_view bytes, std::string_view signature_b64,
                      std::string_view public_key_b64) {
  const PublicKey key = read_public_key(public_key_b64);
  const std::string text = decode(signature_b64, "the update signature");
  const auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted))
    fail("the update signature is not a minisign signature");
  const std::string sig = decode(lines[1], "the update signature");
  if (sig.size() != 2 + kKeyIdBytes + kEd25519SigBytes) fail("the update signature has the wrong length");
  const std::string algorithm = sig.substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") fail("the update signature uses an unknown algorithm");
  // A different key id gets its own message here; otherwise it would show up below as a mismatch
  // with the download.
  if (sig.compare(2, kKeyIdBytes, key.key_id) != 0)
    fail("the update was signed with another key than the one built into this copy");
  const std::string_view file_sig = std::string_view(sig).substr(2 + kKeyIdBytes);
  // "ED" signs the BLAKE2b-512 hash of the file, "Ed" the file itself; the wrong choice would
  // refuse a good download.
  const bool file_ok = algorithm == "ED" ? ed25519_verify(key.key, blake2b512(bytes), file_sig)
                                         : ed25519_verify(key.key, bytes, file_sig);
  if (!file_ok) fail("the update's signature does not match the download");
  const std::string global = decode(lines[3], "the update signature");
  // The signed text is the 64 raw signature bytes followed by the comment without its "trusted
  // comment: " prefix.
  const std::string trusted = std::string(file_sig) + std::string(lines[2].substr(kTrusted.size()));
  if (global.size() != kEd25519SigBytes || !ed25519_verify(key.key, trusted, global))
    fail("the update signature's trusted comment does not match");
}

// The new bytes are written in full to a hidden file beside the target, which then takes its name.
// Up to the rename the old executable is untouched, and each failure after the temporary file is
// created removes it through discard.
void replace_executable(const fs::path& target, std::string_view bytes,
                        const std::function<void()>& before_replace) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    fail("the desk's executable cannot be read: " + std::string(std::strerror(errno)));
  const fs::path dir = target.parent_path();
  // The same folder means the same file system, without which rename fails.
  const fs::path temp = dir / ("." + target.filename().string() + ".update-" + std::to_string(::getpid()) +
                               "-" + std::to_string(temp_counter.fetch_add(1)));
  // O_EXCL makes an existing file of that name an error, so nothing is overwritten. The mask drops
  // the file type and keeps the permission bits along with setuid, setgid and sticky.
  core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (!fd)
    fail("could not create the new executable beside the old one: " + std::string(std::strerror(errno)));
  // Always throws, so no caller goes on after it. The callers build their text, errno included,
  // before unlink can change errno.
  const auto discard = [&](const std::string& why) {
    ::unlink(temp.c_str());
    fail(why);
  };
  // The umask may have narrowed the mode at creation.
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0)
    discard("could not set the new executable's mode: " + std::string(std::strerror(errno)));
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      discard("could not write the new executable: " + std::string(std::strerror(errno)));
    }
    // write may take fewer bytes than asked; the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename, or a crash could leave the target's name on a file whose contents
  // never reached the disk.
  if (::fsync(fd.get()) != 0)
    discard("could not write the new executable: " + std::string(std::strerror(errno)));
  // Linux does not run a program file that is still open for writing, so the descriptor goes
  // before the file takes its place.
  fd = core::UniqueFd();
  try {
    // The caller's last chance to stop: the new file is complete and the old one still in place.
    // An exception from here discards the update and passes on its text.
    if (before_replace) before_replace();
  } catch (const std::exception& e) {
    discard(e.what());
  }
  // Replaces the name in one step, so anyone opening the target finds the old or the new file
  // whole. A desk still running keeps its old file.
  if (::rename(temp.c_str(), target.c_str()) != 0)
    discard("could not put the new executable in place: " + std::string(std::strerror(errno)));
  // The new name is an entry of the folder, which needs its own sync to survive a power cut.
  core::fsync_folder(dir);
}

}  // namespace taveno::services::updater
