// The HTTP agent against real servers on 127.0.0.1: proxies, content coding, the body limit,
// broken answers, redirects, certificate checks and the streamed download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/system.h"
#include "session/http.h"
#include "session/records.h"
#include "support/support.h"
#include "test_server.h"

namespace karvelo {
namespace {

using ::testing::HasSubstr;
using test::ClosedPort;
using test::Gate;
using test::RawServer;
using test::ScopedEnv;
using test::TempDir;
using test::TestServer;

// The tests that stall a server on purpose give this to api_agent or download_agent and then sit
// it out in full, so it bounds how long each of them runs.
constexpr auto kShort = std::chrono::milliseconds(500);

// Other tests lean on the exact text: BodyLimit expects the 77, and two_members cuts it after its
// tenth byte. A change here has to be carried over to both.
const char* const kEstado = R"({"ativa":true,"restante_seg":77})";

// Registers a POST route, so it is called before start(). The handler copies its arguments,
// because it runs later, when a request arrives and this call has long returned. An empty encoding
// leaves the header out altogether.
void answer_with(TestServer& server, const std::string& path, int status, std::string body, std::string encoding = "") {
  server.post(path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!encoding.empty()) res.set_header("Content-Encoding", encoding);
    res.set_content(body, "application/json");
  });
}

// The order of the members matters: no_proxy_ comes before agent_, since an agent reads the proxy
// variables when it is made. The server is not started here, so that each test can add its routes
// first.
class Agent : public ::testing::Test {
 protected:
  test::NoProxyEnv no_proxy_;
  TestServer server_;
  HttpAgent agent_ = api_agent();
};

// --- proxies ----------------------------------------------------------------------------------

// A proxy on loopback that answers for every address it is asked for; the target itself is a
// refusing port, so only a request that went through the proxy can succeed.
class Proxy : public Agent {
 protected:
  // Both proxies say ativa true and the real server says false, so that one field of the answer
  // tells which side a request reached.
  void SetUp() override {
    // The pattern takes any target, because a proxied request names the full address and not just
    // the path.
    for (TestServer* s : {&proxy_, &other_proxy_}) answer_with(*s, ".*", 200, kEstado);
    proxy_.start();
    other_proxy_.start();
    answer_with(server_, "/api/sessao", 200, R"({"ativa":false,"restante_seg":1})");
    server_.start();
  }

  // The poll through a fresh agent: true when the proxy answered, false when the server did.
  std::optional<bool> poll(const std::string& base) {
    // The fixture's agent_ would not do here: it was made before the test set its variables and
    // would not see them.
    HttpAgent agent = api_agent();
    auto sent = agent.post_json(base + "/api/sessao", "{}");
    // A failed request becomes nullopt, which equals neither true nor false, so a test expecting
    // either answer fails instead of mistaking an error for a direct connection.
    if (!sent) return std::nullopt;
    return read_estado_sessao(sent.value()).value().ativa;
  }

  TestServer proxy_;
  TestServer other_proxy_;
  ClosedPort closed_;
};

// Runs once for each variable name, with the name as the parameter.
class ProxyVariable : public Proxy, public ::testing::WithParamInterface<const char*> {};

TEST_P(ProxyVariable, IsHonoured) {
  ScopedEnv env(GetParam(), "http://127.0.0.1:" + std::to_string(proxy_.port()));
  // The target port refuses connections, so true can come only from the proxy.
  EXPECT_EQ(poll(closed_.url()), true);
  const auto received = proxy_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, closed_.url() + "/api/sessao");  // the absolute form of a proxied request
  EXPECT_EQ(received[0].body, "{}");
}

INSTANTIATE_TEST_SUITE_P(Names, ProxyVariable,
                         ::testing::Values("ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy"),
                         [](const auto& row_info) { return std::string(row_info.param); });

TEST_F(Proxy, HostAndPortAloneIsAnHttpProxy) {
  // The value has no scheme in front, unlike the ones url() gives.
  ScopedEnv env("http_proxy", "127.0.0.1:" + std::to_string(proxy_.port()));
  EXPECT_EQ(poll(closed_.url()), true);
}

