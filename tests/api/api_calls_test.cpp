// The three calls to the support server, against a real HTTP server on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "session/api.h"
#include "session/files.h"
#include "support/support.h"
#include "test_server.h"

namespace karvelo {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using test::MatchesRegex;
using ::testing::StartsWith;
using test::ClosedPort;
using test::ScopedEnv;
using test::TempDir;
using test::TestServer;

// Time-out for the agents of the stalling tests: the server holds its answer back, so each such
// call lasts about this long.
constexpr auto kShort = std::chrono::milliseconds(500);

// A complete redemption record. Tests that expect success answer with it, so a field that becomes
// mandatory has to be added here.
const char* const kResgateJson =
    R"({"token":"tok-1","cliente":"PC-SALA","endereco":"10.8.0.2/32","servidor_chave":"c2VydmVyLWtleQ==",)"
    R"("endpoint":"vpn.example:51820","permitidos":"10.8.0.1/32","restante_seg":3600})";

// The same public key every time, so that the request body can be compared exactly. Only the
// public half is filled in.
KeyPair fixed_keys() {
  KeyPair keys;
  for (std::size_t i = 0; i < keys.public_key.size(); ++i) keys.public_key[i] = static_cast<unsigned char>(i * 7);
  return keys;
}

// A server, an agent and a ProgramData folder for each test. The order of the members matters:
// program_data_env_ is made from program_data_'s path, and no_proxy_ is in place before agent_ is
// made. The server is not started here; a test registers its answers first and then calls start().
class Calls : public ::testing::Test {
 protected:
  test::NoProxyEnv no_proxy_;
  TempDir program_data_;
  ScopedEnv program_data_env_{"ProgramData", program_data_.path().string()};
  TestServer server_;
  HttpAgent agent_ = api_agent();

  std::string log() const {
    // A log that was never written reads as empty, so `log().empty()` holds whether or not the
    // file exists.
    const auto path = log_path();
    return std::filesystem::exists(path) ? test::read_file(path) : std::string();
  }

  void answer(const std::string& path, int status, std::string body, std::string type = "application/json",
              std::string encoding = "") {
    // Captured by value, because the handler runs when a request arrives, long after the arguments
    // are gone. The body is sent as it is: with an encoding given, the caller must have compressed
    // it already.
    server_.post(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!encoding.empty()) res.set_header("Content-Encoding", encoding);
      res.set_content(body, type);
    });
  }
};

// --- base_url ---------------------------------------------------------------------------------

struct UrlRow {
  // Becomes part of the test's name, so within a table it must be unique and made of letters,
  // digits or underscores.
  std::string name;
  // nullopt stands for a variable that is not set, which is different from one set to an empty
  // text.
  std::optional<std::string> value;
  std::string expected;
};
// GoogleTest finds this by the argument's type, so it has to stay in the type's namespace; without
// it a failure would print the row's raw bytes.
void PrintTo(const UrlRow& row, std::ostream* os) { *os << row.name; }


class BaseUrl : public ::testing::TestWithParam<UrlRow> {};

