#pragma once
// One IMAP connection over implicit TLS, with synchronous calls. Every call takes the caller's
// absolute deadline (kNoDeadline for none); each step (connect, TLS handshake, greeting, each
// command) then runs under that deadline, or under the step's own bound when the caller set
// none, so nothing waits forever. The client never retries: after a timeout, a cancel, an
// unreadable response or a lost connection the object is broken and later calls fail at once.
// Calls block on the network and must never run while the store lock is held.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/envelope.hpp"
#include "mail/imap/imap_error.hpp"
#include "net/tls_stream.hpp"

namespace taveno::mail::imap {

using net::SteadyTime;
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

struct ImapOptions {
  std::string host;
  std::uint16_t port = 993;
  // The server's limit on one command line; a UID set that would reach it is split over several
  // commands. 64 KiB is Dovecot's default.
  std::size_t max_command_line = 64 * 1024;
};

enum class FolderKind { Inbox, Sent, Drafts, Trash, None };

struct Folder {
  std::string name;  // UTF-8; as received when the server's name is not valid modified UTF-7
  FolderKind kind = FolderKind::None;
  std::vector<std::string> attributes;  // as sent: "\\HasNoChildren", "\\Junk", ...
  std::string delimiter;                // the hierarchy separator the server gave ("/", "."); "" for NIL
  // Listed \Noselect (or \NonExistent): a name in the hierarchy that holds no messages itself.
  bool selectable() const;
};

struct EnvelopePage {
  std::vector<Envelope> envelopes;  // newest first by date, ties: higher sequence number first
  bool more_below = false;          // messages with lower sequence numbers exist
  // FETCH responses left out because not even their UID could be read, one reason each
  // ("message 12: UID is not a number"); one such message never fails the listing.
  std::vector<std::string> skipped;
};

enum class MailFlag { Seen, Answered, Flagged };

class ImapClient {
 public:
  explicit ImapClient(ImapOptions options);
  ~ImapClient();
  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;

  // TCP, TLS, greeting and capabilities.
  void connect(SteadyTime deadline = kNoDeadline);
  // Password sign-in: AUTHENTICATE PLAIN when offered (initial response with SASL-IR), else
  // LOGIN unless LOGINDISABLED. Capabilities are read again afterwards.
  void login(const std::string& user, const std::string& password, SteadyTime deadline = kNoDeadline);
  // SASL XOAUTH2 with an access token.
  void login_xoauth2(const std::string& user, const std::string& token, SteadyTime deadline = kNoDeadline);

  bool has_capability(std::string_view name) const;