// Both proxies give the same answer, so poll() alone cannot tell them apart. The two request
// counts show which variable was used.
TEST_F(Proxy, FirstVariableInOrderWins) {
  ScopedEnv first("all_proxy", proxy_.url());
  ScopedEnv later("HTTPS_PROXY", other_proxy_.url());
  EXPECT_EQ(poll(closed_.url()), true);
  EXPECT_EQ(proxy_.received().size(), 1u);
  EXPECT_TRUE(other_proxy_.received().empty());
}

// Four values fail for different reasons: nothing at all, no host, a port above 65535, and a
// scheme that is not a usable proxy. The valid one sits under a later name, so it is reached only
// if each bad value is skipped and does not end the search.
TEST_F(Proxy, InvalidValuesArePassedOver) {
  ScopedEnv empty("ALL_PROXY", "");
  ScopedEnv no_host("all_proxy", "http://:8080");
  ScopedEnv bad_port("HTTPS_PROXY", "http://127.0.0.1:99999");
  ScopedEnv bad_scheme("https_proxy", "ftp://127.0.0.1:21");
  ScopedEnv valid("HTTP_PROXY", other_proxy_.url());
  EXPECT_EQ(poll(closed_.url()), true);
  EXPECT_EQ(other_proxy_.received().size(), 1u);
}

TEST_F(Proxy, NoValidValueMeansDirect) {
  // The bracket of the IPv6 address is never closed. Expecting false rather than nullopt shows
  // that the bad value neither breaks the request nor blocks it.
  ScopedEnv bad("HTTP_PROXY", "http://[::1");
  EXPECT_EQ(poll(server_.url()), false);
}

class NoProxyVariable : public Proxy, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoProxyVariable, ListedHostIsReachedDirectly) {
  ScopedEnv proxy("HTTP_PROXY", proxy_.url());
  // The matching host comes second and has a blank before it, so the list must be split at the
  // comma and the blank dropped.
  ScopedEnv bypass(GetParam(), "intranet.example, 127.0.0.1");
  // Here the target is the running server and the proxy would answer too, so false proves the
  // bypass and not merely that something replied.
  EXPECT_EQ(poll(server_.url()), false);
  EXPECT_TRUE(proxy_.received().empty());
}

INSTANTIATE_TEST_SUITE_P(Names, NoProxyVariable, ::testing::Values("NO_PROXY", "no_proxy"),
                         [](const auto& row_info) { return std::string(row_info.param); });

TEST_F(Proxy, UnlistedHostStillGoesThroughTheProxy) {
  ScopedEnv proxy("HTTP_PROXY", proxy_.url());
  ScopedEnv bypass("NO_PROXY", "intranet.example,127.0.0.2");
  EXPECT_EQ(poll(closed_.url()), true);
}

TEST_F(Proxy, VariablesAreReadWhenTheAgentIsMade) {
  // Made before the variable is set, so it must keep going direct afterwards, while the agent that
  // poll() makes later goes through the proxy.
  HttpAgent before = api_agent();
  ScopedEnv proxy("HTTP_PROXY", proxy_.url());
  auto direct = before.post_json(server_.url() + "/api/sessao", "{}");
  ASSERT_TRUE(direct.ok());
  EXPECT_FALSE(read_estado_sessao(direct.value()).value().ativa);
  EXPECT_EQ(poll(closed_.url()), true);
}

// --- content coding ---------------------------------------------------------------------------

struct CodingRow {
  std::string name;
  std::string encoding;
  std::string body;  // as sent
  // Whether the body parses as the record once the agent is done with it. It is looked at only
  // when body_error is empty.
  bool readable;
  // Part of the expected decoding error. Empty means that the body must arrive without one.
  std::string body_error;
};
// Gives the test output a short name for the row, where GoogleTest would otherwise print the raw
// contents of the struct.
void PrintTo(const CodingRow& row, std::ostream* os) { *os << row.name; }


class ContentCoding : public Agent, public ::testing::WithParamInterface<CodingRow> {};

