#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "attempt.h"
#include "session/files.h"
#include "session/watch.h"
#include "support/winhost.h"
#include "support_server.h"

namespace karvelo {
namespace {

namespace fs = std::filesystem;
using namespace test;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const char* kFinalLine = "\nA conexão foi desfeita e o firewall voltou ao normal.";

// A host with WireGuard installed, a support server, and KARVELO_URL pointing at it.
struct Fixture {
  Fixture() : url("KARVELO_URL", server.url()) { host.install_wireguard(); }
  WinHost host;
  SupportServer server;
  ScopedEnv url;
};

std::size_t count_path(const std::vector<std::string>& paths, const std::string& p) {
  return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), p));
}

TEST(Worker, WholeSessionEndedByTheUser) {
  Fixture f;
  Attempt a;
  a.start("123456");
  ASSERT_TRUE(a.wait_connected());
  const auto connected = snapshot(a.state);
  EXPECT_EQ(connected.computer_name, "PC-RECEPCAO");
  ASSERT_TRUE(connected.deadline);
  EXPECT_GT(*connected.deadline, Clock::now() + std::chrono::seconds(3500));
  // The host has the running tunnel service, on demand start, and the rule.
  ASSERT_EQ(f.host.services().size(), 1u);
  EXPECT_EQ(f.host.services()[0].name, "WireGuardTunnel$karvelo");
  EXPECT_EQ(f.host.services()[0].state, "RUNNING");
  EXPECT_EQ(f.host.services()[0].start_type, "DEMAND_START");
  ASSERT_EQ(f.host.rules().size(), 1u);
  EXPECT_EQ(f.host.rules()[0].name, "Karvelo (temporario)");
  EXPECT_EQ(f.host.rules()[0].remoteip, "10.66.0.1");
  EXPECT_TRUE(fs::exists(config_path()));
  // The first handshake check runs at the first turn and finds the simulated handshake.
  ASSERT_TRUE(a.wait_until([](const SharedState& s) { return s.handshake_recent; }));
  // Let at least one poll through, then stop.
  ASSERT_TRUE(a.wait_until([&](const SharedState&) { return count_path(f.server.paths(), "/api/sessao") >= 1; }));
  a.stop->store(true);
  a.join();

  EXPECT_EQ(a.final_phase(), Phase(Finished{std::string("Acesso encerrado por você.") + kFinalLine}));
  EXPECT_THAT(a.phase_trail(),
              ElementsAre("Working: Verificando o WireGuard...", "Working: Validando o código...",
                          "Working: Ligando a conexão segura...", "Connected", "Working: Encerrando...",
                          std::string("Finished: Acesso encerrado por você.") + kFinalLine));
  EXPECT_FALSE(a.repaint->lock_was_held());

  const auto paths = f.server.paths();
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(paths.front(), "/api/resgatar");
  EXPECT_EQ(paths.back(), "/api/sessao/encerrar");
  EXPECT_EQ(count_path(paths, "/api/resgatar"), 1u);
  EXPECT_EQ(count_path(paths, "/api/sessao/encerrar"), 1u);
  EXPECT_EQ(count_path(paths, "/api/sessao") + 2, paths.size());
  const auto received = f.server.received();
  EXPECT_THAT(received[0].body, StartsWith("{\n  \"chave_publica\": \""));
  EXPECT_THAT(received[0].body, ::testing::EndsWith("\",\n  \"codigo\": \"123456\"\n}"));
  EXPECT_EQ(received.back().body, "{\n  \"token\": \"tok-1\"\n}");

  const auto log = log_entries();
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "inicio da conexao (" + f.server.url() + ")");
  EXPECT_THAT(log[1], StartsWith("installtunnelservice ok=true"));
  EXPECT_THAT(log[2], StartsWith("firewall ok=true"));
  EXPECT_EQ(log[3], "conectado como PC-RECEPCAO (10.66.0.2/32), 3600 s");
  EXPECT_THAT(log[4], StartsWith("uninstalltunnelservice ok=true"));
  EXPECT_EQ(log[5], "fim: Acesso encerrado por você.");

  EXPECT_TRUE(f.host.nothing_left());
}

struct EarlyFailure {
  const char* name;
  std::function<void(Fixture&)> arrange;
  std::string message;     // exact, or a prefix when `prefix` is set
  bool prefix;
  std::vector<std::string> server_paths;
  std::vector<std::string> log;  // exact entries
};

