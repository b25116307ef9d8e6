// The assistant's commands are rows of the desk's command table with their own handlers and the
// arguments the page sends.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "app/command_table.hpp"

namespace taveno::assistant {
namespace {

using core::ArgKind;

TEST(AssistantCommands, AreBuiltWithTheirArguments) {
  struct Param {
    std::string_view key;
    ArgKind kind;
    bool operator==(const Param&) const = default;
  };
  struct Case {
    std::string_view name;
    std::vector<Param> keyed;
  };
  const Case cases[] = {
      {"moxel_sent_sample", {{"limit", ArgKind::Int}, {"random", ArgKind::OptBool}}},
  };
  for (const Case& c : cases) {
    const app::CommandSpec* def = app::find_command(app::command_table(), c.name);
    ASSERT_NE(def, nullptr) << c.name;
    EXPECT_NE(def->handler, &app::not_available) << c.name;
    std::vector<Param> keyed;
    for (const app::ParamSpec& p : def->params) {
      if (p.sort == app::ParamSort::Keyed) keyed.push_back({p.key, p.kind});
    }
    EXPECT_TRUE(keyed == c.keyed) << c.name;
  }
}

}  // namespace
}  // namespace taveno::assistant