TEST_P(BaseUrl, FromEnvironment) {
  ScopedEnv env("KARVELO_URL", GetParam().value);
  EXPECT_EQ(base_url(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BaseUrl,
    ::testing::Values(UrlRow{"Unset", std::nullopt, std::string(DEFAULT_BASE_URL)},
                      UrlRow{"NotUtf8", std::string("http://h\xFF/"), std::string(DEFAULT_BASE_URL)},
                      UrlRow{"Empty", "", ""}, UrlRow{"SlashAlone", "/", ""}, UrlRow{"OnlySlashes", "///", ""},
                      UrlRow{"ThreeTrailingSlashes", "https://suporte.exemplo///", "https://suporte.exemplo"},
                      UrlRow{"PathPrefix", "http://127.0.0.1:8080/suporte/", "http://127.0.0.1:8080/suporte"},
                      UrlRow{"OtherwiseUnchanged", " http://x/a b ", " http://x/a b "},
                      UrlRow{"InnerSlashesKept", "http://x//a//", "http://x//a"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(DefaultBaseUrl, IsAnHttpsOriginWithoutPortOrPath) {
  const std::string url(DEFAULT_BASE_URL);
  ASSERT_THAT(url, StartsWith("https://"));
  const std::string host = url.substr(8);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find_first_of(":/?#"), std::string::npos);
}

// --- wire forms -------------------------------------------------------------------------------

TEST(WireForm, PedidoResgate) {
  // Compared byte for byte: two blanks of indentation, the key before the code although the
  // arguments come the other way round, and no line feed at the end.
  EXPECT_EQ(pedido_resgate_json("123456", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="),
            "{\n  \"chave_publica\": \"AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\",\n  \"codigo\": \"123456\"\n}");
}

TEST(WireForm, PedidoSessao) { EXPECT_EQ(pedido_sessao_json("tok-1"), "{\n  \"token\": \"tok-1\"\n}"); }

TEST(WireForm, StandardEscaping) {
  EXPECT_EQ(pedido_sessao_json(std::string("a\"b\\c/d\n\r\t\b\f\x01\x1f\0e\xC3\xA9", 18)),
            "{\n  \"token\": \"a\\\"b\\\\c/d\\n\\r\\t\\b\\f\\u0001\\u001f\\u0000e\xC3\xA9\"\n}");
}

// --- redemption -------------------------------------------------------------------------------

TEST_F(Calls, RedemptionSendsExactlyItsBody) {
  answer("/api/resgatar", 200, kResgateJson);
  server_.start();
  const KeyPair keys = fixed_keys();
  const auto result = redeem_code(agent_, server_.url(), "123456", keys);
  // Stops the test here on a failure, as the lines below read the value.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().token, "tok-1");
  EXPECT_EQ(result.value().restante_seg, 3600u);

  const auto received = server_.received();
  ASSERT_EQ(received.size(), 1u);
  const auto& r = received[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/resgatar");
  EXPECT_EQ(r.body, "{\n  \"chave_publica\": \"" + key_base64(keys.public_key) + "\",\n  \"codigo\": \"123456\"\n}");
  EXPECT_EQ(r.headers.count("Content-Type"), 1u);
  EXPECT_EQ(r.headers.find("Content-Type")->second, "application/json; charset=utf-8");
  // Nothing of our own besides the content type: no Expect, no encodings asked for, no agent name.
  for (const char* absent : {"Expect", "Accept-Encoding", "User-Agent", "Transfer-Encoding"})
    EXPECT_EQ(r.headers.count(absent), 0u) << absent;
  // A successful redemption leaves no line in the log; refusals do.
  EXPECT_TRUE(log().empty());
}

struct RefusalRow {
  std::string name;
  int status;
  std::string body;
  std::string type;
  std::string encoding;
  // Expected twice: as the error returned and as the end of the log line.
  std::string message;
};
void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }


class Refusal : public Calls, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(Refusal, BecomesTheMessageAndIsLogged) {
  const auto& row = GetParam();
  // Only the row that names gzip has its body compressed, so header and body agree.
  answer("/api/resgatar", row.status, row.encoding == "gzip" ? test::gzip(row.body) : row.body, row.type, row.encoding);
  server_.start();
  const auto result = redeem_code(agent_, server_.url(), "123456", fixed_keys());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), row.message);
  // The message goes into the pattern as it is: its full stops match any character, and a message
  // with brackets or other pattern signs would have to be escaped first.
  EXPECT_THAT(log(), MatchesRegex("\\[[0-9]+\\] codigo recusado: " + row.message + "\n"));
}

// An `erro` that is a text becomes the message, even when it is empty. A page, a number or null in
// its place gives the status and its phrase instead. ErroArray shows that a record written as an
// array is read by position, and that the content type is not consulted. GzipErro is unpacked
// although the request asked for no encoding.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    ::testing::Values(
        RefusalRow{"ErroSentence", 400, R"({"erro":"Código inválido ou expirado."})", "application/json", "",
                   "Código inválido ou expirado."},
        RefusalRow{"EmptyErro", 403, R"({"erro":""})", "application/json", "", ""},
        RefusalRow{"HtmlPage", 404, "<html><body><h1>Not Found</h1></body></html>", "text/html", "",
                   "Erro 404 Not Found no servidor."},
        RefusalRow{"ErroNotAText", 500, R"({"erro":42})", "application/json", "",
                   "Erro 500 Internal Server Error no servidor."},
        RefusalRow{"ErroNull", 409, R"({"erro":null})", "application/json", "", "Erro 409 Conflict no servidor."},
        RefusalRow{"StatusWithoutPhrase", 599, R"({"detail":"x"})", "application/json", "",
                   "Erro 599 <unknown status code> no servidor."},
        RefusalRow{"GzipErro", 429, R"({"erro":"Muitas tentativas."})", "application/json", "gzip",
                   "Muitas tentativas."},
        RefusalRow{"ErroArray", 410, R"(["Expirado."])", "text/plain; charset=latin1", "", "Expirado."}),
    [](const auto& row_info) { return row_info.param.name; });

struct AcceptRow {
  std::string name;
  int status;
  std::string body;
  std::string encoding;
  std::string message;  // empty: a Resgate
};
void PrintTo(const AcceptRow& row, std::ostream* os) { *os << row.name; }


class Acceptance : public Calls, public ::testing::WithParamInterface<AcceptRow> {};

TEST_P(Acceptance, GivesTheRecordOrAnInvalidAnswer) {
  const auto& row = GetParam();
  // Sent as text/html on purpose: the record must be accepted by its content, whatever type the
  // server names.
  answer("/api/resgatar", row.status, row.encoding == "gzip" ? test::gzip(row.body) : row.body, "text/html",
         row.encoding);
  server_.start();
  const auto result = redeem_code(agent_, server_.url(), "123456", fixed_keys());
  if (row.message.empty()) {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().permitidos, "10.8.0.1/32");
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.message);
  }
  // An unreadable answer is returned as an error but not logged, unlike a refusal.
  EXPECT_TRUE(log().empty());
}