  // Every folder, in the server's order.
  std::vector<Folder> list_folders(SteadyTime deadline = kNoDeadline);
  // Opens `folder` (sent again only when another folder is open) and gives its message count.
  std::uint32_t select(const std::string& folder, SteadyTime deadline = kNoDeadline);
  // The UIDVALIDITY the open folder's SELECT answered: UIDs name the same messages only while it
  // stays the same. None when no folder is open or the server sent none.
  std::optional<std::uint32_t> uid_validity() const;
  // Page `page` of `size` envelopes of the open folder: the `size` messages below the
  // page × size highest sequence numbers. Size 0 gives the whole folder.
  EnvelopePage list_envelopes(std::uint32_t size, std::uint32_t page, SteadyTime deadline = kNoDeadline);
  // Envelopes of the open folder by UID, read as list_envelopes reads them (a message without a
  // readable Date header dated by its arrival), in the server's order.
  std::vector<Envelope> envelopes_by_uid(const std::vector<std::uint32_t>& uids,
                                         SteadyTime deadline = kNoDeadline);
  // The UIDs of the open folder from `first` to `last`, ascending: one UID FETCH of "first:last",
  // or of "first:*" where the server refuses a range naming UIDs it has not got. Whatever the
  // server answers, only UIDs within the range are kept, so the answer is bounded by the range.
  std::vector<std::uint32_t> uids_in(std::uint32_t first, std::uint32_t last,
                                     SteadyTime deadline = kNoDeadline);
  // The raw message of `uid` without setting \Seen; empty when the UID is not in the folder.
  std::vector<std::string> fetch_source(std::uint32_t uid, SteadyTime deadline = kNoDeadline);
  // The header lines that tell automatic and list mail apart (Auto-Submitted, Precedence,
  // List-Id, X-Auto-Response-Suppress, Return-Path) of each of `uids` in the open folder, as the
  // server sent them, without setting \Seen. A UID no longer in the folder has no entry.
  std::map<std::uint32_t, std::string> fetch_reply_headers(const std::vector<std::uint32_t>& uids,
                                                           SteadyTime deadline = kNoDeadline);
  // Adds or removes one flag on the UIDs of the open folder.
  void store_flag(const std::vector<std::uint32_t>& uids, MailFlag flag, bool add,
                  SteadyTime deadline = kNoDeadline);
  void copy(const std::vector<std::uint32_t>& uids, const std::string& target,
            SteadyTime deadline = kNoDeadline);
  // Leaves the messages gone from the open folder: UID MOVE, or copy, flag and expunge. Without
  // MOVE, `copied` (when given) turns true as soon as the copy has gone through, so a caller that
  // meets a failure after it knows the target holds the messages already, and the UIDs in
  // `held_by_target` are not copied (the target holds them already) but flagged and expunged
  // with the others. A server may answer the expunge OK and keep the messages: only a look at
  // the folder afterwards (present_uids) tells.
  void move(const std::vector<std::uint32_t>& uids, const std::string& target,
            SteadyTime deadline = kNoDeadline, bool* copied = nullptr,
            const std::set<std::uint32_t>& held_by_target = {});
  // Flags the UIDs \Deleted and expunges exactly them.
  void delete_in_place(const std::vector<std::uint32_t>& uids, SteadyTime deadline = kNoDeadline);
  // UIDs of the open folder whose text holds `text`.
  std::vector<std::uint32_t> search_text(std::string_view text, SteadyTime deadline = kNoDeadline);
  std::vector<std::uint32_t> search_unseen(SteadyTime deadline = kNoDeadline);
  // UIDs of the open folder whose header `field` holds `value` (Message-ID of a copy).
  std::vector<std::uint32_t> search_header(std::string_view field, std::string_view value,
                                           SteadyTime deadline = kNoDeadline);
  // UIDs of the open folder that hold the same message as `envelope` (read in another folder): by
  // its Message-ID, or, when it has none, by its Date (within a day either side, which any time
  // zone of the header falls in), From and Subject headers together. None when it has neither a
  // Message-ID nor a sender or subject to tell it by.
  std::vector<std::uint32_t> search_same_message(const Envelope& envelope, SteadyTime deadline = kNoDeadline);
  // Appends `message` byte for byte to `folder` with `flags`.
  void append(const std::string& folder, std::string_view message, const std::vector<MailFlag>& flags = {},
              SteadyTime deadline = kNoDeadline);

  // LOGOUT (best effort, at most 2 s; skipped when broken), then closes. Never throws.
  void logout() noexcept;
  // From any thread: ends a running call at once; the client is broken afterwards.
  void cancel() noexcept;
  bool broken() const noexcept;

  // Those of `uids` that are in the open folder, in the server's order. Asked by UID FETCH and
  // checked against the set asked: some servers answer UID SEARCH UID by sequence number. A set
  // the server refuses (some answer NO or BAD when it names a message that is gone) is asked UID
  // by UID, and a UID refused alone is not present. With
  // `marked_deleted` the flags are asked as well, and the present ones flagged \Deleted are
  // put there.
  std::vector<std::uint32_t> present_uids(const std::vector<std::uint32_t>& uids,
                                          SteadyTime deadline = kNoDeadline,
                                          std::set<std::uint32_t>* marked_deleted = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taveno::mail::imap
