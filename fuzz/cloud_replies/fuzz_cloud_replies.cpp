// Feeds arbitrary texts to the bounded reader as the vendor cloud's answers arrive: a REST listing
// split into rows and each row read as the record of its listing, and whole replies read as any
// value. The first byte picks the reader; the rest is the text. A reader may only give a value or
// throw JsonReadError. A value is never nested past the depth bound and reads back equal from its
// own written text, and the rows the splitter finds are the elements the whole reader finds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/json_reader.hpp"
#include "db/vendor_replies.hpp"
#include "picked_reader.hpp"

namespace {

using namespace taveno::db;
using nlohmann::json;

std::size_t depth_of(const json& value) {
  std::size_t deepest = 0;
  if (value.is_structured())
    for (const json& inner : value) deepest = std::max(deepest, depth_of(inner));
  return value.is_structured() ? deepest + 1 : 0;
}

void check_value(const json& value) {
  if (depth_of(value) > kJsonDepthLimit) std::abort();
  if (read_outside_json(value.dump(-1, ' ', false, json::error_handler_t::replace)) != value) std::abort();
}

// Each row of a listing as the record its reader takes.
template <class T>
void rows_as(std::string_view text) {
  for (std::string_view row : outside_array_elements(text)) {
    try {
      (void)read_json<T>(row, ErrorPosition::Appended);
    } catch (const JsonReadError& e) {
      if (e.reason().empty()) std::abort();
    }
  }
}

template <class T>
void reply_as(std::string_view text) {
  (void)read_json<T>(text, ErrorPosition::Appended);
}

void any_value(std::string_view text) {
  if (const std::optional<json> value = read_outside_json_or_none(text)) check_value(*value);
}

void rows_agree(std::string_view text) {
  const std::optional<json> whole = read_outside_json_or_none(text);
  std::vector<std::string_view> rows;
  try {
    rows = outside_array_elements(text);
  } catch (const JsonReadError&) {
    if (whole && whole->is_array()) std::abort();
    return;
  }
  if (!whole) {
    // Some row fails on its own, or one nests to the bound, which the array around it passes.
    for (std::string_view row : rows) {
      const std::optional<json> value = read_outside_json_or_none(row);
      if (!value || depth_of(*value) == kJsonDepthLimit) return;
    }
    std::abort();
  }
  if (!whole->is_array() || whole->size() != rows.size()) std::abort();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::optional<json> value = read_outside_json_or_none(rows[i]);
    if (!value || *value != (*whole)[i]) std::abort();
  }
}

using taveno::fuzz::Reader;

const Reader kReaders[] = {
    any_value,           rows_agree,           rows_as<AgentLead>,  rows_as<LeadStatRow>,
    rows_as<AgentBuyer>, rows_as<Suppression>, rows_as<AgentRow>,   rows_as<AgentCounts>,
    reply_as<TokenResp>, reply_as<RelayTokenResp>,       reply_as<MailProbe>, reply_as<WidenReply>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return taveno::fuzz::run_picked_reader(kReaders, data, size);
}
