#pragma once
// The embedding vectors of messages and memories: storing them, listing what still needs one,
// the progress of the message index, and the nearest messages or memories to a query vector.
// The backend never computes a vector; the page has them made by the relay (ai_embed).
#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::assistant {

nlohmann::ordered_json set_message_embedding_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json set_memory_embedding_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json messages_needing_embedding_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json memories_needing_embedding_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json embedding_progress_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json search_messages_vector_command(const core::Args& args, core::Ctx& ctx);
nlohmann::ordered_json search_memories_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::assistant