// Any answer with one of these 2xx statuses is read as a record, so an `erro` inside a 200 is
// reported as a missing field, not as a refusal. The columns are the lengths of the bodies, 100
// and 12, because the missing field is noticed at the closing brace; the empty 204 ends at column
// 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Acceptance,
    ::testing::Values(
        AcceptRow{"Resgate", 200, kResgateJson, "", ""},
        AcceptRow{"Created", 201, kResgateJson, "", ""},
        AcceptRow{"GzipEncoded", 200, kResgateJson, "gzip", ""},
        AcceptRow{"WithoutToken", 200, R"({"cliente":"c","endereco":"e","servidor_chave":"s","endpoint":"p",)"
                                       R"("permitidos":"x","restante_seg":1})",
                  "", "Resposta inválida do servidor: missing field `token` at line 1 column 100"},
        AcceptRow{"NoContent", 204, "", "", "Resposta inválida do servidor: EOF while parsing a value at line 1 column 0"},
        AcceptRow{"ErroInstead", 200, R"({"erro":"x"})", "",
                  "Resposta inválida do servidor: missing field `token` at line 1 column 12"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST_F(Calls, UnreachableServerIsNoCommunication) {
  ClosedPort closed;
  const auto result = redeem_code(agent_, closed.url(), "123456", fixed_keys());
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("Sem comunicação com o servidor do suporte ("));
  // The reason in brackets has to name the address that was tried.
  EXPECT_THAT(result.error(), HasSubstr("127.0.0.1"));
  EXPECT_THAT(result.error(), EndsWith("). Verifique a internet."));
  EXPECT_TRUE(log().empty());
}

// Both values lead to the same address: base_url strips `/` down to an empty text, and the call's
// path alone is left as the URL, which has no scheme and no host.
class UnusableUrl : public Calls, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnusableUrl, IsNoCommunicationNamingTheAddress) {
  ScopedEnv env("KARVELO_URL", GetParam());
  const auto result = redeem_code(agent_, base_url(), "123456", fixed_keys());
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("Sem comunicação com o servidor do suporte (invalid URL `/api/resgatar`"));
  EXPECT_THAT(result.error(), EndsWith("). Verifique a internet."));
  EXPECT_TRUE(log().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, UnusableUrl, ::testing::Values("", "/"),
                         [](const auto& row_info) { return row_info.param.empty() ? "Empty" : "Slash"; });

// The server is listening at this very address, so a scheme added silently would reach it. That
// nothing was received shows that the call fails before it connects.
TEST_F(Calls, AddressWithoutSchemeIsNotGuessed) {
  answer("/api/resgatar", 200, kResgateJson);
  server_.start();
  const auto result = redeem_code(agent_, "127.0.0.1:" + std::to_string(server_.port()), "123456", fixed_keys());
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("Sem comunicação com o servidor do suporte (invalid URL"));
  EXPECT_TRUE(server_.received().empty());
}

TEST_F(Calls, TrailingSlashesAreRemoved) {
  answer("/api/resgatar", 200, kResgateJson);
  server_.start();
  ScopedEnv env("KARVELO_URL", server_.url() + "///");
  ASSERT_TRUE(redeem_code(agent_, base_url(), "123456", fixed_keys()).ok());
  ASSERT_EQ(server_.received().size(), 1u);
  // With the slashes left in place the target would start with `///`.
  EXPECT_EQ(server_.received()[0].target, "/api/resgatar");
}

