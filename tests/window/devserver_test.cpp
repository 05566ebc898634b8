// The development support server over real sockets on 127.0.0.1: codes accepted once, the tunnel
// parameters, polls, the ends of a session, the package, and the record of every request.
#include "support_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "loopback_server.h"

namespace karvelo::devserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each test calls start() itself, because the settings differ from test to test; until then
// support_ is empty and port_ is 0. TearDown stops the server before any member is destroyed, and
// support_, declared after server_, is then destroyed first.
class DevServerTest : public ::testing::Test {
 protected:
  // The routes are installed before the server starts, so the first request already finds them.
  // The ASSERT at the end returns from start() only: the calling test records the failure and runs
  // on.
  void start(Settings settings) {
    support_ = std::make_unique<SupportServer>(std::move(settings));
    support_->install(server_);
    server_.start();
    port_ = server_.port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { server_.stop(); }
  // Each call opens its own client, so no test depends on a connection kept from an earlier
  // request. The body is indented and the content type carries a charset, so the server has to
  // accept both.
  httplib::Result post(const std::string& path, const json& body) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(path.c_str(), body.dump(2), "application/json; charset=utf-8");
  }
  // Uses EXPECT because ASSERT needs a function that returns void. Without a response the result
  // is a null JSON value, and a caller's at() on it throws, which ends that test as failed.
  json redeem(const std::string& code, int expected_status) {
    // 43 characters and one '=' make 44, the length of 32 bytes in Base64.
    auto res = post("/api/resgatar", {{"chave_publica", std::string(43, 'A') + "="}, {"codigo", code}});
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, expected_status) << res->body;
    return json::parse(res->body);
  }

  loopback::LoopbackServer server_;
  std::unique_ptr<SupportServer> support_;
  int port_ = 0;
};

TEST_F(DevServerTest, CodeIsAcceptedOnceWithTunnelParameters) {
  start(Settings{.restante_seg = 1234});
  const std::string code = support_->issue_code();
  ASSERT_EQ(code.size(), 6u);
  // npos means that no character outside the ten digits was found.
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);

  const json r = redeem(code, 200);
  EXPECT_EQ(r.at("restante_seg").get<std::uint64_t>(), 1234u);
  EXPECT_EQ(r.at("endereco"), "10.66.0.2/32");
  EXPECT_EQ(r.at("endpoint"), "127.0.0.1:51820");
  EXPECT_EQ(r.at("permitidos"), "10.66.0.1/32");
  EXPECT_FALSE(r.at("cliente").get<std::string>().empty());
  const std::string key = r.at("servidor_chave");
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  const std::string token = r.at("token");
  EXPECT_GE(token.size(), 32u);

  // The whole object is compared, so the refusal may carry no field besides the message. The next
  // check expects the same text for a code that was not issued, so the answer does not tell a used
  // code from an unknown one.
  const json again = redeem(code, 400);
  EXPECT_EQ(again, json({{"erro", "Código inválido ou já utilizado."}}));
  // The guess must differ from the issued code: if that happens to be 000000, 111111 is sent
  // instead.
  EXPECT_EQ(redeem("000000" == code ? "111111" : "000000", 400).at("erro"), "Código inválido ou já utilizado.");

  // A second code gives a second session with its own token.
  const json other = redeem(support_->issue_code(), 200);
  EXPECT_NE(other.at("token"), token);
}

