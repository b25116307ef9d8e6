#pragma once
// The lasting record of mail handed to a mail server (table sent_record): what a resume checks
// before it lets a restored sequence or batch send again. A restore carries the replaced store's
// record into the restored one, so a touch or batch draft that went out after the backup was
// made is found here even when its row in the restored store still looks unsent.
#include <cstdint>

namespace taveno::db {

class Connection;

// Marks sent, with the sentence the page shows for mail that went after the backup, every unsent
// touch of sequence `seq_id` that the record names (by its touch, or by its Message-ID) or whose
// Message-ID the stored Sent folder holds. Answers how many. Under the caller's store lock;
// throws AppError Db.
std::int64_t settle_sent_touches(Connection& conn, std::int64_t seq_id);

// The same for the waiting drafts of send batch `batch_id`: an item the record names (by its
// draft, or its Message-ID) is marked sent with the record's Message-ID.
std::int64_t settle_sent_batch_items(Connection& conn, std::int64_t batch_id);

}  // namespace taveno::db
