#pragma once
// The attachment list as drafts and outbox rows store it.
#include <string>
#include <vector>

#include "db/input_records.hpp"

namespace taveno::mail::compose {

// The compact JSON text of the list ("[]" for none). A list that cannot be written fails the
// save with AppError Other: storing "[]" instead would keep the mail and drop its files.
std::string attachments_for_storing(const std::vector<db::AttachmentInput>& attachments);

}  // namespace taveno::mail::compose
