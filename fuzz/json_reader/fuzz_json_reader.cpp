// Feeds arbitrary texts to every record reader and every argument kind. The first byte picks the
// reader; the rest is the text. A reader may only return a value or throw JsonReadError; records
// that are written must read back equal from their own written text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/input_records.hpp"
#include "db/json_reader.hpp"
#include "db/vendor_replies.hpp"

namespace {

using namespace taveno::db;

// For kinds that are checked only for how they fail: the value is dropped, so a run passes if the
// read returns or throws JsonReadError.
template <class T>
void read_only(std::string_view text, ErrorPosition where) {
  (void)read_json<T>(text, where);
}

// Also reads the list form, where every element goes through the same record rules.
template <class T>
void record(std::string_view text, ErrorPosition where) {
  (void)read_json<T>(text, where);
  (void)read_json<std::vector<T>>(text, where);
}

// T needs a write_json_record form and a != operator, so a type without them belongs under record
// or read_only.
template <class T>
void round_trip(std::string_view text, ErrorPosition where) {
  T value = read_json<T>(text, where);
  // The second read takes the same error position as the first, and the comparison is between
  // values, not texts, so spacing or member order in the input doesn't matter.
  if (read_json<T>(dump_json(write_json_record(value)), where) != value) std::abort();
}

using Reader = void (*)(std::string_view, ErrorPosition);

// The position in this table is what an input's first byte selects. Adding, removing or moving an
// entry changes which reader a saved input reaches.
const Reader kReaders[] = {
    record<ChatMessage>,
    record<LeadInput>,
    record<MemoryIn>,
    record<MsgRef>,
    record<TouchInput>,
    record<TouchIn>,
    record<SendInput>,
    record<DraftInput>,
    record<SaveSignature>,
    record<RuleInput>,
    record<NewAccount>,
    record<UpdateAccount>,
    record<MoxelDraftInput>,
    record<ChatRequest>,
    record<AgentRow>,
    record<LeadStatRow>,
    record<AgentCounts>,
    record<AgentLead>,
    record<Suppression>,
    record<AgentBuyer>,
    record<WidenReply>,
    record<AuthUser>,
    record<CreatedRow>,
    record<ProfileOrg>,
    record<TokenResp>,
    round_trip<AttachmentInput>,
    round_trip<std::vector<AttachmentInput>>,
    round_trip<AliasDto>,
    round_trip<OooConfig>,
    round_trip<WidenOption>,
    round_trip<MailProbe>,
    round_trip<MailboxProbe>,
    round_trip<Conn>,
    round_trip<ServerState>,
    read_only<std::string>,
    read_only<std::optional<std::string>>,
    read_only<std::int64_t>,
    read_only<std::optional<std::int64_t>>,
    read_only<std::uint64_t>,
    read_only<std::uint32_t>,
    read_only<std::optional<std::uint16_t>>,
    read_only<float>,
    read_only<bool>,
    read_only<std::optional<bool>>,
    read_only<nlohmann::ordered_json>,
    read_only<std::vector<std::string>>,
    read_only<std::vector<std::int64_t>>,
    read_only<std::vector<std::uint64_t>>,
    read_only<std::vector<float>>,
    read_only<std::vector<std::uint8_t>>,
    [](std::string_view text, ErrorPosition) {
      // Reads in two stages: the index finds the members, then each member's value text is parsed
      // by itself. The error position is fixed here, so the one passed in has no effect.
      JsonArguments args = index_json_arguments(text);
      for (const auto& m : args.members)
        (void)read_json<nlohmann::ordered_json>(m.value, ErrorPosition::Omitted);
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t count = sizeof(kReaders) / sizeof(kReaders[0]);
  std::size_t pick = data[0] % count;
  // The quotient left over from the pick chooses the error position, so one byte sets both. With
  // the 51 readers here, byte 9 gives RuleInput with Omitted, and byte 60 gives the same reader
  // with Appended (60 % 51 = 9, 60 / 51 = 1). Both positions stay reachable for every reader only
  // while the table has at most 128 entries.
  ErrorPosition where = (data[0] / count) % 2 ? ErrorPosition::Appended : ErrorPosition::Omitted;
  // A one-byte input gives an empty text, which the readers must handle too.
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    kReaders[pick](text, where);
  } catch (const JsonReadError& e) {
    // A rejection must say why. Any other exception type isn't caught here and ends the run as a
    // crash.
    if (e.reason().empty()) std::abort();
  }
  return 0;
}
