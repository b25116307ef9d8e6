// Reads an 8 MiB byte-list argument and a 5 MB reply of AgentBuyer rows with the strict reader and
// with nlohmann::json::parse followed by conversion to the same values, and prints time and peak
// heap use of ours as ratios against that peer.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/json_reader.hpp"
#include "db/vendor_replies.hpp"
#include "heap_counter.hpp"

namespace {

using taveno::db::AgentBuyer;
using taveno::db::ErrorPosition;

struct Measure {
  double ms = 0;
  std::size_t peak = 0;
};

// Best time of three runs; peak heap above what was in use before the run.
template <class F>
Measure measure(F&& run) {
  // The time starts at a huge value so that the first run lowers it. Over the three runs the
  // smallest time and the largest peak are kept.
  Measure m{1e300, 0};
  for (int i = 0; i < 3; ++i) {
    std::size_t base = taveno::bench::heap_in_use();
    // The reset brings the peak down to base, so the unsigned subtraction below cannot go under
    // zero.
    taveno::bench::reset_heap_peak();
    auto t0 = std::chrono::steady_clock::now();
    // The callers' lambdas keep their result local, so destroying it falls inside the timed span
    // and the next run starts without it on the heap.
    run();
    auto t1 = std::chrono::steady_clock::now();
    m.ms = std::min(m.ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
    m.peak = std::max(m.peak, taveno::bench::heap_peak() - base);
  }
  return m;
}

void report(const char* what, std::size_t input, const Measure& ours, const Measure& peer) {
  std::printf("%s (%.1f MB of text)\n", what, static_cast<double>(input) / 1e6);
  std::printf("  strict reader:          %8.1f ms  peak %8.1f MB\n", ours.ms,
              static_cast<double>(ours.peak) / 1e6);
  std::printf("  nlohmann parse+convert: %8.1f ms  peak %8.1f MB\n", peer.ms,
              static_cast<double>(peer.peak) / 1e6);
  std::printf("  ratio ours/peer: time %.2f  memory %.2f\n", ours.ms / peer.ms,
              static_cast<double>(ours.peak) / static_cast<double>(peer.peak));
}

// An absent key and a null both become nullopt; a value that is not a string makes get throw.
std::optional<std::string> opt_text(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> opt_bool(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  return it->get<bool>();
}

// The peer's second half, from parsed tree to AgentBuyer rows. Only id is required, since at
// throws when the key is missing; the other fields may be absent or null.
std::vector<AgentBuyer> convert_buyers(const nlohmann::json& doc) {
  std::vector<AgentBuyer> rows;
  rows.reserve(doc.size());
  for (const auto& row : doc) {
    AgentBuyer b;
    b.id = row.at("id").get<std::string>();
    b.company = opt_text(row, "company");
    b.country = opt_text(row, "country");
    b.buyer_type = opt_text(row, "buyer_type");
    b.fit_reason = opt_text(row, "fit_reason");
    if (auto it = row.find("public_contact"); it != row.end() && !it->is_null()) {
      // The field is filled from an ordered_json, a different type from the parsed json, so the
      // value is written out as text and parsed again. That work counts towards the peer's time
      // and heap.
      b.public_contact = nlohmann::ordered_json::parse(it->dump());
    }
    b.status = opt_text(row, "status");
    b.contact_status = opt_text(row, "contact_status");
    b.mailbox = opt_text(row, "mailbox");
    b.outreach_ready = opt_bool(row, "outreach_ready");
    b.released_to_outreach = opt_bool(row, "released_to_outreach");
    b.pipeline_stage = opt_text(row, "pipeline_stage");
    b.created_at = opt_text(row, "created_at");
    rows.push_back(std::move(b));
  }
  return rows;
}

}  // namespace

int main() {
  std::mt19937 rng(7);

  std::string bytes_text = "[";
  // 8u << 20 is 8,388,608 numbers of one to three digits with commas between them, about 30 MB of
  // text. The fixed seed makes the text the same in every run.
  for (std::size_t i = 0; i < (8u << 20); ++i) {
    if (i) bytes_text += ',';
    bytes_text += std::to_string(rng() % 256);
  }
  bytes_text += ']';

  std::string buyers_text = "[";
  // The size is tested before each row is added, so the text ends somewhat past 5,000,000 bytes
  // and always with a whole row.
  for (std::size_t i = 0; buyers_text.size() < 5'000'000; ++i) {
    if (i) buyers_text += ",\n";
    std::string n = std::to_string(i);
    buyers_text +=
        R"({"id":"b0c1d2e3-)" + n + R"(","company":"Company )" + n +
        R"( GmbH","country":"DE","buyer_type":"importer","fit_reason":"Buys similar goods from )" +
        R"(three suppliers","public_contact":{"email":"buyer)" + n +
        R"(@example.com","phone":null,"source":"site"},"status":"qualified","contact_status":"found",)" +
        R"("mailbox":null,"outreach_ready":true,"released_to_outreach":false,"pipeline_stage":"new",)" +
        R"("created_at":"2026-12-01T10:00:00+00:00"})";
  }
  buyers_text += ']';

  std::size_t sink = 0;
  Measure ours = measure([&] {
    auto v = taveno::db::read_json<std::vector<std::uint8_t>>(bytes_text, ErrorPosition::Omitted);
    sink += v.size();
  });
  Measure peer = measure([&] {
    // The parsed tree is a temporary that lives to the end of this statement, so tree and vector
    // are on the heap together and both count in the peak.
    auto v = nlohmann::json::parse(bytes_text).get<std::vector<std::uint8_t>>();
    sink += v.size();
  });
  report("bytes argument of 8 MiB", bytes_text.size(), ours, peer);

  ours = measure([&] {
    auto rows = taveno::db::read_json<std::vector<AgentBuyer>>(buyers_text, ErrorPosition::Appended);
    sink += rows.size();
  });
  peer = measure([&] {
    auto rows = convert_buyers(nlohmann::json::parse(buyers_text));
    sink += rows.size();
  });
  report("AgentBuyer reply of 5 MB", buyers_text.size(), ours, peer);
  // Adding the sizes into sink and testing it here gives the results a use, so the optimiser
  // cannot treat them as unneeded.
  return sink == 0 ? 1 : 0;
}
