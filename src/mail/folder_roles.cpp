/*
 * Finds which server folder plays the part of Sent, Spam, Trash or Archive for an account. Each
 * search takes a FolderLister, drops names that cannot be opened and picks the first match in
 * listing order; the overloads taking a connection only wrap it in a lister. find_trash_folder
 * adds a process-wide cache keyed by account and upper-case role, which other code can also read,
 * fill and clear. folder_role_of and folder_kind_text work without the cache or the server.
 */
#include "mail/folder_roles.hpp"

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "core/app_error.hpp"
#include "core/text.hpp"

namespace taveno::mail {
namespace {

// The spelling here is also the cache key, so the branches in find_trash_folder must compare with
// exactly these texts.
constexpr std::array<std::string_view, 4> kResolvedRoles = {"SENT", "SPAM", "TRASH", "ARCHIVE"};

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool ends_with(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && text.substr(text.size() - word.size()) == word;
}

// The code point that ends just before byte `end`, or none at the text's start.
std::optional<char32_t> char_before(std::string_view text, std::size_t end) {
  if (end == 0) return std::nullopt;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, at most four bytes in
  // all. For a two-byte letter such as "é" it moves once, so the whole letter is decoded and not
  // its tail.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  return core::decode_utf8_char(text, start).code_point;
}

bool is_word_char(std::optional<char32_t> cp) {
  return cp && core::is_letter_or_digit(*cp);
}

// `word` bounded on both sides by the text's edges or characters that are not letters or digits.
bool contains_whole_word(std::string_view text, std::string_view word) {
  // A refused hit does not end the search: in "sentinel/sent" the hit at 0 is followed by "i", and
  // the one at 9 stands between "/" and the text's end and counts.
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const std::size_t after = at + word.size();
    const std::optional<char32_t> next =
        after < text.size() ? std::optional<char32_t>(core::decode_utf8_char(text, after).code_point)
                            : std::nullopt;
    if (!is_word_char(char_before(text, at)) && !is_word_char(next)) return true;
  }
  return false;
}

// `mutex` guards `entries`, which maps an account id and role to the folder's name on the server.
struct RoleCache {
  std::mutex mutex;
  std::map<std::pair<std::int64_t, std::string>, std::string> entries;
};

// A \Noselect name is only a node of the hierarchy: it holds no mail and cannot be opened, so it
// never stands for a role, even when its name says Archive or Junk.
std::vector<imap::Folder> selectable_folders(const FolderLister& list) {
  std::vector<imap::Folder> folders = list();
  std::erase_if(folders, [](const imap::Folder& f) { return !f.selectable(); });
  return folders;
}

RoleCache& role_cache() {
  static RoleCache cache;
  return cache;
}

// The server's Trash flag is tried over the whole list before any name. "bin" counts only at the
// end of a name, so "Combinations" is not taken.
std::string find_trash_by_list(const FolderLister& list) {
  const std::vector<imap::Folder> folders = selectable_folders(list);
  for (const auto& folder : folders) {
    if (folder.kind == imap::FolderKind::Trash) return folder.name;
  }
  for (const auto& folder : folders) {
    const std::string lower = core::unicode_lower(folder.name);
    if (contains(lower, "trash") || contains(lower, "papierkorb") || contains(lower, "deleted") ||
        contains(lower, "corbeille") || ends_with(lower, "bin")) {
      return folder.name;
    }
  }
  throw core::AppError::imap("no Trash folder on this account");
}

}  // namespace

// The lister holds the connection by reference and must not outlive it.
FolderLister folders_of(imap::ImapClient& connection) {
  return [&connection] { return core::imap_error_with_causes([&] { return connection.list_folders(); }); };
}

// Resolves any of the four roles, not only Trash. The name is matched without regard to ASCII
// case, so "Trash" and "TRASH" share one entry; a name that is no role, such as "INBOX", comes
// back unchanged and nothing is listed.
std::string find_trash_folder(const FolderLister& list, std::int64_t account_id, const std::string& name) {
  const std::string canonical = core::ascii_lower(name);
  std::string role;
  for (std::string_view r : kResolvedRoles) {
    if (core::ascii_lower(r) == canonical) role = r;
  }
  if (role.empty()) return name;

  const std::pair<std::int64_t, std::string> key{account_id, role};
  RoleCache& cache = role_cache();
  {
    std::lock_guard<std::mutex> g(cache.mutex);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end()) return it->second;
  }

  // The folders are listed with no lock of the cache held.
  std::string found;
  try {
    if (role == "SENT") {
      found = find_sent_folder(list);
    } else if (role == "SPAM") {
      found = find_spam_folder(list);
    } else if (role == "ARCHIVE") {
      // With no archive folder the name itself is the answer; it equals the role below and so is
      // not cached, and the next call looks again.
      found = find_archive_folder(list).value_or(name);
    } else {
      found = find_trash_by_list(list);
    }
  } catch (const core::AppError&) {
    // The caller goes on with the canonical name; the server then answers its next command.
    return name;
  }
  // A folder named like its role is not kept, so a rename on the server is seen next time.
  if (core::ascii_lower(found) == canonical) return found;
  // Two callers may have listed at the same time; the later one overwrites the entry.
  std::lock_guard<std::mutex> g(cache.mutex);
  cache.entries[key] = found;
  return found;
}

std::string find_trash_folder(imap::ImapClient& connection, std::int64_t account_id,
                              const std::string& name) {
  return find_trash_folder(folders_of(connection), account_id, name);
}

