/*
 * Takes files offered by an AI into the app, either as base64 text or as a signed download link,
 * and stores or lists the saved ones. Both ways in meet at one check that judges the file by its
 * bytes, compares that with the name's extension and hands back base64 ready to store. A link is
 * checked in full before any network use, and its download is charged to a budget that the caller
 * keeps for the whole call. Problems are thrown as ToolRefusal with wording the AI can act on. The
 * upload does this work before it asks for the store lock, so a slow download does not hold up the
 * database.
 */
#include "mcp/tools/file_intake.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "mcp/gateway_host.hpp"
#include "mcp/json_text.hpp"
#include "mcp/tools/routines.hpp"
#include "net/http_client.hpp"

namespace taveno::mcp::tools {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxFileBytes = 3'000'000;
// 3,000,000 bytes make exactly 4,000,000 base64 characters. The 8 spare characters could carry up
// to 6 bytes more, so the decoded size is still compared with kMaxFileBytes in checked_file.
constexpr std::size_t kMaxBase64Chars = 4'000'008;
constexpr std::size_t kMaxLinkBytes = 400;
constexpr unsigned kMaxDownloads = 4;
// A sum over all downloads of one budget, not a limit per file: two files of 2,000,000 bytes just
// fit, while two of 3,000,000 are each allowed alone but refused together.
constexpr std::size_t kMaxDownloadedBytes = 4'000'000;
constexpr std::int64_t kDownloadBudgetMs = 20'000;
constexpr std::int64_t kOneDownloadMs = 15'000;
constexpr std::size_t kMaxNameChars = 120;
// Counts only rows marked as added by an AI; files the person saved do not use up this allowance.
constexpr std::int64_t kMaxAiFiles = 100;

constexpr const char* kTooLargeLink =
    "The file at that link is larger than 3 MB, the most an AI can hand over.";

// Every refused link gets the reason plus the one accepted form, so the AI can see what to ask for
// instead.
std::string link_refusal(std::string_view reason) {
  return "That link is refused: " + std::string(reason) + ". TavenoDesk downloads files only from https://" +
         file_gateway_host() + "/api/file?id=...&exp=...&sig=... Nothing was added.";
}

bool is_hex(std::string_view text, std::size_t n) {
  return text.size() == n && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_decimal(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns -1 for a character that is no hex digit; form_decode relies on that to leave a malformed
// escape as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of a query as form data: "+" is a blank, %XX a byte.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // Both digits must be there and valid: "%41" gives 4 * 16 + 1 = 65, the letter A, while "%4"
      // at the end or "%zz" is copied unchanged. The bounds test comes first, so the two
      // look-aheads stay inside the text.
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Lets unique_ptr release the curl handle, which matters because checked_link leaves by throwing
// at many points.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL; none when it is not there.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The signed link checked in full before any network use; throws ToolRefusal with the reason.
std::string checked_link(const std::string& raw) {
  // Measured before trimming, so white space around the link counts towards the 400 bytes.
  if (raw.size() > kMaxLinkBytes) throw ToolRefusal(link_refusal("it is too long"));
  const std::string link(core::trim_white_space(raw));
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  // CURLU_NON_SUPPORT_SCHEME lets curl parse schemes it cannot fetch, so that such a link reaches
  // the https check below and gets that clearer reason.
  if (!url || link.empty() ||
      curl_url_set(url.get(), CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw ToolRefusal(link_refusal("it is not a web address"));
  if (core::ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or("")) != "https")
    throw ToolRefusal(link_refusal("it must start with https://"));
  if (!core::ascii_iequals(url_part(url.get(), CURLUPART_HOST).value_or(""), file_gateway_host()))
    throw ToolRefusal(link_refusal("that host is not allowed"));
  // With CURLU_NO_DEFAULT_PORT curl reports no port when it equals the scheme's default, so an
  // explicit ":443" passes and ":8443" is refused.
  const bool has_port = url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).has_value();
  const bool has_user = !url_part(url.get(), CURLUPART_USER).value_or("").empty();
  const bool has_password = url_part(url.get(), CURLUPART_PASSWORD).has_value();
  if (has_port || has_user || has_password)
    throw ToolRefusal(link_refusal("a port or a sign-in part is not allowed"));
  if (url_part(url.get(), CURLUPART_PATH).value_or("") != "/api/file")
    throw ToolRefusal(link_refusal("that path is not allowed"));
  // An empty "#" leaves no fragment in the parsed URL, so the text is looked at too.
  if (url_part(url.get(), CURLUPART_FRAGMENT) || link.find('#') != std::string::npos)
    throw ToolRefusal(link_refusal("a # part is not allowed"));
  const std::string query = url_part(url.get(), CURLUPART_QUERY).value_or("");
  bool id = false, exp = false, sig = false;
  std::int64_t expires = 0;
  const std::string bad_query = link_refusal("its query is not the one these links carry");
  // Walks the pairs between "&" signs in whatever order they come. Empty pairs, as in "a&&b" or
  // after a last "&", are skipped; the tests on end == query.size() stop the walk after the final
  // pair.
  for (std::size_t start = 0; start <= query.size() && !query.empty();) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string_view pair = std::string_view(query).substr(start, end - start);
    start = end + 1;
    if (pair.empty()) {
      if (end == query.size()) break;
      continue;
    }
    const std::size_t eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    // Each name is accepted once and only with a value of the right shape. A repeated name, an
    // unknown one or a bad value all fall through to the same refusal, so the query holds exactly
    // these three parts.
    if (name == "id" && !id && is_hex(value, 24)) {
      id = true;
    } else if (name == "exp" && !exp && is_decimal(value, 1, 12)) {
      exp = true;
      // At most 12 digits got past is_decimal, so the number fits in 64 bits and stoll cannot
      // throw.
      expires = std::stoll(value);
    } else if (name == "sig" && !sig && is_hex(value, 64)) {
      sig = true;
    } else {
      throw ToolRefusal(bad_query);
    }
    if (end == query.size()) break;
  }
  if (!id || !exp || !sig) throw ToolRefusal(link_refusal("it is missing a part"));
  const std::int64_t now = core::clock().now_seconds();
  // The link still counts as good during the very second it names; it is refused from the next
  // second on.
  if (now > expires) throw ToolRefusal(link_refusal("the link has expired; ask for a new one"));
  return link;
}

// The file name of a Content-Disposition header; the extended filename* form is not read.
std::string disposition_name(const std::optional<std::string>& header) {
  if (!header) return {};
  // A header with control or non-ASCII bytes yields no name at all rather than a garbled one.
  for (unsigned char c : *header)
    if (c < 0x20 || c > 0x7e) return {};
  const std::size_t at = core::ascii_lower(*header).find("filename=");
  if (at == std::string::npos) return {};
  // The position was found in the lower-cased copy but is applied to the original, so the name
  // keeps its capitals. 9 is the length of "filename=".
  const std::string_view rest = std::string_view(*header).substr(at + 9);
  if (!rest.empty() && rest.front() == '"') {
    // For "a.pdf" in quotes the closing quote is at 6, so 5 characters are taken from position 1.
    // Without a closing quote the rest of the header is taken.
    const std::size_t close = rest.find('"', 1);
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(core::trim_white_space(rest.substr(0, rest.find(';'))));
}

struct Downloaded {
  std::string bytes;
  std::string name;
};

// The link carries a signature, so error text goes through the URL scrubber before it is put into
// a refusal.
std::string without_link(const core::AppError& e) {
  return core::scrub_error_urls(e.text());
}

// Fetches a link that checked_link has already passed, within limit_ms for connecting and transfer
// together. Any failure or any status outside 200 to 299 becomes a ToolRefusal, so a returned body
// is from a successful answer.
Downloaded download(const std::string& link, std::int64_t limit_ms) {
  net::HttpRequest request;
  request.url = link;
  request.headers = {{"User-Agent", "TavenoDesk"}};
  // No redirect is followed, because only the first address was checked; a 3xx answer is turned
  // into a refusal below.
  request.max_redirects = 0;
  request.max_response_bytes = kMaxFileBytes;
  request.refuse_declared_over_limit = true;
  request.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  request.connect_limit = std::chrono::milliseconds(limit_ms);
  net::HttpStop stop = net::HttpStop::None;
  net::HttpResponse response;
  try {
    response = net::http_request(request, stop);
  } catch (const core::AppError& e) {
    // The stop is looked at before the error's reason, so a transfer that ended after the headers
    // is reported as broken off even when the reason is a timeout.
    switch (stop) {
      case net::HttpStop::DeclaredTooLarge:
      case net::HttpStop::BodyTooLarge:
        throw ToolRefusal(kTooLargeLink);
      case net::HttpStop::AfterHeaders:
        throw ToolRefusal("The file could not be downloaded: the download broke off: " + without_link(e) +
                          ".");
      default:
        break;
    }
    if (core::reason_of(e) == core::ErrorReason::Timeout)
      throw ToolRefusal("The file could not be downloaded in time. Nothing was added.");
    throw ToolRefusal("The file could not be downloaded: the connection failed: " + without_link(e) + ".");
  }
  if (response.status >= 300 && response.status <= 399)
    throw ToolRefusal(
        "The link tried to send TavenoDesk somewhere else, which is refused. Nothing was added.");
  if (response.status < 200 || response.status > 299)
    throw ToolRefusal("The link answered " + std::to_string(response.status) +
                      ": it may have expired or is not valid. Nothing was added.");
  return {std::move(response.body), disposition_name(response.header("Content-Disposition"))};
}

// The extension after the last full stop, ASCII letters lower-cased.
std::string extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : core::ascii_lower(name.substr(dot + 1));
}

// The shared last step for base64 and downloaded files. The size is tested first, then the kind by
// content, then the name, and only a file that passes all three is encoded.
TakenFile checked_file(std::string bytes, const std::string& name) {
  if (bytes.size() > kMaxFileBytes)
    throw ToolRefusal(name + " is larger than 3 MB, the most an AI can hand over.");
  const FileKind kind = file_kind(bytes);
  if (!kind.mime)
    throw ToolRefusal(
        name +
        " is not a PDF, Word (docx), Excel (xlsx), PowerPoint (pptx), PNG or JPG file, judged by its "
        "content. Only those can be added.");
  // Cleaning comes before the extension test, so "report." loses its full stop, counts as having
  // no extension and gets the one that fits its content.
  std::string cleaned = clean_file_name(name);
  if (cleaned.find('.') != std::string::npos) {
    const std::string extension = extension_of(cleaned);
    const bool matches =
        extension == kind.extension || (extension == "jpeg" && std::string_view(kind.extension) == "jpg");
    if (!matches)
      throw ToolRefusal(name + " is named ." + extension + " but its content is a " + kind.extension +
                        " file. Nothing was added; send it with a name that matches what it is.");
  } else {
    // A name cleaned away to nothing becomes "file", for example "file.pdf".
    cleaned = (cleaned.empty() ? std::string("file") : cleaned) + "." + kind.extension;
  }
  TakenFile out;
  out.size = bytes.size();
  out.file.filename = std::move(cleaned);
  out.file.mime = kind.mime;
  out.file.data_b64 = core::base64_encode(bytes);
  return out;
}

// Gives null both for a missing member and for one that is not a string. The pointer refers into
// `offered`, so it must not outlive that value.
const std::string* text_member(const json& offered, const char* key) {
  if (!offered.is_object()) return nullptr;
  const auto it = offered.find(key);
  return it != offered.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// A monotonic clock is used, so a change of the computer's time cannot stretch or shrink the time
// left for downloads.
IntakeBudget::IntakeBudget() : started(core::clock().monotonic_millis()) {}

// Knows a file by its leading bytes; an empty result, with a null mime, means none of the accepted
// kinds.
FileKind file_kind(std::string_view bytes) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (bytes.starts_with("%PDF-")) return {"application/pdf", "pdf"};
  if (bytes.starts_with(kPng)) return {"image/png", "png"};
  if (bytes.starts_with("\xFF\xD8\xFF")) return {"image/jpeg", "jpg"};
  // The Office formats are all ZIP archives. A ZIP keeps its entry names uncompressed, so a plain
  // search for each format's main part tells them apart without unpacking; any other ZIP is left
  // unknown.
  if (bytes.starts_with(std::string_view("PK\x03\x04", 4))) {
    if (bytes.find("word/document.xml") != std::string_view::npos)
      return {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"};
    if (bytes.find("xl/workbook.xml") != std::string_view::npos)
      return {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"};
    if (bytes.find("ppt/presentation.xml") != std::string_view::npos)
      return {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"};
  }
  return {};
}

std::string clean_file_name(std::string_view name) {
  // Keeps only what follows the last slash of either kind: "C:\docs\a.pdf" becomes "a.pdf".
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  name = core::trim_white_space(name);
  std::string kept;
  for (std::size_t at = 0; at < name.size();) {
    const core::Utf8Char c = core::decode_utf8_char(name, at);
    at += c.length;
    const char32_t cp = c.code_point;
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) continue;
    // The test for ASCII comes before the cast to char, which would otherwise cut U+013C down to
    // 0x3C and take that letter for "<".
    if (cp < 0x80 && std::string_view("<>:\"|?*").find(static_cast<char>(cp)) != std::string_view::npos)
      continue;
    core::append_utf8(kept, cp);
  }
  // Full stops and white space at both ends, until neither is left.
  std::string_view text = kept;
  // Removing full stops can uncover white space and the other way round, hence the repeat: ".
  // .report. ." becomes " .report. " and then "report"; a third pass changes nothing and ends the
  // loop.
  for (bool changed = true; changed;) {
    const std::size_t before = text.size();
    text = core::trim_white_space(text);
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    changed = text.size() != before;
  }
  return std::string(core::cut_chars(text, kMaxNameChars));
}

// Takes in one file from exactly one source. For several files in one call, the same budget must
// be passed each time, since the download limits are counted in it.
TakenFile take_in_ai_files(const json& offered, IntakeBudget& budget) {
  const std::string* filename = text_member(offered, "filename");
  const std::string name = filename ? *filename : std::string();
  const std::string* base64 = text_member(offered, "base64");
  // Presence alone counts here, whatever the type, so a url of null is refused as not being text,
  // while a base64 that is not a string counts as absent.
  const bool has_url = offered.is_object() && offered.contains("url");
  if (!base64 && !has_url)
    throw ToolRefusal("Attachment " + name + " needs base64 (the file's bytes) or url.");
  if (base64 && has_url) throw ToolRefusal("Attachment " + name + " has both base64 and url. Give one.");

  if (base64) {
    std::string_view text = core::trim_white_space(*base64);
    if (text.starts_with("data:")) {
      // Drops a data URL's head: "data:application/pdf;base64,JVBE" leaves "JVBE", as the marker
      // is 8 characters long.
      const std::size_t marker = text.find(";base64,");
      if (marker != std::string_view::npos) text = text.substr(marker + 8);
    }
    std::string compact;
    compact.reserve(text.size());
    for (char c : text)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') compact += c;
    if (compact.empty()) throw ToolRefusal("The file is empty: base64 must carry the file's bytes.");
    // Checked after white space is gone, so line breaks in wrapped base64 do not count, and before
    // decoding, so an oversized text is never decoded.
    if (compact.size() > kMaxBase64Chars)
      throw ToolRefusal(
          name +
          " is larger than 3 MB, the most an AI can hand over. Ask the person to add it to My files "
          "themselves, then attach it with attach_file_ids.");
    std::string bytes;
    try {
      bytes = core::base64_decode_exact(compact);
    } catch (const core::AppError&) {
      throw ToolRefusal(name + ": base64 could not be read. Send the file's bytes as standard base64.");
    }
    return checked_file(std::move(bytes), name);
  }

  const json& url = offered.at("url");
  if (!url.is_string()) throw ToolRefusal("Attachment " + name + ": url must be text.");
  const std::string link = checked_link(url.get<std::string>());
  // Counted before the download starts, so a failed one uses up a turn too; a link refused by
  // checked_link does not.
  if (++budget.downloads > kMaxDownloads)
    throw ToolRefusal("At most " + std::to_string(kMaxDownloads) +
                      " files can be downloaded in one call. Nothing more was added.");
  const std::int64_t left =
      std::max<std::int64_t>(0, kDownloadBudgetMs - (core::clock().monotonic_millis() - budget.started));
  if (left == 0)
    throw ToolRefusal("The downloads ran out of time (20 seconds in all). Nothing more was added.");
  // The smaller limit wins: with 12 seconds already gone, 8,000 ms are left and this download gets
  // those instead of 15,000.
  Downloaded got = download(link, std::min(kOneDownloadMs, left));
  budget.downloaded_bytes += got.bytes.size();
  if (budget.downloaded_bytes > kMaxDownloadedBytes)
    throw ToolRefusal("The downloaded files together are larger than 4 MB. Nothing more was added.");
  // The AI's own name goes before the server's. Both may be blank; checked_file then supplies one.
  const std::string chosen = !core::trim_white_space(name).empty() ? name : got.name;
  return checked_file(std::move(got.bytes), chosen);
}

// Members lacking any of the three strings are skipped silently, and anything but an array gives
// an empty list. Size and content are not examined here.
std::vector<db::AttachmentInput> collect_attachment_inputs(const json& list) {
  std::vector<db::AttachmentInput> out;
  if (!list.is_array()) return out;
  for (const json& member : list) {
    const std::string *filename = text_member(member, "filename"), *mime = text_member(member, "mime"),
                      *data = text_member(member, "data_b64");
    if (!filename || !mime || !data) continue;
    out.push_back({*filename, *mime, *data});
  }
  return out;
}

ToolOutcome upload_my_file(const ToolCall& call) {
  IntakeBudget budget;
  const TakenFile taken =
      take_in_ai_files(call.arguments.is_object() ? call.arguments : json::object(), budget);
  // Counting and inserting share one hold of the lock, so two uploads at 99 files cannot both pass
  // the limit.
  return refusable_under_lock(call.db, [&](db::Connection& conn) {
    db::Statement count = conn.prepare("SELECT COUNT(*) FROM pinned_files WHERE added_by = 'ai'");
    count.step();
    const std::int64_t held = count.column_int(0);
    if (held >= kMaxAiFiles)
      return ToolOutcome::refusal("My files already holds " + std::to_string(held) +
                                  " files added by an AI, the most allowed. Ask the person to remove some in "
                                  "Settings, My files.");
    db::Statement insert = conn.prepare(
        "INSERT INTO pinned_files (filename, mime, size, data_b64, added_by) VALUES (?1, ?2, ?3, ?4, 'ai')");
    // The size stored is that of the raw bytes, not of the longer base64 text beside it.
    insert.bind_all(taken.file.filename, taken.file.mime, static_cast<std::int64_t>(taken.size),
                    taken.file.data_b64);
    insert.run();
    const std::string id = std::to_string(conn.last_insert_rowid());
    return ToolOutcome::answer("Added " + taken.file.filename + " (" + taken.file.mime + ", " +
                               std::to_string(taken.size) + " bytes) to My files as file " + id +
                               ", marked \"Added by AI\". Attach it with attach_file_ids: [" + id +
                               "] in create_draft or update_draft.");
  });
}

// Lists the person's files as well as those added by an AI. The base64 data is not selected, so
// the answer stays small however large the files are.
ToolOutcome list_my_files(const ToolCall& call) {
  return refusable_under_lock(call.db, [&](db::Connection& conn) {
    db::Statement rows =
        conn.prepare("SELECT id, filename, mime, size FROM pinned_files ORDER BY filename COLLATE NOCASE");
    // An ordered JSON value keeps the members in the order they are set here; the plain json type
    // would sort them by name.
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    while (rows.step()) {
      nlohmann::ordered_json file = nlohmann::ordered_json::object();
      file["id"] = rows.column_int(0);
      file["name"] = rows.column_text(1);
      file["size_bytes"] = rows.column_int(3);
      file["type"] = rows.column_text(2);
      files.push_back(std::move(file));
    }
    if (files.empty())
      return ToolOutcome::answer(
          "My files is empty. The person saves files to it from TavenoDesk's compose window (My files).");
    return ToolOutcome::answer(dump_pretty_ordered(files));
  });
}

}  // namespace taveno::mcp::tools
