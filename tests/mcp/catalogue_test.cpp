// The tool catalogue as clients receive it: the golden text, and the shape rules its schemas keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/catalogue.hpp"
#include "mcp/mcp_desk.hpp"
#include "support/build_paths.hpp"

namespace taveno::mcp {
namespace {

using nlohmann::json;

// Opens in binary mode so the bytes arrive unchanged. A file that can't be opened gives an empty
// string rather than an error, so a caller that depends on the file has to test for that, as the
// golden test does.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAVENO_MCP_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(McpCatalogue, IsTheGoldenTextByteForByte) {
  const std::string golden = fixture("catalogue.json");
  ASSERT_FALSE(golden.empty());
  // dump(2) writes no final line feed, so one is added to match a golden file that ends in one.
  EXPECT_EQ(mcp_tool_catalogue().dump(2) + "\n", golden);
}

TEST(McpCatalogue, ToolsInOrderWithTheirRequiredMembers) {
  struct Case {
    const char* name;
    std::vector<std::string> required;  // empty: no `required` member at all
    std::size_t properties;
  };
  const Case cases[] = {
      {"search_mail", {"query"}, 6},
      {"read_message", {"id"}, 1},
      {"read_attachments", {"id"}, 2},
      {"get_attachment", {"id", "index"}, 2},
      {"list_accounts", {}, 0},
      {"list_recent", {}, 6},
      {"list_folders", {}, 1},
      {"list_my_files", {}, 0},
      {"upload_my_file", {}, 4},
      {"list_drafts", {}, 1},
      {"get_draft", {"draft_id"}, 1},
      {"last_exchange", {"address"}, 1},
      {"create_draft", {"body"}, 10},
      {"update_draft", {"draft_id"}, 8},
      {"delete_draft", {"draft_id"}, 1},
      {"get_writing_voice", {}, 0},
      {"get_thread", {"id"}, 1},
      {"mark_read", {"ids", "reason"}, 2},
      {"mark_unread", {"ids", "reason"}, 2},
      {"undo_read_change", {"change_id"}, 1},
      {"send_draft", {"draft_id"}, 1},
      {"request_batch_send", {"draft_ids", "label"}, 4},
      {"get_batch", {"batch_id"}, 1},
  };
  const json tools = mcp_tool_catalogue();
  // Must stop the test on a mismatch: the loop indexes both lists by position, and operator[] past
  // the end of a const array is undefined.
  ASSERT_EQ(tools.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json& t = tools[i];
    const Case& c = cases[i];
    EXPECT_EQ(t.at("name"), c.name);
    // The name, description and inputSchema lookups around this line account for the three
    // members, so a fourth of whatever name fails here.
    EXPECT_EQ(t.size(), 3u) << c.name;
    EXPECT_TRUE(t.at("description").is_string()) << c.name;
    const json& s = t.at("inputSchema");
    EXPECT_EQ(s.at("type"), "object") << c.name;
    EXPECT_EQ(s.at("properties").size(), c.properties) << c.name;
    if (c.required.empty()) {
      EXPECT_FALSE(s.contains("required")) << c.name;
    } else {
      // Array equality is ordered: for get_attachment, id then index passes and the reverse fails.
      EXPECT_EQ(s.at("required"), json(c.required)) << c.name;
    }
  }
}

TEST(McpCatalogue, SchemasUseOnlyTheirFewKeywords) {
  const std::vector<std::string> allowed = {"type",    "description", "enum",  "default",
                                            "minimum", "maximum",     "items", "properties"};
  // A std::function because the lambda has to call itself by name. Keys of a schema are checked
  // against the list, but keys under properties are argument names, so only their values go back
  // through the check. A nested required would fail, as the list doesn't have it.
  std::function<void(const json&, const std::string&)> check = [&](const json& p, const std::string& where) {
    for (const auto& [key, value] : p.items()) {
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), key), allowed.end()) << where << " " << key;
      if (key == "items") check(value, where + ".items");
      if (key == "properties")
        for (const auto& [name, inner] : value.items()) check(inner, where + "." + name);
    }
  };
  for (const json& t : mcp_tool_catalogue())
    for (const auto& [name, p] : t.at("inputSchema").at("properties").items())
      check(p, t.at("name").get<std::string>() + "." + name);
}

TEST(McpCatalogue, SerialisedObjectsSortTheirMembers) {
  const json tools = mcp_tool_catalogue();
  // rfind with position 0 is a starts-with test; description sorts before inputSchema and name.
  EXPECT_EQ(tools[0].dump().rfind(R"({"description":)", 0), 0u);
  std::vector<std::string> keys;
  // Index 12 is create_draft in the order the table above fixes, so inserting a tool before it
  // moves this index.
  for (const auto& [name, p] : tools[12].at("inputSchema").at("properties").items()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "attach_file_ids", "attachments", "bcc", "body",
                                            "cc", "in_reply_to", "reply_to", "subject", "to"}));
}

TEST(McpCatalogue, GatewayLinksFollowTheBuiltHost) {
  testing::GatewayHostOverride host("gw.example.test");
  const std::string text = mcp_tool_catalogue().dump();
  EXPECT_EQ(text.find("files.tavenolabs.com"), std::string::npos);
  std::size_t links = 0;
  // The first hit has to be the full link shape; later ones need only the start up to id=.
  // Searching from at + 1 steps past the hit just counted.
  for (std::size_t at = text.find("https://gw.example.test/api/file?id=...&exp=...&sig=...");
       at != std::string::npos; at = text.find("https://gw.example.test/api/file?id=", at + 1))
    ++links;
  EXPECT_EQ(links, 3u);
  EXPECT_NE(text.find("Instead of base64: a signed gw.example.test link."), std::string::npos);
}

}  // namespace
}  // namespace taveno::mcp
