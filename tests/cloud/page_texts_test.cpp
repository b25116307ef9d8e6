// The sign-in refusals as the page receives them, against the page's fixture: the page retries a
// sign-in only when the text says the service could not be reached, so a reworded text here fails
// until the fixture holds it and the page's own table of these texts runs on it. The test never
// writes the checkout: `make fixtures` rewrites the fixture, a step a person takes and reviews.
#include <cstdlib>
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
  if (have.str() == want) return;
  // Set by `make fixtures` alone: the one run that may write the tracked file.
  const char* write = std::getenv("TAVENO_WRITE_FIXTURES");
  if (write != nullptr && std::string(write) == "1") {
    std::ofstream(path, std::ios::trunc) << want;
    return;
  }
  ADD_FAILURE() << "the sign-in texts differ from " << path << "; if the change is meant, run `make fixtures`"
                << " to write them there, then the page's tests (ui.unit.agents_cloud). The texts now:\n"
                << want;
}

}  // namespace
}  // namespace taveno::cloud::test
