// Record arguments are read through the instantiations beside each record's table, so this file
// sees only the records' declarations.
#include <vector>

#include "app/command_arguments.hpp"
#include "db/input_records.hpp"
#include "db/json_reader.hpp"

namespace taveno::app {
namespace {

template <class T>
std::any read_as(bool list, std::string_view text) {
  // The page's own arguments: attachments ride in them, so no reply's size bound applies.
  if (list) return db::read_json<std::vector<T>>(text, db::ErrorPosition::Omitted, db::kUnboundedBytes);
  return db::read_json<T>(text, db::ErrorPosition::Omitted, db::kUnboundedBytes);
}

}  // namespace

std::any read_record_argument(RecordType type, bool list, std::string_view text) {
  switch (type) {
    case RecordType::NewAccount:
      return read_as<db::NewAccount>(list, text);
    case RecordType::UpdateAccount:
      return read_as<db::UpdateAccount>(list, text);
    case RecordType::AliasDto:
      return read_as<db::AliasDto>(list, text);
    case RecordType::SaveSignature:
      return read_as<db::SaveSignature>(list, text);
    case RecordType::RuleInput:
      return read_as<db::RuleInput>(list, text);
    case RecordType::OooConfig:
      return read_as<db::OooConfig>(list, text);
    case RecordType::SendInput:
      return read_as<db::SendInput>(list, text);
    case RecordType::DraftInput:
      return read_as<db::DraftInput>(list, text);
    case RecordType::MoxelDraftInput:
      return read_as<db::MoxelDraftInput>(list, text);
    case RecordType::ChatRequest:
      return read_as<db::ChatRequest>(list, text);
    case RecordType::LeadInput:
      return read_as<db::LeadInput>(list, text);
    case RecordType::MemoryIn:
      return read_as<db::MemoryIn>(list, text);
    case RecordType::TouchInput:
      return read_as<db::TouchInput>(list, text);
    case RecordType::TouchIn:
      return read_as<db::TouchIn>(list, text);
    case RecordType::MsgRef:
      return read_as<db::MsgRef>(list, text);
  }
  return {};
}

}  // namespace taveno::app