TEST(Worker, FailuresBeforeTheTunnelCreateNothing) {
  const std::vector<EarlyFailure> cases = {
      {"WireGuard missing on ARM64",
       [](Fixture& f) {
         fs::remove_all(f.host.program_files() / "WireGuard");
         ::setenv("PROCESSOR_ARCHITECTURE", "arm64", 1);  // the host fixture restores it
       },
       "Este computador (ARM64) não é 64 bits Intel/AMD. Instale o WireGuard manualmente em "
       "www.wireguard.com/install e abra o programa de novo.",
       false, {}, {"inicio da conexao"}},
      {"the server refuses the code",
       [](Fixture& f) { f.server.set_redeem({400, "{\"erro\": \"Código expirado.\"}"}); },
       "Código expirado.", false, {"/api/resgatar"}, {"inicio da conexao", "codigo recusado: Código expirado."}},
      {"a refusal without a readable body",
       [](Fixture& f) { f.server.set_redeem({404, "<html>nada</html>", "text/html"}); },
       "Erro 404 Not Found no servidor.", false, {"/api/resgatar"},
       {"inicio da conexao", "codigo recusado: Erro 404 Not Found no servidor."}},
      {"an answer that is not a Resgate", [](Fixture& f) { f.server.set_redeem({200, "{}"}); },
       "Resposta inválida do servidor: ", true, {"/api/resgatar"}, {"inicio da conexao"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    Attempt a;
    a.start();
    a.join();
    const auto phase = a.final_phase();
    ASSERT_TRUE(std::holds_alternative<CodeEntry>(phase)) << describe(phase);
    const auto& error = std::get<CodeEntry>(phase).error;
    ASSERT_TRUE(error);
    if (c.prefix)
      EXPECT_THAT(*error, StartsWith(c.message));
    else
      EXPECT_EQ(*error, c.message);
    EXPECT_EQ(f.server.paths(), c.server_paths);
    const auto log = log_entries();
    ASSERT_EQ(log.size(), c.log.size()) << ::testing::PrintToString(log);
    for (std::size_t i = 0; i < log.size(); ++i) EXPECT_THAT(log[i], StartsWith(c.log[i]));
    EXPECT_TRUE(f.host.nothing_left());
    EXPECT_TRUE(f.host.services().empty());
  }
}

TEST(Worker, NoAnswerFromTheServer) {
  Fixture f;
  f.server.stop();
  Attempt a;
  a.start();
  a.join();
  const auto phase = a.final_phase();
  ASSERT_TRUE(std::holds_alternative<CodeEntry>(phase));
  EXPECT_THAT(*std::get<CodeEntry>(phase).error, StartsWith("Sem comunicação com o servidor do suporte ("));
  EXPECT_THAT(*std::get<CodeEntry>(phase).error, ::testing::EndsWith("). Verifique a internet."));
  EXPECT_TRUE(f.host.nothing_left());
}

struct TunnelFailure {
  const char* name;
  std::function<void(Fixture&)> arrange;
  std::string message_prefix;
};

TEST(Worker, TunnelFailuresRemoveEverythingAndTellTheServerFirst) {
  const std::vector<TunnelFailure> cases = {
      {"the folder cannot be made",
       [](Fixture& f) { write_file(f.host.program_data() / "Karvelo", "a file where the folder goes"); }, ""},
      {"the configuration cannot be written",
       [](Fixture&) { fs::create_directories(config_path()); }, "Não foi possível gravar a configuração: "},
      {"WireGuard refuses the tunnel",
       [](Fixture& f) { f.host.set_fault("install_refuse", "Configuração inválida"); },
       "O WireGuard não aceitou o túnel: "},
      {"the service never runs", [](Fixture& f) { f.host.set_fault("service_never_running", ""); },
       "O túnel não subiu em 30 segundos."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    // When the server hears that the session is over, the tunnel must be gone already and the
    // user must not yet have seen the failure.
    std::optional<Phase> phase_at_end;
    bool host_clean_at_end = false;
    Attempt a;
    f.server.on_request([&](const Received& r) {
      if (r.path != "/api/sessao/encerrar") return;
      phase_at_end = snapshot(a.state).phase;
      host_clean_at_end = f.host.services().empty() && f.host.rules().empty() && !fs::is_regular_file(config_path());
    });
    a.start();
    a.join();
    const auto phase = a.final_phase();
    ASSERT_TRUE(std::holds_alternative<CodeEntry>(phase)) << describe(phase);
    ASSERT_TRUE(std::get<CodeEntry>(phase).error);
    EXPECT_THAT(*std::get<CodeEntry>(phase).error, StartsWith(c.message_prefix));
    EXPECT_FALSE(std::get<CodeEntry>(phase).error->empty());
    EXPECT_EQ(f.server.paths(), (std::vector<std::string>{"/api/resgatar", "/api/sessao/encerrar"}));
    ASSERT_TRUE(phase_at_end);
    EXPECT_EQ(*phase_at_end, Phase(Working{"Ligando a conexão segura..."}));
    EXPECT_TRUE(host_clean_at_end);
    EXPECT_TRUE(f.host.services().empty());
    EXPECT_TRUE(f.host.rules().empty());
    EXPECT_FALSE(fs::is_regular_file(config_path()));
    for (const auto& entry : log_entries()) EXPECT_THAT(entry, ::testing::Not(StartsWith("fim:")));
  }
}

struct EndCase {
  const char* name;
  std::uint64_t restante_seg;
  bool stop_at_start;
  std::optional<Reply> poll;
  std::string reason;
};

TEST(Worker, SessionEnds) {
  const std::vector<EndCase> cases = {
      {"deadline already reached at connection", 0, false, std::nullopt, "O tempo do acesso terminou."},
      {"stop requested during the set-up", 3600, true, std::nullopt, "Acesso encerrado por você."},
      {"stop and a passed deadline in the same turn", 0, true, std::nullopt, "Acesso encerrado por você."},
      {"the server ends the session", 3600, false, Reply{200, SupportServer::estado_json(false, 3600)},
       "O suporte encerrou o acesso."},
      {"a poll leaves no time", 3600, false, Reply{200, SupportServer::estado_json(true, 0)},
       "O tempo do acesso terminou."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.set_redeem({200, SupportServer::resgate_json("tok-9", c.restante_seg)});
    if (c.poll) f.server.set_poll(*c.poll);
    Attempt a;
    if (c.stop_at_start) a.stop->store(true);
    a.start();
    a.join();
    EXPECT_EQ(a.final_phase(), Phase(Finished{c.reason + kFinalLine}));
    EXPECT_EQ(log_entries().back(), "fim: " + c.reason);
    EXPECT_EQ(f.server.paths().back(), "/api/sessao/encerrar");
    EXPECT_TRUE(f.host.nothing_left());
  }
}

TEST(Worker, AZeroDeadlineEndsBeforeAnyHandshakeCheck) {
  Fixture f;
  f.server.set_redeem({200, SupportServer::resgate_json("tok", 0)});
  Attempt a;
  a.start();
  a.join();
  for (const auto& inv : f.host.journal()) EXPECT_NE(inv.program, "wg.exe");
}

TEST(Worker, FailedOrGarbledPollsChangeNothing) {
  for (const Reply& poll : {Reply{500, "{\"ativa\": false, \"restante_seg\": 0}"}, Reply{200, "garbage"},
                            Reply{200, "{\"ativa\": false}"}}) {
    SCOPED_TRACE(poll.body);
    Fixture f;
    f.server.set_poll(poll);
    Attempt a;
    a.start();
    ASSERT_TRUE(a.wait_connected());
    const auto deadline = snapshot(a.state).deadline;
    ASSERT_TRUE(a.wait_until([&](const SharedState&) { return count_path(f.server.paths(), "/api/sessao") >= 3; }));
    const auto s = snapshot(a.state);
    EXPECT_TRUE(std::holds_alternative<Connected>(s.phase));
    EXPECT_EQ(s.deadline, deadline);
    a.stop->store(true);
    a.join();
    EXPECT_EQ(a.final_phase(), Phase(Finished{std::string("Acesso encerrado por você.") + kFinalLine}));
  }
}

TEST(Worker, ASilentServerLetsTheSessionRunToItsDeadline) {
  Fixture f;
  f.server.set_redeem({200, SupportServer::resgate_json("tok", 1)});
  f.server.set_poll({200, SupportServer::estado_json(true, 1)});  // a poll before the silence keeps it short
  Attempt a;
  a.start();
  ASSERT_TRUE(a.wait_connected());
  f.server.stop();
  a.join();
  EXPECT_EQ(a.final_phase(), Phase(Finished{std::string("O tempo do acesso terminou.") + kFinalLine}));
  EXPECT_TRUE(f.host.nothing_left());
}

TEST(Worker, PollsMoveTheDeadline) {
  Fixture f;
  f.server.set_redeem({200, SupportServer::resgate_json("tok", 1)});
  f.server.set_poll({200, SupportServer::estado_json(true, 7200)});
  Attempt a;
  a.start();
  ASSERT_TRUE(a.wait_connected());
  ASSERT_TRUE(a.wait_until([](const SharedState& s) {
    return s.deadline && *s.deadline > Clock::now() + std::chrono::seconds(7000);
  }));
  // Past the first deadline the session still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(std::holds_alternative<Connected>(snapshot(a.state).phase));
  // The largest value saturates instead of overflowing.
  f.server.set_poll({200, SupportServer::estado_json(true, UINT64_MAX)});
  ASSERT_TRUE(a.wait_until([](const SharedState& s) { return s.deadline == Instant::max(); }));
  a.stop->store(true);
  a.join();
}

TEST(Worker, LargestRemainingTimeConnects) {
  Fixture f;
  f.server.set_redeem({200, SupportServer::resgate_json("tok", UINT64_MAX)});
  Attempt a;
  a.start();
  ASSERT_TRUE(a.wait_connected());
  EXPECT_EQ(snapshot(a.state).deadline, Instant::max());
  EXPECT_EQ(log_entries().back(), "conectado como PC-RECEPCAO (10.66.0.2/32), 18446744073709551615 s");
  a.stop->store(true);
  a.join();
}

TEST(Worker, HandshakeStateFollowsTheChecks) {
  Fixture f;
  f.host.set_fault("handshake_age", "500");  // an old handshake
  Attempt a;
  a.start();
  ASSERT_TRUE(a.wait_connected());
  // Every check rewrites the flag and repaints.
  const int before = a.repaint->count();
  ASSERT_TRUE(a.wait_until([&](const SharedState&) { return a.repaint->count() >= before + 3; }));
  EXPECT_FALSE(snapshot(a.state).handshake_recent);
  f.host.set_fault("handshake_age", "3");
  ASSERT_TRUE(a.wait_until([](const SharedState& s) { return s.handshake_recent; }));
  f.host.set_fault("wg_fail", "Unable to access interface");
  ASSERT_TRUE(a.wait_until([](const SharedState& s) { return !s.handshake_recent; }));
  a.stop->store(true);
  a.join();
  EXPECT_FALSE(a.repaint->lock_was_held());
}

TEST(Worker, TwoAttemptsUseNewKeysAndReadTheAddressAfresh) {
  Fixture f;
  SupportServer second;
  Attempt a;
  f.server.set_redeem({400, "{\"erro\": \"x\"}"});
  a.start();
  a.join();
  {
    ScopedEnv moved("KARVELO_URL", second.url() + "///");
    second.set_redeem({400, "{\"erro\": \"y\"}"});
    a.start();
    a.join();
  }
  ASSERT_EQ(f.server.received().size(), 1u);
  ASSERT_EQ(second.received().size(), 1u);
  EXPECT_NE(f.server.received()[0].body, second.received()[0].body);
  const std::regex key(R"re("chave_publica": "([A-Za-z0-9+/]{43}=)")re");
  std::smatch m1, m2;
  const auto b1 = f.server.received()[0].body, b2 = second.received()[0].body;
  ASSERT_TRUE(std::regex_search(b1, m1, key));
  ASSERT_TRUE(std::regex_search(b2, m2, key));
  EXPECT_NE(m1[1].str(), m2[1].str());
  EXPECT_EQ(log_entries()[2], "inicio da conexao (" + second.url() + ")");
}

TEST(Handshake, ReadingTheLatestHandshake) {
  const std::uint64_t now = 1'800'000'000;
  const struct {
    std::string output;
    bool recent;
  } cases[] = {
      {"peerkey=\t1799999821", true},        // 179 s
      {"peerkey=\t1799999820", false},       // 180 s
      {"peerkey=\t1800000500", true},        // in the future
      {"peerkey=\t+1799999990", true},       // a plus sign is accepted
      {"peerkey=\t0", false},                // no handshake yet
      {"peerkey=\t+", false},
      {"peerkey=\t-5", false},
      {"peerkey=\t17999x9990", false},
      {"peerkey=\t999999999999999999999", false},    // 21 digits
      {"peerkey=\t18446744073709551616", false},     // one above 64 bits
      {"peerkey=", false},
      {"", false},
      {"peerkey=\n\n  1799999990\nother 0", true},   // any white space separates
      {"peerkey=\xE3\x80\x80" "1799999990", true},   // Unicode white space too
  };
  for (const auto& c : cases) EXPECT_EQ(handshake_is_recent(c.output, now), c.recent) << c.output;
}

}  // namespace
}  // namespace karvelo
