#pragma once
// Files the outside AI hands over (as base64, a base64 data: URL or a signed link of the
// vendor's file gateway, which the desk downloads itself), checked by their content and made
// into attachments; and the person's saved files ("My files"), which the AI may add to and list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/input_records.hpp"
#include "mcp/tool_table.hpp"

namespace taveno::mcp::tools {

ToolOutcome upload_my_file(const ToolCall& call);
ToolOutcome list_my_files(const ToolCall& call);

// What one tool call may still download: at most 4 links, 4,000,000 bytes and 20 seconds in all.
struct IntakeBudget {
  unsigned downloads = 0;
  std::size_t downloaded_bytes = 0;
  std::int64_t started = 0;  // monotonic milliseconds of the installed clock
  IntakeBudget();
};

struct TakenFile {
  db::AttachmentInput file;
  std::size_t size = 0;
};

// One file description ({filename, mime_type, base64} or {url, filename}) taken in, or a
// ToolRefusal with the sentence for the AI. Blocks while a link downloads; takes no store lock
// and must not be called while holding it.
TakenFile take_in_ai_files(const nlohmann::json& offered, IntakeBudget& budget);

// The members of `list` that carry text filename, mime and data_b64, in order.
std::vector<db::AttachmentInput> collect_attachment_inputs(const nlohmann::json& list);

// The kind of a file by its content: its MIME type and extension; empty when it is none of the
// six the desk accepts.
struct FileKind {
  const char* mime = nullptr;
  const char* extension = nullptr;
};
FileKind file_kind(std::string_view bytes);
// A file name as the AI gave it, made safe to show and to store (not yet matched to its kind).
std::string clean_file_name(std::string_view name);

}  // namespace taveno::mcp::tools
