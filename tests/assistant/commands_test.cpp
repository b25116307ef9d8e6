// The assistant's commands are rows of the desk's command table with their own handlers.
#include <gtest/gtest.h>

#include <string_view>

#include "app/command_table.hpp"

namespace taveno::assistant {
namespace {

// Looks up each assistant command by name in the desk's table and checks that its row carries a
// real handler and the expected owner. A command missing from the list below is not checked here.
TEST(AssistantCommands, EveryRowHasItsHandler) {
  const std::string_view names[] = {
      "moxel_sent_sample",
      "record_moxel_draft",
      "finalize_moxel_draft",
      "moxel_stats",
      "moxel_corrections",
      "triage_todos",
      "list_todos",
      "hide_from_todo",
      "unhide_from_todo",
      "list_todo_hidden",
      "save_email_class",
      "list_email_verdicts",
      "list_price_requests",
      "dismiss_price_request",
      "record_spam_feedback",
      "spam_feedback_count",
      "ai_chat",
      "ai_embed",
      "ai_has_key",
      "ai_set_key",
      "set_message_embedding",
      "set_memory_embedding",
      "messages_needing_embedding",
      "memories_needing_embedding",
      "embedding_progress",
      "search_messages_vector",
      "search_memories",
      "save_memories",
      "update_memory",
      "delete_memory",
      "list_memories",
  };
  for (std::string_view name : names) {
    const app::CommandSpec* def = app::find_command(app::command_table(), name);
    // ASSERT leaves the test at once on a missing row, since the next lines dereference the
    // pointer.
    ASSERT_NE(def, nullptr) << name;
    // Handlers are compared by address: a row still pointing at the shared not_available function
    // fails.
    EXPECT_NE(def->handler, &app::not_available) << name;
    EXPECT_EQ(def->owner, 8) << name;
  }
}

}  // namespace
}  // namespace taveno::assistant
