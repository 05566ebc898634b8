// With KARVELO_URL unset the calls go to the built-in server. Its host must not be reached from a
// test, so the check runs again inside a network namespace of its own (`unshare -n`), where only a
// loopback that is down exists and no packet can leave the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "session/api.h"
#include "support/support.h"
#include "test_server.h"

namespace karvelo {
namespace {

using test::ScopedEnv;

constexpr const char* kResultVariable = "KARVELO_TEST_NETNS_RESULT";

// The interfaces of this process's network namespace.
std::vector<std::string> interfaces() {
  std::ifstream in("/proc/self/net/dev");
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    names.push_back(name);
  }
  return names;
}

// Inside the namespace: redeem with the default address and write the outcome for the outer run.
void redeem_inside(const std::string& result_file) {
  ASSERT_EQ(interfaces(), std::vector<std::string>{"lo"}) << "not an isolated network namespace";
  test::NoProxyEnv no_proxy;
  ScopedEnv url("KARVELO_URL", std::nullopt);
  HttpAgent agent = api_agent(std::chrono::seconds(10));
  const KeyPair keys = make_key_pair().value();
  const auto result = redeem_code(agent, base_url(), "123456", keys);
  std::ofstream(result_file) << (result.ok() ? std::string("ok") : result.error());
}

TEST(DefaultBaseUrl, RedemptionGoesToTheBuiltInHost) {
  if (const char* inner = std::getenv(kResultVariable)) {
    redeem_inside(inner);
    return;
  }
  test::TempDir dir;
  const auto result_file = dir / "result.txt";
  ScopedEnv result_env(kResultVariable, result_file.string());
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto run = run_command(
      "unshare", {"-n", "--", self, "--gtest_filter=DefaultBaseUrl.RedemptionGoesToTheBuiltInHost"});
  if (!std::filesystem::exists(result_file)) {
    ASSERT_FALSE(run.ok) << run.output;  // the inner run failed before writing its result
    GTEST_SKIP() << "no isolated network namespace here: " << run.output;
  }
  ASSERT_TRUE(run.ok) << run.output;
  const std::string message = test::read_file(result_file);
  const std::string host = std::string(DEFAULT_BASE_URL).substr(8);
  EXPECT_THAT(message, ::testing::StartsWith("Sem comunicação com o servidor do suporte ("));
  EXPECT_THAT(message, ::testing::HasSubstr(host));
  EXPECT_THAT(message, ::testing::EndsWith("). Verifique a internet."));
}

}  // namespace
}  // namespace karvelo