// A body that cannot be decoded does not fail the request: the result is still ok and the trouble
// is kept in body_error.
TEST_P(ContentCoding, OnlyGzipIsUndone) {
  const auto& row = GetParam();
  answer_with(server_, "/x", 200, row.body, row.encoding);
  server_.start();
  auto sent = agent_.post_json(server_.url() + "/x", "{}");
  ASSERT_TRUE(sent.ok()) << sent.error();
  if (row.body_error.empty()) {
    ASSERT_FALSE(sent.value().body_error.has_value()) << *sent.value().body_error;
    EXPECT_EQ(read_estado_sessao(sent.value()).ok(), row.readable);
  } else {
    ASSERT_TRUE(sent.value().body_error.has_value());
    EXPECT_THAT(*sent.value().body_error, HasSubstr(row.body_error));
    // The reader has to pass on the decoding error, not replace it with a complaint about bad
    // JSON.
    EXPECT_THAT(read_estado_sessao(sent.value()).error(), HasSubstr(row.body_error));
  }
}

// A gzip stream may consist of several members in a row. The cut leaves {"ativa":t in the first
// and the rest in the second, so a decoder that stops after one member yields text that does not
// parse.
std::string two_members() {
  const std::string half(kEstado, 10);
  return test::gzip(half) + test::gzip(std::string(kEstado).substr(10));
}

// The last two rows show that other codings pass through untouched. Plain text labelled deflate
// stays readable, which it would not if it were inflated. Gzip bytes labelled br stay compressed,
// so they do not parse, yet no body_error is set.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentCoding,
    ::testing::Values(CodingRow{"Gzip", "gzip", test::gzip(kEstado), true, ""},
                      CodingRow{"GzipLetterCase", "GZip", test::gzip(kEstado), true, ""},
                      CodingRow{"GzipTwoMembers", "gzip", two_members(), true, ""},
                      CodingRow{"GzipCorrupt", "gzip", "this is not gzip at all", false, "corrupt gzip data"},
                      CodingRow{"GzipTruncated", "gzip", test::gzip(kEstado).substr(0, 20), false,
                                "unexpected end of gzip data"},
                      CodingRow{"DeflateLeftAlone", "deflate", kEstado, true, ""},
                      CodingRow{"BrotliLeftAlone", "br", test::gzip(kEstado), false, ""}),
    [](const auto& row_info) { return row_info.param.name; });

// --- the body limit ---------------------------------------------------------------------------

struct LimitRow {
  std::string name;
  std::size_t length;  // of the decoded body: the record followed by padding
  // Blanks and newlines after the record keep it valid JSON, so in those rows nothing but the size
  // can be the reason for a refusal.
  char pad;
  bool gzip;
  // True in the rows whose length is exactly the limit, which is why the test can compare the body
  // size with the limit itself.
  bool fits;
};
void PrintTo(const LimitRow& row, std::ostream* os) { *os << row.name; }


class BodyLimit : public Agent, public ::testing::WithParamInterface<LimitRow> {};

TEST_P(BodyLimit, CountsDecodedBytes) {
  const auto& row = GetParam();
  std::string body = kEstado;
  // The record stays at the front and the padding fills up to the wanted length, counted before
  // compression.
  body.resize(row.length, row.pad);
  answer_with(server_, "/x", 200, row.gzip ? test::gzip(body) : body, row.gzip ? "gzip" : "");
  server_.start();
  auto sent = agent_.post_json(server_.url() + "/x", "{}");
  ASSERT_TRUE(sent.ok()) << sent.error();
  const auto state = read_estado_sessao(sent.value());
  if (row.fits) {
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(state.value().restante_seg, 77u);
    EXPECT_EQ(sent.value().body.size(), RESPONSE_BODY_LIMIT);
  } else {
    ASSERT_FALSE(state.ok());
    // The number is RESPONSE_BODY_LIMIT written out, 10 * 1024 * 1024, so a new limit needs a new
    // text here.
    EXPECT_THAT(state.error(), HasSubstr("larger than the limit of 10485760 bytes"));
    // An overlong body is dropped, not cut to size. With the record in front and blanks behind, a
    // cut body would still parse and the loss would go unnoticed.
    EXPECT_TRUE(sent.value().body.empty());
  }
}