TEST_F(Calls, PathPrefixComesBeforeTheCallsPaths) {
  answer("/suporte/api/resgatar", 200, kResgateJson);
  answer("/suporte/api/sessao", 200, R"({"ativa":true,"restante_seg":5})");
  answer("/suporte/api/sessao/encerrar", 200, "");
  server_.start();
  ScopedEnv env("KARVELO_URL", server_.url() + "/suporte/");
  // Read once and handed to all three calls, which take the address as an argument.
  const std::string base = base_url();
  ASSERT_TRUE(redeem_code(agent_, base, "123456", fixed_keys()).ok());
  ASSERT_TRUE(poll_session(agent_, base, "tok-1").has_value());
  end_session(agent_, base, "tok-1");
  const auto received = server_.received();
  // Stops here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].target, "/suporte/api/resgatar");
  EXPECT_EQ(received[1].target, "/suporte/api/sessao");
  EXPECT_EQ(received[2].target, "/suporte/api/sessao/encerrar");
}

// The variable changes between the two attempts, and the second target must show the new prefix. A
// base_url that kept its first result would send both requests to /a.
TEST_F(Calls, AddressIsReadAnewForEachAttempt) {
  answer("/a/api/resgatar", 200, kResgateJson);
  answer("/b/api/resgatar", 200, kResgateJson);
  server_.start();
  {
    ScopedEnv env("KARVELO_URL", server_.url() + "/a");
    ASSERT_TRUE(redeem_code(agent_, base_url(), "111111", fixed_keys()).ok());
  }
  {
    ScopedEnv env("KARVELO_URL", server_.url() + "/b/");
    HttpAgent second = api_agent();
    ASSERT_TRUE(redeem_code(second, base_url(), "222222", fixed_keys()).ok());
  }
  const auto received = server_.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].target, "/a/api/resgatar");
  EXPECT_EQ(received[1].target, "/b/api/resgatar");
}

// No status line ever arrives, so the time-out counts as a lack of communication. The two tests
// after stall_mid_body show the other cases, where the status is known before the body stalls.
TEST_F(Calls, AnswerThatStallsBeforeItsHeadIsNoCommunication) {
  server_.post("/api/resgatar", [this](const httplib::Request&, httplib::Response& res) {
    server_.gate().wait();
    res.set_content(kResgateJson, "application/json");
  });
  server_.start();
  HttpAgent agent = api_agent(kShort);
  const auto result = redeem_code(agent, server_.url(), "123456", fixed_keys());
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("Sem comunicação com o servidor do suporte ("));
  EXPECT_THAT(result.error(), HasSubstr("timed out"));
}

// The head has arrived, the body does not: the reading fails with the time-out.
void stall_mid_body(TestServer& server, const std::string& path, int status) {
  // The handler keeps a reference to the server, which as a member of the fixture outlives the
  // calls.
  server.post(path, [&server, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // The head promises 1000 bytes. The first round sends the 9 bytes of `{"erro":"`; the next
    // starts at offset 9, waits at the gate and then gives up, so the client never gets a whole
    // body.
    res.set_content_provider(1000, "application/json", [&server](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("{\"erro\":\"", 9);
      server.gate().wait();
      return false;
    });
  });
}

// The status 200 has been received, so the server was reached: the message speaks of an invalid
// answer, with the time-out as its reason.
TEST_F(Calls, AcceptanceThatStallsMidBodyIsAnInvalidAnswer) {
  stall_mid_body(server_, "/api/resgatar", 200);
  server_.start();
  HttpAgent agent = api_agent(kShort);
  const auto result = redeem_code(agent, server_.url(), "123456", fixed_keys());
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("Resposta inválida do servidor: "));
  EXPECT_THAT(result.error(), HasSubstr("timed out"));
}

// The refusal stands by its status alone. The unfinished `erro` is not used; the message falls
// back to status and phrase, and it is logged like any other refusal.
TEST_F(Calls, RefusalThatStallsMidBodyShowsTheStatus) {
  stall_mid_body(server_, "/api/resgatar", 400);
  server_.start();
  HttpAgent agent = api_agent(kShort);
  const auto result = redeem_code(agent, server_.url(), "123456", fixed_keys());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Erro 400 Bad Request no servidor.");
  EXPECT_THAT(log(), MatchesRegex("\\[[0-9]+\\] codigo recusado: Erro 400 Bad Request no servidor.\n"));
}

// --- session poll -----------------------------------------------------------------------------

