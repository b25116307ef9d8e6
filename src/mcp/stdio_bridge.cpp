/*
 * Carries JSON-RPC lines between a client's input and output and the desk's loopback HTTP server.
 * run_mcp_stdio cuts the input into lines and handles them one after another, so a slow answer
 * holds back the lines behind it. For each line that is not blank, bridge_answer reads the state
 * file afresh, checks that its process listens on the port, sends one request over a new
 * connection through exchange, and unpacks the bytes with decode_server_reply. A failure becomes a
 * JSON-RPC error if the line had an id, and silence if it had none.
 */
#include "mcp/stdio_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/private_file.hpp"
#include "core/text.hpp"
#include "db/json_reader.hpp"
#include "mcp/json_text.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/server_state.hpp"
#include "platform/processes.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;

// Reads a chunk size: "1aF" goes 1, 26, 431. Empty text, a sign or a "0x" prefix gives nullopt.
std::optional<std::size_t> parse_hex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Above this bound the multiplication by 16 would lose the top bits, and a huge size would
    // pass as a small one.
    if (value > (SIZE_MAX >> 4)) return std::nullopt;
    value = value * 16 + static_cast<std::size_t>(digit);
  }
  return value;
}

std::optional<int> parse_status(std::string_view word) {
  // At most five digits, so the sum cannot overflow an int before the range check below.
  if (word.empty() || word.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// Looks at each header line with its spaces removed and in lower case, so "Transfer-Encoding:
// Chunked" is found as "transfer-encoding:chunked". The carriage return left at the end of a line
// does not disturb the search.
bool says_chunked(std::string_view head) {
  std::size_t at = 0;
  while (at <= head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string line;
    for (char c : head.substr(at, end - at))
      if (c != ' ') line += c;
    if (core::ascii_lower(line).find("transfer-encoding:chunked") != std::string::npos) return true;
    at = end + 1;
  }
  return false;
}

std::string error_text(int err) {
  return std::strerror(err);
}

bool send_all(int fd, std::string_view bytes, std::string& detail) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // When the send timeout runs out, the socket reports EAGAIN; it is passed on as a timeout so
      // that the text makes sense to a reader.
      detail = error_text(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// 1500 ms becomes 1 s and 500000 µs.
timeval as_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Why a request got no reply: the detail of a failure on the way, or the desk's silence after it
// took the whole request (it is busy, most often with a question on the person's screen).
struct NoReply {
  std::string detail;
  // Set only when the time ran out after the whole request had been sent; a failure to connect or
  // send leaves it false.
  bool desk_busy = false;
};

// One request to the desk and everything it answered, or why there is no reply.
std::variant<std::string, NoReply> exchange(const ServerState& state, std::string_view line,
                                            const BridgeOptions& options) {
  using Result = std::variant<std::string, NoReply>;
  const auto failed = [](std::string detail) { return Result(NoReply{std::move(detail)}); };
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed(error_text(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(state.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINTR) return failed(error_text(errno));
  }
  const timeval receive = as_timeval(options.receive_timeout);
  const timeval send = as_timeval(options.send_timeout);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  std::string request = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  request += "Authorization: Bearer " + state.secret + "\r\n";
  // The reply is read until the desk closes the connection, so "Connection: close" is what ends
  // the loop below in good time.
  request += "Content-Length: " + std::to_string(line.size()) + "\r\nConnection: close\r\n\r\n";
  request.append(line);
  std::string detail;
  if (!send_all(fd.get(), request, detail)) return failed(detail);
  // The wait is for the whole answer: a desk that sends a byte now and then must not keep the
  // client past the moment it gives up on the request itself.
  const auto answer_due = std::chrono::steady_clock::now() + options.receive_timeout;
  std::string reply;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(answer_due - std::chrono::steady_clock::now());
    // The cast cuts to whole milliseconds, so less than 1 ms left counts as none. This also keeps
    // a zero out of SO_RCVTIMEO, where it would mean waiting without limit.
    if (left.count() <= 0) return Result(NoReply{error_text(ETIMEDOUT), true});
    const timeval still = as_timeval(left);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &still, sizeof still);
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Result(NoReply{error_text(ETIMEDOUT), true});
    return failed(error_text(errno));
  }
  return Result(std::move(reply));
}

std::optional<ServerState> read_state_file() {
  const auto path = server_state_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return parse_server_state(text);
}

void write_line(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client stopped reading; the next line tries again
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string bridge_wait_text(std::chrono::milliseconds waited) {
  // At least one second is named, so a 500 ms limit does not read as 0 seconds.
  const long long seconds = std::max<long long>(1, waited.count() / 1000);
  return "TavenoDesk is running but did not answer within " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds") +
         ": it is most likely waiting for the person to answer a question on their screen, such as whether "
         "to send an email. Do not ask again now. If this was send_draft, the person may still send it; "
         "call get_draft later to learn what became of the draft.";
}

// Splits the raw reply into head and body, takes the status from the second word of the first
// line, and joins the chunks if the body is chunked. The text alternative says what was malformed.
std::variant<ServerReply, std::string> decode_server_reply(std::string_view raw) {
  const std::size_t split = raw.find("\r\n\r\n");
  if (split == std::string_view::npos) return std::string("malformed reply");
  const std::string head = core::replace_invalid_utf8(raw.substr(0, split));
  const std::string_view body_bytes = raw.substr(split + 4);
  std::string_view first_line(head);
  first_line = first_line.substr(0, first_line.find_first_of("\r\n"));
  const std::vector<std::string_view> words = core::split_white_space(first_line);
  const std::optional<int> status = words.size() >= 2 ? parse_status(words[1]) : std::nullopt;
  if (!status) return std::string("no status");
  std::string body;
  if (says_chunked(head)) {
    std::size_t at = 0;
    for (;;) {
      const std::size_t eol = body_bytes.find("\r\n", at);
      if (eol == std::string_view::npos) return std::string("chunk size line missing");
      std::string_view size_text = body_bytes.substr(at, eol - at);
      // A chunk extension is cut off: "1a;x=1" is read as 1a, which is 26 bytes.
      size_text = size_text.substr(0, size_text.find(';'));
      const std::string size_line = core::replace_invalid_utf8(size_text);
      const std::string_view trimmed = core::trim_white_space(size_line);
      const std::optional<std::size_t> size = parse_hex(trimmed);
      if (!size) return "bad chunk size " + core::debug_quoted(trimmed);
      if (*size == 0) break;
      const std::size_t data = eol + 2;
      // `data` cannot lie past the end, because both bytes of the line break were found, so the
      // subtraction does not wrap. Adding *size to `data` instead could overflow.
      if (*size > body_bytes.size() - data) return std::string("chunk runs past the end of the body");
      body.append(body_bytes.substr(data, *size));
      at = data + *size;
      // Steps over the line break after the chunk. In "5\r\nhello\r\n0\r\n" the data starts at 3
      // and ends at 8, and the next size line starts at 10. If the body stops short, the next
      // round reports a missing size line.
      at = at + 2 > body_bytes.size() ? body_bytes.size() : at + 2;
    }
  } else {
    body.assign(body_bytes);
  }
  // Invalid UTF-8 is replaced only after the chunks are joined, since a chunk boundary may fall
  // inside a character.
  return ServerReply{*status, core::replace_invalid_utf8(body)};
}

std::optional<std::string> bridge_answer(std::string_view line, const BridgeOptions& options) {
  if (core::trim_white_space(line).empty()) return std::nullopt;
  std::optional<json> id;
  if (const auto message = db::read_outside_json_or_none(line); message && message->is_object()) {
    // An id that is present but null still counts as an id and gets an answer. A line that is not
    // a JSON object has none.
    if (const auto it = message->find("id"); it != message->end()) id = *it;
  }
  std::string detail;
  // The secret goes only to the desk that wrote the file: after the desk has ended, another
  // program may listen on its old port.
  if (const auto state = read_state_file();
      state && platform::user_process_listens_on_loopback(static_cast<pid_t>(state->pid), state->port)) {
    auto sent = exchange(*state, line, options);
    if (const auto* none = std::get_if<NoReply>(&sent); none && none->desk_busy) {
      if (!id) return std::nullopt;
      // Kept apart from other failures because the desk has the request and may still carry it
      // out; the text tells the client not to repeat it.
      return dump_compact(write_jsonrpc_reply(*id, -32000, bridge_wait_text(options.receive_timeout)));
    }
    if (sent.index() == 0) {
      auto decoded = decode_server_reply(std::get<0>(sent));
      if (const auto* reply = std::get_if<ServerReply>(&decoded)) {
        const std::string body(core::trim_white_space(reply->body));
        if (reply->status == 200) return body;
        // The desk has nothing to say to this line, so nothing is written.
        if (reply->status == 204) return std::nullopt;
        detail = "server said " + std::to_string(reply->status) + ": " + body;
      } else {
        detail = std::get<std::string>(decoded);
      }
    } else {
      detail = std::get<NoReply>(sent).detail;
    }
  } else {
    detail = kNotRunning;
  }
  // Without an id there is no request to attach an error to, so the failure stays silent.
  if (!id) return std::nullopt;
  return dump_compact(write_jsonrpc_reply(*id, -32000, kBridgeErrorStart + detail + ")"));
}

void run_mcp_stdio(const BridgeOptions& options) {
  // A client that closed our output must not end the bridge through a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Holds the start of a line whose line feed has not been read yet, across as many reads as it
  // takes.
  std::string pending;
  char buf[65536];
  bool ended = false;
  while (!ended) {
    const ssize_t n = ::read(options.input_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of input and a read error are treated alike: what is left in `pending` is still
      // handled before the loop ends.
      ended = true;
    } else {
      pending.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (;;) {
      std::size_t lf = pending.find('\n', start);
      if (lf == std::string::npos) {
        if (!ended || start == pending.size()) break;
        lf = pending.size();  // the last line, without its line feed
      }
      // A view into `pending`, which therefore must not change until the erase after this loop.
      std::string_view line(pending.data() + start, lf - start);
      if (lf < pending.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Input that is not UTF-8 cannot be read as text: the bridge stops there.
      if (!core::is_valid_utf8(line)) return;
      if (auto answer = bridge_answer(line, options)) write_line(options.output_fd, std::move(*answer));
      start = lf + 1;
      if (start > pending.size()) break;
    }
    // After a last line without a line feed, `start` is one past the end, hence the min.
    pending.erase(0, std::min(start, pending.size()));
  }
}

}  // namespace taveno::mcp