// The compressed rows show that the limit applies after decoding: 20 times the limit is 209715200
// blanks, which gzip shrinks to a small fraction of the limit on the wire.
INSTANTIATE_TEST_SUITE_P(Table, BodyLimit,
                         ::testing::Values(LimitRow{"Exactly", RESPONSE_BODY_LIMIT, ' ', false, true},
                                           LimitRow{"OneMoreBlank", RESPONSE_BODY_LIMIT + 1, ' ', false, false},
                                           LimitRow{"OneMoreGarbage", RESPONSE_BODY_LIMIT + 1, 'x', false, false},
                                           LimitRow{"GzipExactly", RESPONSE_BODY_LIMIT, '\n', true, true},
                                           LimitRow{"GzipOneMore", RESPONSE_BODY_LIMIT + 1, '\n', true, false},
                                           LimitRow{"GzipFarMore", 20 * RESPONSE_BODY_LIMIT, ' ', true, false}),
                         [](const auto& row_info) { return row_info.param.name; });

TEST_F(Agent, OverlongBodyEndsTheTransferAtTheLimit) {
  // A body that never ends: only the limit can stop it.
  server_.post("/x", [](const httplib::Request&, httplib::Response& res) {
    // The provider never reports that it is done, so the chunks go on until a write fails because
    // the client has gone. At 65536 bytes each, 160 chunks make exactly 10485760 bytes and the
    // next one crosses the limit.
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string blanks(65536, ' ');
      return sink.write(blanks.data(), blanks.size());
    });
  });
  server_.start();
  auto sent = agent_.post_json(server_.url() + "/x", "{}");
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(sent.value().body_error.has_value());
  EXPECT_THAT(*sent.value().body_error, HasSubstr("limit"));
}

// --- broken answers ---------------------------------------------------------------------------

TEST_F(Agent, StatusesOutsideSuccessAreAnswers) {
  // ok() tells only that an answer came back, so callers have to look at the status themselves.
  // The body of an error page is kept as well.
  answer_with(server_, "/x", 404, "<html>nope</html>");
  server_.start();
  auto sent = agent_.post_json(server_.url() + "/x", "{}");
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent.value().status, 404);
  EXPECT_EQ(sent.value().status_text, "404 Not Found");
  EXPECT_EQ(sent.value().body, "<html>nope</html>");
}

TEST(BrokenAnswer, ConnectionLostMidBody) {
  test::NoProxyEnv no_proxy;
  RawServer raw([](test::Socket fd, Gate&) {
    // The head promises 100 bytes and 9 follow. Since the head did arrive, the request counts as
    // answered with status 200, and the loss shows in body_error.
    test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ativa\":");
  });
  HttpAgent agent = api_agent();
  auto sent = agent.post_json(raw.url() + "/x", "{}");
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent.value().status, 200);
  ASSERT_TRUE(sent.value().body_error.has_value());
  EXPECT_FALSE(read_estado_sessao(sent.value()).ok());
}

TEST(BrokenAnswer, NotHttpAtAll) {
  test::NoProxyEnv no_proxy;
  // Without a valid status line there is no answer to report, so the request itself fails, unlike
  // a connection lost after a good head.
  RawServer raw([](test::Socket fd, Gate&) { test::write_all(fd, "hello, this is no HTTP\r\n\r\n"); });
  HttpAgent agent = api_agent();
  auto sent = agent.post_json(raw.url() + "/x", "{}");
  EXPECT_FALSE(sent.ok());
}

TEST(BrokenAnswer, ClosedBeforeAnything) {
  test::NoProxyEnv no_proxy;
  RawServer raw([](int, Gate&) {});
  HttpAgent agent = api_agent();
  auto sent = agent.post_json(raw.url() + "/x", "{}");
  ASSERT_FALSE(sent.ok());
  // The wording is left open, but there must be some text to show.
  EXPECT_FALSE(sent.error().empty());
}

TEST(BrokenAnswer, InterimAnswerIsNotTheAnswer) {
  test::NoProxyEnv no_proxy;
  RawServer raw([](test::Socket fd, Gate& gate) {
    test::write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    // Keeps the connection open after the interim head. If the handler returned, the agent would
    // see a closed connection and the timeout would not be tested.
    gate.wait();
  });
  HttpAgent agent = api_agent(kShort);
  auto sent = agent.post_json(raw.url() + "/x", "{}");
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error(), HasSubstr("timed out"));
}

// --- redirects --------------------------------------------------------------------------------

