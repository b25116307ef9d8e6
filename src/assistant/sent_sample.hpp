#pragma once
// A sample of the user's own sent mail for the page to learn the writing voice from. Sent rows
// synchronised without a body have it fetched from the server here, and the text is kept in the
// row so the next sample and the search find it without a round trip.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/command_args.hpp"

namespace taveno::db {
class Db;
}

namespace taveno::assistant {

struct SentSample {
  std::string to_addr;  // the whole stored recipient list
  std::string subject;
  std::string body;  // trimmed, at most 1000 characters
  bool operator==(const SentSample&) const = default;
};

nlohmann::ordered_json to_json(const SentSample& sample);

// Asks the store for `limit` (cut to 1..60) SENT rows, newest first or in random order, leaving
// out mail whose subject is that of an outreach touch that went out; fetches a missing body on the
// page-read slot one row after another, with the store lock released; keeps rows whose trimmed
// body has more than 30 characters. A fetch that fails drops its row; an account row that does not
// read ends the whole call with its AppError.
std::vector<SentSample> moxel_sent_sample(db::Db& db, std::int64_t limit, bool random);

nlohmann::ordered_json moxel_sent_sample_command(const core::Args& args, core::Ctx& ctx);

}  // namespace taveno::assistant