std::string find_sent_folder(const FolderLister& list) {
  const std::vector<imap::Folder> folders = selectable_folders(list);
  // The server's own flag wins over any name, so 'Presentations' or 'Unsent drafts' listed
  // before the real Sent folder are never taken for it.
  for (const auto& folder : folders) {
    if (folder.kind == imap::FolderKind::Sent) return folder.name;
  }
  for (const auto& folder : folders) {
    // Whole words only: "[Gmail]/Sent Mail" matches because "/" and a blank bound the word.
    if (contains_whole_word(core::unicode_lower(folder.name), "sent")) return folder.name;
  }
  throw core::AppError::imap("no Sent folder found");
}

std::string find_sent_folder(imap::ImapClient& connection) {
  return find_sent_folder(folders_of(connection));
}

// Goes by name alone and throws when nothing matches, which find_trash_folder answers with the
// canonical name.
std::string find_spam_folder(const FolderLister& list) {
  for (const auto& folder : selectable_folders(list)) {
    const std::string lower = core::unicode_lower(folder.name);
    if (contains(lower, "junk") || contains(lower, "spam")) return folder.name;
  }
  throw core::AppError::imap("no Junk/Spam folder on this account");
}

std::string find_spam_folder(imap::ImapClient& connection) {
  return find_spam_folder(folders_of(connection));
}

// A folder of the user's own wins over Gmail's All Mail, wherever each is listed, hence two
// passes. "archiv" covers both "Archive" and "Archiv". Finding none is an ordinary answer here,
// not an error.
std::optional<std::string> find_archive_folder(const FolderLister& list) {
  const std::vector<imap::Folder> folders = selectable_folders(list);
  for (const auto& folder : folders) {
    const std::string lower = core::unicode_lower(folder.name);
    if (contains(lower, "archiv") && !contains(lower, "all mail") && !gmail_all_mail_name(folder.name)) {
      return folder.name;
    }
  }
  for (const auto& folder : folders) {
    if (gmail_all_mail_name(folder.name)) return folder.name;
  }
  return std::nullopt;
}

std::optional<std::string> find_archive_folder(imap::ImapClient& connection) {
  return find_archive_folder(folders_of(connection));
}

// The part after the prefix must match in full, so "[Gmail]/All Mail/Old" is refused. The numbers
// removed are the prefix lengths, 8 and 14, and must change with them.
bool gmail_all_mail_name(std::string_view name) {
  const std::string lower = core::unicode_lower(name);
  std::string_view rest(lower);
  if (rest.starts_with("[gmail]/")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("[google mail]/")) {
    rest.remove_prefix(14);
  } else {
    return false;
  }
  for (std::string_view all_mail : {"all mail", "tous les messages", "alle nachrichten", "todos",
                                    "tutti i messaggi", "todos os e-mails", "alle berichten"}) {
    if (rest == all_mail) return true;
  }
  return false;
}

// `role` is compared in lower case, as folder_kind_text writes it. The order of the tests decides
// mixed names: "Trash/Drafts" is Trash. A Sent or Inbox folder matching none of the words gives
// None.
FolderRole folder_role_of(std::string_view name, const std::optional<std::string>& role) {
  const std::string lower = core::unicode_lower(name);
  if (role == "trash" || contains(lower, "trash") || contains(lower, "papierkorb") ||
      contains(lower, "bin") || contains(lower, "deleted") || contains(lower, "corbeille")) {
    return FolderRole::Trash;
  }
  if (role == "spam" || contains(lower, "spam") || contains(lower, "junk")) return FolderRole::Spam;
  if (role == "drafts" || contains(lower, "draft") || contains(lower, "entwür") ||
      contains(lower, "brouillon")) {
    return FolderRole::Drafts;
  }
  return FolderRole::None;
}

// `role` must be spelled exactly as stored: entries made by find_trash_folder are found under
// "SENT", not "sent".
std::optional<std::string> cached_folder_role(std::int64_t account_id, const std::string& role) {
  RoleCache& cache = role_cache();
  std::lock_guard<std::mutex> g(cache.mutex);
  auto it = cache.entries.find({account_id, role});
  if (it == cache.entries.end()) return std::nullopt;
  return it->second;
}

// Replaces any earlier entry, and unlike find_trash_folder also keeps a folder named like its
// role.
void remember_folder_role(std::int64_t account_id, const std::string& role, const std::string& folder) {
  RoleCache& cache = role_cache();
  std::lock_guard<std::mutex> g(cache.mutex);
  cache.entries[{account_id, role}] = folder;
}

// Until this runs, a cached folder is returned without asking the server again, even if it was
// renamed there.
void forget_folder_roles(std::int64_t account_id) {
  RoleCache& cache = role_cache();
  std::lock_guard<std::mutex> g(cache.mutex);
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    it = it->first.first == account_id ? cache.entries.erase(it) : std::next(it);
  }
}

// A folder without a known kind has no text, so callers get none and not an empty string.
std::optional<std::string> folder_kind_text(imap::FolderKind kind) {
  switch (kind) {
    case imap::FolderKind::Inbox:
      return "inbox";
    case imap::FolderKind::Sent:
      return "sent";
    case imap::FolderKind::Drafts:
      return "drafts";
    case imap::FolderKind::Trash:
      return "trash";
    case imap::FolderKind::None:
      break;
  }
  return std::nullopt;
}

}  // namespace taveno::mail