TEST_F(Agent, RedirectIsFollowed) {
  server_.post("/old", [](const httplib::Request&, httplib::Response& res) {
    // 307 asks the client to repeat the same method and body. /new has a POST route only, so a
    // switch to GET would end in a 404.
    res.status = 307;
    res.set_header("Location", "/new");
  });
  answer_with(server_, "/new", 200, kEstado);
  server_.start();
  auto sent = agent_.post_json(server_.url() + "/old", "{\"a\":1}");
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent.value().status, 200);
  EXPECT_TRUE(read_estado_sessao(sent.value()).ok());
  const auto received = server_.received();
  ASSERT_EQ(received.size(), 2u);
  // The body has to be sent a second time, so the agent must still have it after the first
  // request.
  EXPECT_EQ(received[1].body, "{\"a\":1}");
}

TEST_F(Agent, EndlessRedirectsFail) {
  server_.post("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/loop");
  });
  server_.start();
  auto sent = agent_.post_json(server_.url() + "/loop", "{}");
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error(), HasSubstr("redirects"));
  EXPECT_EQ(server_.received().size(), 11u);  // the first request and ten redirects
}

TEST_F(Agent, RedirectToAnotherSchemeIsRefused) {
  server_.post("/away", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    // If this were followed, a server could make the agent read a file of the local machine.
    res.set_header("Location", "file:///etc/passwd");
  });
  server_.start();
  EXPECT_FALSE(agent_.post_json(server_.url() + "/away", "{}").ok());
}

// --- certificates -----------------------------------------------------------------------------

TEST(Certificate, SelfSignedServerIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "no TLS server inside a Windows test program: tests/windows checks Schannel against a "
                  "loopback openssl server";
#endif
  test::NoProxyEnv no_proxy;
  TempDir dir;
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  const auto made = run_command("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                            cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                            "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(made.ok) << made.output;
  TestServer server(cert, key);
  answer_with(server, "/api/sessao", 200, kEstado);
  server.start();
  HttpAgent agent = api_agent();
  auto sent = agent.post_json(server.url() + "/api/sessao", "{}");
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error(), HasSubstr("certificate"));
  // The refusal has to come during the handshake, before the request and its body are handed to a
  // server that was not verified.
  EXPECT_TRUE(server.received().empty());
}

// --- download ---------------------------------------------------------------------------------

class Download : public ::testing::Test {
 protected:
  test::NoProxyEnv no_proxy_;
  TempDir dir_;
  TestServer server_;
  // Built from dir_, so it must be declared after it.
  std::filesystem::path file_ = dir_ / "karvelo-wireguard.msi";

  static std::string payload() {
    std::string data;
    // 31 * i alone would repeat every 256 bytes; adding i / 7 stretches the period to 896. As 896
    // is a multiple of 7, no block of a power-of-two size fits it evenly, and data shifted by such
    // a block no longer matches. Zero bytes and line ends occur too, so any text conversion would
    // show.
    for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>((i * 31 + i / 7) & 0xFF));
    return data;
  }

  // The GET counterpart of answer_with, likewise called before start().
  void serve(const std::string& path, int status, std::string body) {
    server_.get(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }
};

TEST_F(Download, BodyBecomesTheFile) {
  serve("/baixar/wireguard.msi", 200, payload());
  server_.start();
  // The leftover is 300000 bytes against a payload of 100000, so without emptying, 200000 of the
  // old bytes would trail behind the new ones.
  test::write_file(file_, std::string(300000, 'o'));  // a longer leftover is emptied first
  HttpAgent agent = download_agent();
  auto downloaded = agent.download(server_.url() + "/baixar/wireguard.msi", file_);
  ASSERT_TRUE(downloaded.ok()) << downloaded.error();
  { const NewFile closed = std::move(downloaded).value(); }  // Windows lets nobody read it while it is open
  EXPECT_EQ(test::read_file(file_), payload());
  const auto received = server_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  // A GET carries no body, so it must not announce a type for one.
  EXPECT_EQ(received[0].headers.count("Content-Type"), 0u);
}