TEST_F(Calls, PollSendsTheTokenAndReadsTheState) {
  answer("/api/sessao", 200, R"({"ativa":false,"restante_seg":0})");
  server_.start();
  // A token with quotation marks, so that the body checked below also shows the escaping.
  const auto state = poll_session(agent_, server_.url(), "tok-\"1\"");
  ASSERT_TRUE(state.has_value());
  // An ended session is still an answer: the optional holds a state with `ativa` false. An empty
  // optional means that the poll itself failed.
  EXPECT_EQ(*state, (EstadoSessao{false, 0}));
  const auto received = server_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/api/sessao");
  EXPECT_EQ(received[0].body, "{\n  \"token\": \"tok-\\\"1\\\"\"\n}");
  EXPECT_EQ(received[0].headers.find("Content-Type")->second, "application/json; charset=utf-8");
}

struct PollRow {
  std::string name;
  int status;
  std::string body;
};
void PrintTo(const PollRow& row, std::ostream* os) { *os << row.name; }


class FailedPoll : public Calls, public ::testing::WithParamInterface<PollRow> {};

// The caller learns no reason, only that there is no state. The count of one request shows that a
// failed poll is not repeated within the call.
TEST_P(FailedPoll, GivesNothingAndLogsNothing) {
  answer("/api/sessao", GetParam().status, GetParam().body);
  server_.start();
  EXPECT_FALSE(poll_session(agent_, server_.url(), "tok-1").has_value());
  EXPECT_EQ(server_.received().size(), 1u);
  EXPECT_TRUE(log().empty());
}

// ServerError carries a valid record, so it fails by its status alone. WrongRecord has a status of
// 200 and proper JSON, but a text where `ativa` must be a boolean.
INSTANTIATE_TEST_SUITE_P(Table, FailedPoll,
                         ::testing::Values(PollRow{"ServerError", 500, R"({"ativa":true,"restante_seg":5})"},
                                           PollRow{"NotFound", 404, "Not Found"},
                                           PollRow{"Garbage", 200, "\x01\x02garbage"},
                                           PollRow{"WrongRecord", 200, R"({"ativa":"sim","restante_seg":5})"},
                                           PollRow{"Empty", 200, ""}),
                         [](const auto& row_info) { return row_info.param.name; });

TEST_F(Calls, PollOfAnUnreachableServerGivesNothing) {
  ClosedPort closed;
  EXPECT_FALSE(poll_session(agent_, closed.url(), "tok-1").has_value());
}

// Head and status 200 arrive, the body does not: a state that was not fully read counts as none.
TEST_F(Calls, PollThatStallsGivesNothing) {
  stall_mid_body(server_, "/api/sessao", 200);
  server_.start();
  HttpAgent agent = api_agent(kShort);
  EXPECT_FALSE(poll_session(agent, server_.url(), "tok-1").has_value());
}

// --- end of session ---------------------------------------------------------------------------

TEST_F(Calls, EndOfSessionSendsTheToken) {
  // The server answers with an error on purpose: the call gives no result to check, and the empty
  // log below shows that the failure is not recorded.
  answer("/api/sessao/encerrar", 500, "whatever");
  server_.start();
  end_session(agent_, server_.url(), "tok-1");
  const auto received = server_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/api/sessao/encerrar");
  EXPECT_EQ(received[0].body, "{\n  \"token\": \"tok-1\"\n}");
  EXPECT_TRUE(log().empty());
}

// The call is over once the answer's head is in: with a time-out far beyond the test's own limit,
// waiting for this body would never end the test.
TEST_F(Calls, EndOfSessionDoesNotWaitForTheBody) {
  stall_mid_body(server_, "/api/sessao/encerrar", 200);
  server_.start();
  HttpAgent agent = api_agent(std::chrono::hours(1));
  end_session(agent, server_.url(), "tok-1");
  EXPECT_EQ(server_.received().size(), 1u);
}

// Two ways of getting no answer: a port where nobody listens, and a server that takes the request
// but holds back its head. In the second, the short time-out ends the wait. Reaching the last line
// is the main check; the log must stay empty in both cases.
TEST_F(Calls, EndOfSessionToAnUnreachableServerReturns) {
  ClosedPort closed;
  end_session(agent_, closed.url(), "tok-1");
  HttpAgent agent = api_agent(kShort);
  server_.post("/api/sessao/encerrar", [this](const httplib::Request&, httplib::Response&) { server_.gate().wait(); });
  server_.start();
  end_session(agent, server_.url(), "tok-1");
  EXPECT_TRUE(log().empty());
}

}  // namespace
}  // namespace karvelo
