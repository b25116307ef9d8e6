#pragma once
// Folder names read by what they mean to the person, for the store-side code that has only the
// stored folder key: the contact history, the Sent-folder scans of outreach and reply detection.
#include <string>
#include <string_view>

namespace taveno::mail {

// True when the name, trimmed and with ASCII letters lowered, is "sent", "sent items" or
// "gesendet", or ends with "/sent mail", "/sent" or ".sent". "SENT", the store's own key for an
// account's Sent folder, is one of them; "Sent Messages" is not.
bool is_sent_folder_name(std::string_view name);

// The same test as an SQL condition on the folder column `column` (as "m.folder"), in brackets,
// for the statements that pick Sent copies from the store. It does not trim: a scan that must
// not miss a padded name narrows with it and has is_sent_folder_name decide.
std::string sent_folder_sql(std::string_view column);

}  // namespace taveno::mail
