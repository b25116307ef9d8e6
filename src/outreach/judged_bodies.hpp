#pragma once
// The network step before an outreach pass: the bodies the pass will judge (bounce notices and
// answers from leads with an active sequence) fetched from IMAP where only the headers are stored.
#include <cstddef>
#include <cstdint>

namespace taveno::db {
class Db;
}

namespace taveno::outreach {

class PassReader;

// At most this many bodies fetched before one pass, within this many milliseconds.
inline constexpr std::size_t kJudgedBodies = 12;
inline constexpr std::int64_t kJudgedBodiesMillis = 25'000;

// Fetches the bodies the coming pass will judge: INBOX messages of the last 30 days stored
// without a body whose sender is a mailer-daemon or postmaster address or the address of a lead
// with an active sequence, newest first, at most 12 that the body prefetch has not failed on,
// within 25 s. A failed fetch joins the prefetch's failed set. The list is read on the pass's
// reading connection, which keeps no map of the store (the list reads every INBOX row of the
// 30 days); the store lock is taken only to read an account and to store each body; call without holding it.
void fetch_bodies_to_judge(db::Db& db, PassReader& reader);

}  // namespace taveno::outreach
