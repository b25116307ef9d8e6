/*
 * Checks how a folder role such as TRASH or SENT is turned into the name of a real folder, mostly
 * against a fake lister and at the end against a Dovecot server. The fake hands out whatever
 * folders it holds at that moment and counts the calls, so a test can tell a remembered answer
 * from a fresh listing. Remembered names belong to an account id and a role and outlive a single
 * test, so tests must not reuse a pair that another test has already resolved.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "accounts/secrets.hpp"
#include "core/app_error.hpp"
#include "mail/connections.hpp"
#include "mail/folder_roles.hpp"
#include "support/dovecot.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_ca.hpp"

namespace taveno::mail {
namespace {

using imap::Folder;
using imap::FolderKind;

// A listed-folder fake that counts its listings.
struct Listing {
  // Read anew at each listing, so a test can change the folders after it has taken a lister.
  std::vector<Folder> folders;
  int lists = 0;
  // The returned function holds a pointer to this object, so the Listing must outlive every lister
  // taken from it.
  FolderLister lister() {
    return [this] {
      ++lists;
      return folders;
    };
  }
};

// A plain selectable folder without flags; unless a kind is given, only its name can tie it to a
// role.
Folder named(std::string name, FolderKind kind = FolderKind::None) {
  return {std::move(name), kind, {}, "/"};
}

// A name of the hierarchy that holds no mail itself, as imap4d lists a folder's parent directory.
Folder parent(std::string name) {
  // The kind stays None, so the name and the flags are all the finders can go by; the NoSelect
  // flag is what must rule the folder out even when its name fits.
  return {std::move(name), FolderKind::None, {"\\NoSelect", "\\HasChildren"}, "/"};
}

// Gives the error text when the call throws an AppError and "(found)" when it returns. Any other
// exception type passes through and fails the test.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const core::AppError& e) {
    return e.text();
  }
  return "(found)";
}

TEST(FolderRoles, ResolvesCanonicalNames) {
  struct Case {
    const char* label;
    std::vector<Folder> folders;
    std::string asked;
    std::string expect;
  };
  // A folder's kind wins over a name listed earlier: "[Gmail]/Papierkorb" is flagged Trash and
  // beats "Deleted Items". Without a flag the first fitting name is taken, so "Robin", which ends
  // in "bin", comes before "Deleted Messages". For SENT the word must stand alone, which rules out
  // "Presentations" and "Unsent drafts". When nothing fits, the role itself comes back.
  const std::vector<Case> cases = {
      {"lower-case sent", {named("INBOX"), named("Sent Items")}, "sent", "Sent Items"},
      {"mixed-case sent", {named("INBOX"), named("Sent Items")}, "Sent", "Sent Items"},
      {"upper-case sent", {named("INBOX"), named("Sent Items")}, "SENT", "Sent Items"},
      {"flag before name",
       {named("Deleted Items"), named("[Gmail]/Papierkorb", FolderKind::Trash)},
       "TRASH",
       "[Gmail]/Papierkorb"},
      {"ends with bin", {named("Robin"), named("Deleted Messages")}, "TRASH", "Robin"},
      {"archive skips all mail",
       {named("Archive (all mail)"), named("[Gmail]/All Mail")},
       "ARCHIVE",
       "[Gmail]/All Mail"},
      {"no junk keeps the role", {named("INBOX"), named("Sent")}, "SPAM", "SPAM"},
      {"flagged Sent beats Presentations",
       {named("Presentations"), named("Sent", FolderKind::Sent)},
       "SENT",
       "Sent"},
      {"whole word only",
       {named("Presentations"), named("Consent forms"), named("Sent Items")},
       "SENT",
       "Sent Items"},
      {"dotted and Gmail sent", {named("INBOX.Sent")}, "SENT", "INBOX.Sent"},
      {"Gmail sent mail", {named("[Gmail]/Sent Mail")}, "SENT", "[Gmail]/Sent Mail"},
      {"no sent keeps the role", {named("Unsent drafts")}, "SENT", "SENT"},
      {"archive parent skipped", {parent("Archive"), named("Archive/2024")}, "ARCHIVE", "Archive/2024"},
      {"junk parent skipped", {named("INBOX"), parent("Junk")}, "SPAM", "SPAM"},
      {"trash parent skipped", {parent("Trash"), named("Deleted Messages")}, "TRASH", "Deleted Messages"},
      {"sent parent skipped", {parent("Sent"), named("INBOX/Sent")}, "SENT", "INBOX/Sent"},
  };
  // Each case gets an account id of its own, from 101 up. With a shared id, the "Sent Items"
  // remembered in the first case would answer the later SENT cases too.
  std::int64_t account = 100;
  for (const Case& c : cases) {
    Listing listing{c.folders};
    EXPECT_EQ(find_trash_folder(listing.lister(), ++account, c.asked), c.expect) << c.label;
  }
}

// A name that is not a role word comes back unchanged, letter case included, and the lister is
// never called.
TEST(FolderRoles, OrdinaryNamesNeedNoListing) {
  Listing listing{{named("INBOX")}};
  for (const std::string name : {"Inbox", "INBOX", "Projects/2024", "Sent Items"}) {
    EXPECT_EQ(find_trash_folder(listing.lister(), 1, name), name);
  }
  EXPECT_EQ(listing.lists, 0);
}

// The finders differ when nothing fits: sent and spam throw, archive gives an empty optional, and
// find_trash_folder hands the role back even when the listing itself fails.
TEST(FolderRoles, DirectFindersReportMissingFolders) {
  Listing only_unsent{{named("INBOX"), named("Unsent drafts")}};
  EXPECT_EQ(failure([&] { find_sent_folder(only_unsent.lister()); }), "imap error: no Sent folder found");
  EXPECT_EQ(failure([&] { find_spam_folder(only_unsent.lister()); }),
            "imap error: no Junk/Spam folder on this account");
  EXPECT_EQ(find_archive_folder(only_unsent.lister()), std::nullopt);
  // Stands for a server that fails during the listing; find_sent_folder must pass this error on
  // and not report a missing folder.
  FolderLister broken = []() -> std::vector<Folder> { throw core::AppError::imap("connection lost"); };
  EXPECT_EQ(failure([&] { find_sent_folder(broken); }), "imap error: connection lost");
  EXPECT_EQ(find_trash_folder(broken, 7, "TRASH"), "TRASH");
}

TEST(FolderRoles, ResolvedNamesAreKeptUntilForgotten) {
  Listing listing{{named("Archiv")}};
  EXPECT_EQ(find_trash_folder(listing.lister(), 1, "ARCHIVE"), "Archiv");
  // The remembered name must win over the changed listing. Asking in lower case reaches the same
  // entry, so the count stays at 1.
  listing.folders = {named("Ablage")};
  EXPECT_EQ(find_trash_folder(listing.lister(), 1, "archive"), "Archiv");
  EXPECT_EQ(listing.lists, 1);
  // Another account has its own entry.
  listing.folders = {named("Old Archive")};
  EXPECT_EQ(find_trash_folder(listing.lister(), 2, "ARCHIVE"), "Old Archive");

  // Only account 1 is forgotten. Its next lookup is the third listing, while account 2 still
  // answers from memory.
  forget_folder_roles(1);
  listing.folders = {named("Archiv 2026")};
  EXPECT_EQ(find_trash_folder(listing.lister(), 1, "ARCHIVE"), "Archiv 2026");
  EXPECT_EQ(find_trash_folder(listing.lister(), 2, "ARCHIVE"), "Old Archive");
  EXPECT_EQ(listing.lists, 3);
}

// A folder whose name equals the role apart from letter case is not remembered, so two lookups
// make two listings.
TEST(FolderRoles, FolderNamedLikeItsRoleIsListedEachTime) {
  Listing listing{{named("Trash", FolderKind::Trash)}};
  EXPECT_EQ(find_trash_folder(listing.lister(), 1, "TRASH"), "Trash");
  EXPECT_EQ(find_trash_folder(listing.lister(), 1, "TRASH"), "Trash");
  EXPECT_EQ(listing.lists, 2);
}

// The name must be one of the known translations directly below "[Gmail]/" or "[Google Mail]/", in
// any letter case. A subfolder, a missing prefix or a missing slash rules it out.
TEST(FolderRoles, GmailAllMailNames) {
  for (const char* yes :
       {"[Gmail]/All Mail", "[Google Mail]/Alle Nachrichten", "[GMAIL]/TOUS LES MESSAGES", "[Gmail]/Todos",
        "[Gmail]/Tutti i messaggi", "[Gmail]/Todos os e-mails", "[Gmail]/Alle berichten"}) {
    EXPECT_TRUE(gmail_all_mail_name(yes)) << yes;
  }
  for (const char* no : {"[Gmail]/All Mail/Old", "All Mail", "[Gmail]/Sent Mail", "[Google Mail]All Mail"}) {
    EXPECT_FALSE(gmail_all_mail_name(no)) << no;
  }
}

TEST(FolderRoles, RolesForTheServerSearch) {
  struct Case {
    const char* name;
    std::optional<std::string> role;
    FolderRole expect;
  };
  // A given role counts only in its exact lower-case spelling: "trash" makes "Work" the trash
  // folder, "Trash" does not. Without a role the name decides, and letter case is ignored beyond
  // ASCII too, as "ENTWÜRFE" shows.
  const Case cases[] = {
      {"Cabinet", std::nullopt, FolderRole::Trash},      {"Corbeille", std::nullopt, FolderRole::Trash},
      {"Work", std::string("trash"), FolderRole::Trash}, {"Work", std::string("Trash"), FolderRole::None},
      {"JUNK-E-MAIL", std::nullopt, FolderRole::Spam},   {"Entwürfe", std::nullopt, FolderRole::Drafts},
      {"ENTWÜRFE", std::nullopt, FolderRole::Drafts},    {"Brouillons", std::nullopt, FolderRole::Drafts},
      {"Projects/2024", std::nullopt, FolderRole::None},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_role_of(c.name, c.role), c.expect) << c.name;
}

TEST(FolderRoles, DovecotSpecialUseFolders) {
  // The test authority has to be trusted before the session is opened, or the server's certificate
  // would not be accepted.
  testkit::TestCa::instance().install_trust();
  testkit::Dovecot dovecot;
  auto secrets = std::make_shared<testkit::MemoryCredentialStore>();
  secrets->put(accounts::kMailSecretService, testkit::Dovecot::user(), testkit::Dovecot::password());
  accounts::install_credential_store(secrets);
  MailAccount account;
  account.id = 5;
  account.email = testkit::Dovecot::user();
  // The password is looked up under this reference, so it must equal the user name it was stored
  // under above.
  account.secret_ref = account.email;
  account.imap_host = "127.0.0.1";
  account.imap_port = dovecot.port();
  ImapConnection connection = open_imap_session(account, 15);
  EXPECT_EQ(find_sent_folder(*connection), "Sent");
  EXPECT_EQ(find_trash_folder(*connection, 5, "TRASH"), "Trash");
  EXPECT_EQ(find_trash_folder(*connection, 5, "SPAM"), "Junk");
  EXPECT_EQ(find_archive_folder(*connection), "Archive");
  // The installed store is shared by the whole process, so it is taken out again for the tests
  // that follow.
  accounts::install_credential_store(nullptr);
}

}  // namespace
}  // namespace taveno::mail
