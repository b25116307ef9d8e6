// The sign-in refusals as the page receives them, written to the page's fixture: the page retries
// a sign-in only when the text says the service could not be reached, so a reworded text here
// shows up in the page's own table of these texts.
#include <fstream>
#include <sstream>

#include "app/command_table.hpp"
#include "cloud/cloud_fixture.hpp"
#include "support/build_paths.hpp"

namespace taveno::cloud::test {
namespace {

constexpr const char* kPassword = "/auth/v1/token?grant_type=password";

class PageTexts : public CloudTest {
 protected:
  std::string refusal(Project project, const std::string& kind) {
    const testkit::Outcome out = call("taveno_connect", {{"kind", kind},
                                                         {"url", cloud.url(project)},
                                                         {"anonKey", cloud.anon_key(project)},
                                                         {"email", "ann@shop.test"},
                                                         {"password", "Pw-1"}});
    EXPECT_FALSE(out.ok);
    return nlohmann::json::parse(out.text).get<std::string>();
  }
};

TEST_F(PageTexts, SignInRefusalsMatchThePageFixture) {
  nlohmann::ordered_json texts;
  cloud.agents.on("POST", kPassword, HttpReply::dropped());
  texts["dropped"] = refusal(Project::Agents, "agents");
  cloud.agents.on("POST", kPassword, HttpReply::json(401, "{}"));
  texts["unauthorized"] = refusal(Project::Agents, "agents");
  cloud.agents.on("POST", kPassword, HttpReply::json(500, "{}"));
  texts["server_error"] = refusal(Project::Agents, "agents");
  cloud.add_account(Project::Engine, "ann@shop.test", "Pw-1", "user-e");
  texts["no_organisation"] = refusal(Project::Engine, "engine");

  const std::string path = std::string(TAVENO_SOURCE_DIR) + "/ui/test/fixtures/cloud_error_texts.json";
  const std::string want = texts.dump(2) + "\n";
  std::ifstream in(path);
  std::stringstream have;
  have << in.rdbuf();
  if (have.str() != want) {
    // The fixture follows the backend; the page's table then runs on the new texts.
    std::ofstream(path, std::ios::trunc) << want;
    ADD_FAILURE() << "the sign-in texts changed; " << path << " now holds them";
  }
}

}  // namespace
}  // namespace taveno::cloud::test