TEST_F(Download, EmptyBodyMakesAnEmptyFile) {
  serve("/f", 200, "");
  server_.start();
  HttpAgent agent = download_agent();
  // The result is a temporary that dies at the end of this statement, which closes the file before
  // its size is read.
  ASSERT_TRUE(agent.download(server_.url() + "/f", file_).ok());
  ASSERT_TRUE(std::filesystem::exists(file_));
  EXPECT_EQ(std::filesystem::file_size(file_), 0u);
}

TEST_F(Download, TheDecodedSizeIsBounded) {
  // At the limit, one byte beyond it, and a small compressed answer that stands for far more.
  const std::string exact(4096, 'p');
  struct Case {
    const char* name;
    std::string body;
    bool gzip;
    bool fits;
  };
  const Case cases[] = {
      {"exactly the limit", exact, false, true},
      {"one byte more", exact + "p", false, false},
      {"compressed, exactly the limit", exact, true, true},
      {"compressed, far more once undone", std::string(4096 * 1000, '\0'), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, as the route has the same path. file_ is shared, so later cases
    // also overwrite what earlier ones left.
    TestServer server;
    const std::string sent = c.gzip ? test::gzip(c.body) : c.body;
    const bool gzip = c.gzip;
    server.get("/f", [sent, gzip](const httplib::Request&, httplib::Response& res) {
      res.set_content(sent, "application/octet-stream");
      if (gzip) res.set_header("Content-Encoding", "gzip");
    });
    server.start();
    HttpAgent agent = download_agent();
    {
      // The block around this ends the life of the result, and with it the open file, before the
      // size and the contents are read below.
      const auto downloaded = agent.download(server.url() + "/f", file_, exact.size());
      ASSERT_EQ(downloaded.ok(), c.fits) << (downloaded.ok() ? "" : downloaded.error());
      if (!c.fits) {
        // The size becomes known only while the body is being written, so the file already exists
        // and the failure counts as Copy, not Request.
        EXPECT_EQ(downloaded.failure().kind, DownloadFailure::Kind::Copy);
        // The text names the limit passed to this call, not the one for API answers.
        EXPECT_EQ(downloaded.error(), "response body is larger than the limit of 4096 bytes");
      }
    }
    // This holds for refused bodies as well: a partial file may stay behind, but the bytes beyond
    // the limit must not reach the disk.
    EXPECT_LE(std::filesystem::file_size(file_), exact.size());
    if (c.fits) {
      EXPECT_EQ(test::read_file(file_), c.body);
    }
  }
}

struct RefusedRow {
  std::string name;
  int status;
};
void PrintTo(const RefusedRow& row, std::ostream* os) { *os << row.name; }


class DownloadRefused : public Download, public ::testing::WithParamInterface<RefusedRow> {};

// The status is judged before the file is created, so an error page never ends up under the name
// of the package.
TEST_P(DownloadRefused, NamesTheStatusAndMakesNoFile) {
  serve("/f", GetParam().status, "<html>no</html>");
  server_.start();
  HttpAgent agent = download_agent();
  const auto downloaded = agent.download(server_.url() + "/f", file_);
  ASSERT_FALSE(downloaded.ok());
  EXPECT_EQ(downloaded.failure().kind, DownloadFailure::Kind::Request);
  EXPECT_THAT(downloaded.error(), HasSubstr(std::to_string(GetParam().status)));
  EXPECT_FALSE(std::filesystem::exists(file_));
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadRefused,
                         ::testing::Values(RefusedRow{"NotFound", 404}, RefusedRow{"Forbidden", 403},
                                           RefusedRow{"ServerError", 500}, RefusedRow{"Unavailable", 503}),
                         [](const auto& row_info) { return row_info.param.name; });

TEST_F(Download, RedirectIsFollowedToTheFile) {
  // The first answer is a redirect, not a refusal: it must be followed before the rule about
  // statuses is applied.
  server_.get("/f", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/real"); });
  serve("/real", 200, "package");
  server_.start();
  HttpAgent agent = download_agent();
  ASSERT_TRUE(agent.download(server_.url() + "/f", file_).ok());
  EXPECT_EQ(test::read_file(file_), "package");
}

TEST_F(Download, UnreachableServerMakesNoFile) {
  ClosedPort closed;
  HttpAgent agent = download_agent();
  const auto downloaded = agent.download(closed.url() + "/f", file_);
  ASSERT_FALSE(downloaded.ok());
  EXPECT_EQ(downloaded.failure().kind, DownloadFailure::Kind::Request);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(Download, UnusableUrlMakesNoFile) {
  HttpAgent agent = download_agent();
  // A path without scheme and host. No server is started, because the call has to fail before it
  // connects anywhere, and the error repeats the address that was given.
  const auto downloaded = agent.download("/baixar/wireguard.msi", file_);
  ASSERT_FALSE(downloaded.ok());
  EXPECT_EQ(downloaded.failure().kind, DownloadFailure::Kind::Request);
  EXPECT_THAT(downloaded.error(), HasSubstr("/baixar/wireguard.msi"));
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(Download, FileThatCannotBeCreatedGivesTheSystemsText) {
  serve("/f", 200, "package");
  server_.start();
  HttpAgent agent = download_agent();
  // The parent folder does not exist and the download does not make it.
  const auto downloaded = agent.download(server_.url() + "/f", dir_ / "missing-folder" / "x.msi");
  ASSERT_FALSE(downloaded.ok());
  // The kind tells how far a download got: Request until a good head is in, Create while opening
  // the file, Copy once the body is being written. Here the server answered 200, so the fault is
  // on the local side.
  EXPECT_EQ(downloaded.failure().kind, DownloadFailure::Kind::Create);
  // The system's own words: errno's table here, Windows' there (its "path not found", 3).
#ifdef _WIN32
  EXPECT_EQ(downloaded.error(), os_error_text(3));
#else
  EXPECT_EQ(downloaded.error(), os_error_text(ENOENT));
#endif
}

TEST_F(Download, StalledBodyTimesOutAndLeavesThePartialFile) {
  const std::string first(20000, 'p');
  server_.get("/f", [this, first](const httplib::Request&, httplib::Response& res) {
    // Announces 1000000 bytes but delivers 20000. The provider is then called again with offset
    // 20000 and waits at the gate, so the connection stays open and silent until the agent gives
    // up.
    res.set_content_provider(1000000, "application/octet-stream",
                             [this, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(first.data(), first.size());
                               server_.gate().wait();
                               return false;
                             });
  });
  server_.start();
  HttpAgent agent = download_agent(kShort);
  const auto downloaded = agent.download(server_.url() + "/f", file_);
  ASSERT_FALSE(downloaded.ok());
  EXPECT_EQ(downloaded.failure().kind, DownloadFailure::Kind::Copy);
  EXPECT_THAT(downloaded.error(), HasSubstr("timed out"));
  // What arrived before the stall stays on disk, so a caller that sees a Copy failure must not
  // take the existing file for a complete one.
  EXPECT_EQ(test::read_file(file_), first);
}

TEST_F(Download, HeadThatNeverComesTimesOutWithoutFile) {
  // The handler waits before it answers, so not even the head is sent. The same timeout is
  // therefore a Request failure here and leaves no file, where a stall in the body is a Copy
  // failure.
  server_.get("/f", [this](const httplib::Request&, httplib::Response&) { server_.gate().wait(); });
  server_.start();
  HttpAgent agent = download_agent(kShort);
  const auto downloaded = agent.download(server_.url() + "/f", file_);
  ASSERT_FALSE(downloaded.ok());
  EXPECT_EQ(downloaded.failure().kind, DownloadFailure::Kind::Request);
  EXPECT_THAT(downloaded.error(), HasSubstr("timed out"));
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST(DownloadBroken, ConnectionLostMidBodyIsACopyFailure) {
  test::NoProxyEnv no_proxy;
  TempDir dir;
  // Announces 50 bytes and sends 7. The agent must compare what came with what was promised, or
  // the early end would pass for a finished download.
  RawServer raw([](test::Socket fd, Gate&) { test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npartial"); });
  HttpAgent agent = download_agent();
  const auto downloaded = agent.download(raw.url() + "/f", dir / "p.msi");
  ASSERT_FALSE(downloaded.ok());
  EXPECT_EQ(downloaded.failure().kind, DownloadFailure::Kind::Copy);
  // The 7 bytes that arrived remain in the file, just as after a timeout.
  EXPECT_EQ(test::read_file(dir / "p.msi"), "partial");
}

}  // namespace
}  // namespace karvelo
