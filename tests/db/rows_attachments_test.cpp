// Stored attachment lists: what decodes, what fails, and that a failure is its own outcome.
#include <gtest/gtest.h>

#include "db/rows_attachments.hpp"
#include "db/rows_lists.hpp"
#include "db/rows_records.hpp"
#include "rows_test_util.hpp"

namespace taveno::db {
namespace {

using testing::SeededStore;

TEST(RowsAttachments, DecodesWhatWritersAndOlderWritersStore) {
  const AttachmentInput a{"a.txt", "text/plain", "YQ=="};
  struct Case {
    const char* text;
    std::vector<AttachmentInput> expected;
  };
  const Case cases[] = {
      {"[]", {}},
      {"  [ ]\n\t ", {}},
      {R"([{"filename":"a.txt","mime":"text/plain","data_b64":"YQ=="}])", {a}},
      {R"([{"data_b64":"YQ==","mime":"text/plain","filename":"a.txt"}])", {a}},
      {R"([{"filename":"a.txt","size":[1,{"x":null}],"mime":"text/plain","data_b64":"YQ=="}])", {a}},
      {R"([["a.txt","text/plain","YQ=="],{"filename":"b","mime":"m","data_b64":"!not base64!"}])",
       {a, {"b", "m", "!not base64!"}}},
  };
  for (const auto& c : cases) {
    auto decoded = parse_attachments_json(c.text);
    ASSERT_TRUE(std::holds_alternative<std::vector<AttachmentInput>>(decoded)) << c.text;
    EXPECT_EQ(std::get<std::vector<AttachmentInput>>(decoded), c.expected) << c.text;
  }
  // What the writer stores reads back unchanged.
  std::vector<AttachmentInput> written{a, {"b.bin", "application/octet-stream", ""}};
  EXPECT_EQ(std::get<std::vector<AttachmentInput>>(parse_attachments_json(write_attachments_json(written))),
            written);
}

TEST(RowsAttachments, FailureIsNotAnEmptyList) {
  const char* failing[] = {
      R"([{"filename":"a.txt","data_b64":"YQ=="}])",
      R"([{"filename":"a","filename":"b","mime":"m","data_b64":""}])",
      R"([{"filename":1,"mime":"m","data_b64":""}])",
      R"([["a.txt","text/plain"]])",
      R"([["a","b","c","d"]])",
      R"(["a.txt"])",
      "[]x",
      "null",
      "",
      "{}",
      R"({"filename":"a","mime":"m","data_b64":""})",
  };
  for (const char* text : failing) {
    auto decoded = parse_attachments_json(text);
    EXPECT_TRUE(std::holds_alternative<AttachmentsUndecodable>(decoded)) << text;
    EXPECT_FALSE(std::get<AttachmentsUndecodable>(decoded).reason.empty()) << text;
  }
}

TEST(RowsAttachments, OutboxCountsAndDraftMetadata) {
  SeededStore store;
  Connection& conn = store.conn;
  conn.exec(R"(INSERT INTO outbox (id, account_id, to_addrs, send_at, status, attachments_json) VALUES
      (2, 1, 'b@x.test', 1700004000, 'pending', '[{"filename":"a"}]'),
      (3, 1, 'c@x.test', 1700005000, 'sending', '[] '),
      (4, 1, 'd@x.test', 1600000000, 'sent', '[]'),
      (5, 1, 'e@x.test', 1600000000, 'cancelled', '[]');
    INSERT INTO drafts (id, to_addrs, body, attachments_json) VALUES (8, 'x', '', 'not json'), (9, 'y', '', '[]');)");
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  for (const auto& row : query_outbox(conn)) counts.emplace_back(row.id, row.attach_count);
  EXPECT_EQ(counts, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {2, 0}, {3, 0}}));

  auto meta = query_draft_attachments(conn, 7);
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[0].size, 9);  // 12 Base64 characters
  conn.exec(
      R"(UPDATE drafts SET attachments_json = '[{"filename":"f","mime":"m","data_b64":"QUJDREVG"}]' WHERE id = 7)");
  meta = query_draft_attachments(conn, 7);
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].size, 6);
  EXPECT_TRUE(query_draft_attachments(conn, 8).empty());
  EXPECT_TRUE(query_draft_attachments(conn, 9).empty());
  EXPECT_TRUE(query_draft_attachments(conn, 404).empty());
}

}  // namespace
}  // namespace taveno::db