TEST_F(DevServerTest, RequestedCodesAndMalformedBodies) {
  start(Settings{});
  EXPECT_EQ(support_->issue_code("123456"), "123456");
  // In turn: no JSON at all, JSON that is not an object, a code given as a number, and a missing
  // public key.
  for (const char* body : {"", "[]", "{\"codigo\": 123456, \"chave_publica\": \"k\"}", "{\"codigo\": \"123456\"}"}) {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Post("/api/resgatar", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }
  // The code still works, so the refused bodies did not use it up, not even the last one, which
  // named it correctly but lacked the key.
  redeem("123456", 200);
  // A used code cannot be issued again.
  support_->issue_code("123456");
  redeem("123456", 400);
}

TEST_F(DevServerTest, PollsUntilTheSupportEndsTheSession) {
  start(Settings{.restante_seg = 600});
  const std::string token = redeem(support_->issue_code(), 200).at("token");
  const std::string other = redeem(support_->issue_code(), 200).at("token");

  auto poll = [&](const std::string& t) {
    auto res = post("/api/sessao", {{"token", t}});
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    return json::parse(res->body);
  };
  json state = poll(token);
  EXPECT_TRUE(state.at("ativa").get<bool>());
  EXPECT_LE(state.at("restante_seg").get<std::uint64_t>(), 600u);
  // Together with the line above this allows 591 to 600 seconds, so the test tolerates a slow
  // machine for just under ten seconds.
  EXPECT_GT(state.at("restante_seg").get<std::uint64_t>(), 590u);

  // The admin request can end one session by its token.
  auto res = post("/admin/encerrar", {{"token", other}});
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body).at("encerradas"), 1);
  EXPECT_FALSE(poll(other).at("ativa").get<bool>());
  EXPECT_TRUE(poll(token).at("ativa").get<bool>());

  // What the server's command "end" does: every running session ends.
  EXPECT_EQ(support_->end_sessions(), 1);
  state = poll(token);
  EXPECT_FALSE(state.at("ativa").get<bool>());
  EXPECT_EQ(state.at("restante_seg").get<std::uint64_t>(), 0u);

  // A token the server does not know gets 404, while an ended session still answers 200 with
  // "ativa" false, as poll() checks.
  auto unknown = post("/api/sessao", {{"token", "nope"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(DevServerTest, ClientEndsItsSessionAndTimeRunsOut) {
  // Granting zero seconds makes the session expired at its first poll, so the test need not wait
  // for time to pass.
  start(Settings{.restante_seg = 0});
  const std::string token = redeem(support_->issue_code(), 200).at("token");
  auto res = post("/api/sessao", {{"token", token}});
  ASSERT_TRUE(res);
  EXPECT_FALSE(json::parse(res->body).at("ativa").get<bool>()) << "no time granted, none left";

  // Ending a session whose time has already run out still succeeds.
  auto end = post("/api/sessao/encerrar", {{"token", token}});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 200);
}

TEST_F(DevServerTest, ServesThePackageWhenItHasOne) {
  start(Settings{.msi_path = std::string(KARVELO_TEST_PACKAGE)});
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/baixar/wireguard.msi");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_GT(res->body.size(), 1000u);
  // An MSI is an OLE compound file.
  EXPECT_EQ(res->body.substr(0, 4), "\xD0\xCF\x11\xE0");
}

TEST_F(DevServerTest, WithoutAPackageTheDownloadFails) {
  // The server must start even though the package file does not exist; only the download reports
  // it.
  start(Settings{.msi_path = std::string("/nonexistent/wireguard.msi")});
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/baixar/wireguard.msi");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(DevServerTest, RecordsEveryRequestInOrder) {
  start(Settings{});
  std::vector<std::string> seen;
  // Guards seen, which the callback fills while requests are answered and the test reads at the
  // end.
  std::mutex m;
  server_.on_answered([&](const Recorded& r) {
    std::lock_guard lock(m);
    seen.push_back(SupportServer::record_json(r));
  });
  const std::string code = support_->issue_code();
  redeem(code, 200);
  redeem(code, 400);
  httplib::Client client("127.0.0.1", port_);
  ASSERT_TRUE(client.Get("/nothing/here"));

  // A request is recorded once its answer has gone out: wait for the last one, within bounds.
  for (int i = 0; i < 2000 && server_.answered().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  const auto requests = server_.answered();
  // The loop above gives up after 2000 waits of 5 ms, about ten seconds, so a missing record fails
  // here instead of hanging. The size is asserted because the lines below index the records.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/resgatar");
  EXPECT_EQ(json::parse(requests[0].body).at("codigo"), code);
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_EQ(requests[1].status, 400);
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].path, "/nothing/here");
  EXPECT_EQ(requests[2].status, 404);

  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 3u);
  const json line = json::parse(seen[0]);
  EXPECT_EQ(line.at("path"), "/api/resgatar");
  // The body is a JSON string inside the record, kept as the text that was sent and not as a
  // nested object.
  EXPECT_EQ(line.at("body"), requests[0].body);
}

}  // namespace
}  // namespace karvelo::devserver
