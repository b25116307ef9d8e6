/*
 * Turns a mail's attachment list into the JSON text that is stored with it, rewording a writer
 * failure as an AppError so the save stops with a readable reason.
 */
#include "mail/compose/stored_attachments.hpp"

#include <exception>

#include "core/app_error.hpp"

namespace taveno::mail::compose {

std::string attachments_for_storing(const std::vector<db::AttachmentInput>& attachments) {
  try {
    return db::write_attachments_json(attachments);
  } catch (const std::exception& e) {
    throw core::AppError::other(std::string("the attachments could not be stored: ") + e.what());
  }
}

}  // namespace taveno::mail::compose
