/*
 * Runs the connection worker end to end against a simulated host and a loopback support server,
 * then compares the phases shown, the requests sent, the tools run, the log and what is left on
 * the host. A test builds a Fixture, arranges faults and answers on it, starts an Attempt, waits
 * on the shared state or on recorded requests, and joins before it reads the final results. Many
 * checks compare whole ordered lists, so an extra step fails just as a missing one does. Two table
 * tests call saturating_deadline and handshake_is_recent directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>

#include "attempt.h"
#include "platform/system.h"
#include "session/files.h"
#include "session/keys.h"
#include "session/watch.h"
#include "support/winhost.h"
#include "support_server.h"

#ifdef _WIN32
#include "platform/win32.h"
#endif

namespace karvelo {
namespace {

namespace fs = std::filesystem;
using namespace test;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Eq;
using test::MatchesRegex;
using ::testing::SizeIs;
using ::testing::StartsWith;
using Message = ::testing::Matcher<const std::string&>;

// Follows the end reason in the Finished text, on a line of its own. The log's "fim: " entry
// carries the reason without it.
const std::string kFinalLine = "\nA conexão foi desfeita e o firewall voltou ao normal.";
// The prefix belongs to the phase trail's way of writing a Working phase. The phase itself holds
// just the text after it, as the comparison with Working{...} in the tunnel failures shows.
const std::string kChecking = "Working: Verificando o WireGuard...";
const std::string kRedeeming = "Working: Validando o código...";
const std::string kTunnel = "Working: Ligando a conexão segura...";
const std::string kEnding = "Working: Encerrando...";
const std::string kUser = "Acesso encerrado por você.";
const std::string kTime = "O tempo do acesso terminou.";
const std::string kSupport = "O suporte encerrou o acesso.";
// Stands for the attempt's first log line, whose address differs per test.
const std::string kStartLine = "<inicio>";
// Built from the defaults of resgate_json and the 3600 s of the default redemption, so a change to
// either has to be made here too.
const std::string kConnectedLine = "conectado como PC-RECEPCAO (10.66.0.2/32), 3600 s";
// Compared byte for byte, including the line breaks and the two-space indent of the worker's JSON.
const std::string kTokenBody = "{\n  \"token\": \"tok-1\"\n}";

// A host with WireGuard installed, a support server, and KARVELO_URL pointing at it.
struct Fixture {
  // The initializer of url reads server.url(), so server has to be declared before url.
  Fixture() : url("KARVELO_URL", server.url()) { host.install_wireguard(); }
  WinHost host;
  SupportServer server;
  ScopedEnv url;

  // Works on its own copy and replaces just the placeholder lines. One case stops the server
  // before its log is compared, so url() has to keep its value after stop().
  std::vector<std::string> expected_log(std::vector<std::string> lines) const {
    for (auto& l : lines)
      if (l == kStartLine) l = "inicio da conexao (" + server.url() + ")";
    return lines;
  }
};

// Compares whole paths, so a count of "/api/sessao" leaves out "/api/sessao/encerrar".
std::size_t count_path(const std::vector<std::string>& paths, const std::string& p) {
  return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), p));
}

// Every tool run as "program arg arg ...", consecutive repeats folded.
std::vector<std::string> tool_trail(const WinHost& host) {
  // The worker may query the service or check the handshake a varying number of times, and folding
  // keeps the expected list fixed. Just adjacent repeats fold: A A B A becomes A B A, so a later
  // query still shows as a step of its own.
  std::vector<std::string> out;
  for (const auto& inv : host.journal()) {
    std::string line = inv.program;
    for (const auto& arg : inv.args) line += " " + arg;
    if (out.empty() || out.back() != line) out.push_back(line);
  }
  return out;
}

// The argument must match as a whole, at any position: "add" does not match an argument that
// merely contains it.
bool ran(const WinHost& host, const std::string& program, const std::string& arg) {
  for (const auto& inv : host.journal())
    if (inv.program == program && std::find(inv.args.begin(), inv.args.end(), arg) != inv.args.end()) return true;
  return false;
}

// A 44-character base64 key back into its 32 bytes; nothing for any other text.
std::optional<Key> key_from_base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() != 44 || text.back() != '=') return std::nullopt;
  std::vector<unsigned char> bytes;
  // Each character adds six bits at the low end of value, and bits counts those not yet written
  // out. "AQ" gives 0 and then 16 with 12 bits held; the top eight are 16 >> 4 = 1, and four bits
  // stay for the next byte. Older bits are never cleared: they shift out of the unsigned value or
  // are masked off.
  unsigned bits = 0, value = 0;
  // The last character is the padding already checked above. The other 43 carry 258 bits, which
  // make 32 bytes and leave two bits that are dropped.
  for (std::size_t i = 0; i < 43; ++i) {
    const auto at = alphabet.find(text[i]);
    if (at == std::string::npos) return std::nullopt;
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>((value >> bits) & 0xFF));
    }
  }
  if (bytes.size() != 32) return std::nullopt;
  Key key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

TEST(Worker, WholeSessionEndedByTheUser) {
  Fixture f;
  Attempt a;
  // Atomic because the hook counts on the server's side while the test runs. The worker must not
  // hold the state's lock across a request, or the window could not read the state until the
  // server answered.
  std::atomic<int> requests_under_lock{0};
  f.server.on_request([&](const Received&) {
    if (!a.lock_is_free()) ++requests_under_lock;
  });
  // The worker computes the deadline somewhere between the two readings, so before + 3600 s and
  // after + 3600 s bound it without any tolerance.
  const auto before = Clock::now();
  a.start("123456");
  ASSERT_TRUE(a.wait_connected());
  const auto after = Clock::now();
  // What the window would have drawn at the switch to Connected.
  const auto connected = a.repaint->at_connected();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->computer_name, "PC-RECEPCAO");
  // Read from the snapshot taken at the switch, because the first check may already have set the
  // flag in the live state by now.
  EXPECT_FALSE(connected->handshake_recent);
  ASSERT_TRUE(connected->deadline);
  EXPECT_GE(*connected->deadline, before + std::chrono::seconds(3600));
  EXPECT_LE(*connected->deadline, after + std::chrono::seconds(3600));
  // The host has the running tunnel service, on demand start, and the rule.
  ASSERT_EQ(f.host.services().size(), 1u);
  EXPECT_EQ(f.host.services()[0].name, "WireGuardTunnel$karvelo");
  EXPECT_EQ(f.host.services()[0].state, "RUNNING");
  EXPECT_EQ(f.host.services()[0].start_type, "DEMAND_START");
  ASSERT_EQ(f.host.rules().size(), 1u);
  EXPECT_EQ(f.host.rules()[0].name, "Karvelo (temporario)");
  EXPECT_EQ(f.host.rules()[0].remoteip, "10.66.0.1");
  EXPECT_TRUE(fs::is_regular_file(config_path()));
  // The secret in the configuration is the one whose public key the server got.
  {
    // The file has to be read while the session is up, since the removal deletes it.
    const std::string conf = read_file(config_path());
    const std::regex secret_line(R"re(\nPrivateKey = ([A-Za-z0-9+/]{43}=)\n)re");
    const std::regex sent(R"re("chave_publica": "([A-Za-z0-9+/]{43}=)")re");
    std::smatch secret_match, sent_match;
    ASSERT_TRUE(std::regex_search(conf, secret_match, secret_line)) << conf;
    const std::string body = f.server.received().at(0).body;
    ASSERT_TRUE(std::regex_search(body, sent_match, sent)) << body;
    const auto secret = key_from_base64(secret_match[1].str());
    ASSERT_TRUE(secret);
    // Deriving the public key from the secret on disk proves that the two belong together.
    // Comparing lengths or formats would also pass for keys of two different pairs.
    EXPECT_EQ(key_base64(x25519_public_key(*secret)), sent_match[1].str());
  }
  // The first handshake check runs at the first turn and finds the simulated handshake.
  ASSERT_TRUE(a.wait_until([](const SharedState& s) { return s.handshake_recent; }));
  // Two polls, with the redemption and the end notice, give the four requests that the checks
  // below count on.
  ASSERT_TRUE(a.wait_until([&](const SharedState&) { return count_path(f.server.paths(), "/api/sessao") >= 2; }));
  // The stop comes after both waits, so that the tool list below is sure to hold a handshake check
  // and the request list its polls.
  a.stop->store(true);
  a.join();

  EXPECT_EQ(a.final_phase(), Phase(Finished{kUser + kFinalLine}));
  EXPECT_THAT(a.phase_trail(),
              ElementsAre(kChecking, kRedeeming, kTunnel, "Connected", kEnding, "Finished: " + kUser + kFinalLine));
  // A repaint may read the state at once, as the session driver's does, so the worker has to
  // release the lock before it asks for one.
  EXPECT_FALSE(a.repaint->lock_was_held());
  EXPECT_EQ(requests_under_lock.load(), 0);

  // One redemption, then only polls, then one end-of-session notice, all JSON posts.
  const auto received = f.server.received();
  ASSERT_GE(received.size(), 4u);
  EXPECT_EQ(received.front().path, "/api/resgatar");
  // The pattern covers the whole body, so another field or another order of the two fields fails.
  EXPECT_THAT(received.front().body,
              MatchesRegex("\\{\n  \"chave_publica\": \"[A-Za-z0-9+/]{43}=\",\n  \"codigo\": \"123456\"\n\\}"));
  // Leaves out the first and the last request, which are checked separately: with four requests it
  // looks at indexes 1 and 2.
  for (std::size_t i = 1; i + 1 < received.size(); ++i) {
    EXPECT_EQ(received[i].path, "/api/sessao");
    EXPECT_EQ(received[i].body, kTokenBody);
  }
  EXPECT_EQ(received.back().path, "/api/sessao/encerrar");
  EXPECT_EQ(received.back().body, kTokenBody);
  for (const auto& r : received) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  }

  // A tool's line ends with what the tool printed. The tunnel commands print nothing here, which
  // is why their lines end in a space.
  EXPECT_EQ(log_entries(), f.expected_log({kStartLine, "installtunnelservice ok=true ", "firewall ok=true Ok.",
                                           kConnectedLine, "uninstalltunnelservice ok=true ", "fim: " + kUser}));

  // The tools in order: folder, tunnel, wait, demand start, rule, handshake checks, then the removal.
  const std::string service = "WireGuardTunnel$karvelo";
  const std::string rule = "name=Karvelo (temporario)";
  // The order matters. The folder is closed to everyone but SYSTEM and Administrators before the
  // configuration with the secret key is handed to WireGuard. The delete before the add clears a
  // rule left by an earlier run, as netsh would otherwise keep two of the same name. In the
  // removal the service is queried again after the uninstall, and the rule goes last.
  EXPECT_THAT(tool_trail(f.host),
              ElementsAre("icacls " + path_text(data_dir()) +
                              " /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F",
                          "wireguard.exe /installtunnelservice " + path_text(config_path()), "sc query " + service,
                          "sc config " + service + " start= demand", "netsh advfirewall firewall delete rule " + rule,
                          "netsh advfirewall firewall add rule " + rule +
                              " dir=in action=allow profile=any remoteip=10.66.0.1",
                          "wg.exe show karvelo latest-handshakes", "sc query " + service,
                          "wireguard.exe /uninstalltunnelservice karvelo", "sc query " + service,
                          "netsh advfirewall firewall delete rule " + rule));

  EXPECT_TRUE(f.host.nothing_left());
}

// One failure that comes before a session exists on the server. The final code entry is left out
// of shown, because the test appends it from the phase it got. An empty server_paths means that no
// request arrived.
struct EarlyFailure {
  const char* name;
  // Runs before the attempt is created, so the worker meets the changed host or server from its
  // first step.
  std::function<void(Fixture&)> arrange;
  Message message;
  std::vector<std::string> shown;  // the Working texts before the code entry
  std::vector<std::string> server_paths;
  std::vector<std::string> log;
};

// Every line of the log file is an entry of the program's own: a server text cannot start one.
std::vector<std::string> unstamped_lines() {
  const std::string text = read_file(log_path());
  std::vector<std::string> out;
  // A last line without a line break still counts: find gives npos, min cuts it to the size, and
  // pos then passes the end. For "[1] a\nb" the first line ends at 5, the second runs from 6 to 7
  // and is reported, and pos becomes 8.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = text.substr(pos, end - pos);
    if (!std::regex_search(line, std::regex("^\\[[0-9]+\\] "))) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

TEST(Worker, ServerTextsCannotForgeLogLines) {
  // This text has a proper stamp of its own, so unstamped_lines would let it pass if it did start
  // a line. The comparison with the expected log entries covers that case.
  const std::string forged = "[1700000000] fim: O suporte encerrou o acesso.";
  {
    SCOPED_TRACE("a refusal's erro");
    Fixture f;
    // The doubled backslashes reach the server's answer as JSON escapes, so the worker itself
    // decodes them into real control characters.
    f.server.set_redeem({400, "{\"erro\": \"C\\u00f3digo expirado.\\n" + forged + "\\r\\n\\u2028x\"}"});
    Attempt a;
    a.start();
    a.join();
    EXPECT_EQ(a.final_phase(), Phase(CodeEntry{"Código expirado.\n" + forged + "\r\n\u2028x"}));
    EXPECT_EQ(log_entries(),
              f.expected_log({kStartLine, "codigo recusado: Código expirado.\\n" + forged + "\\u{d}\\n\\u{2028}x"}));
    EXPECT_THAT(unstamped_lines(), ElementsAre());
  }
  {
    SCOPED_TRACE("the computer name");
    Fixture f;
    // The name ends, once decoded, in a real backslash followed by the letter n. The log doubles
    // that backslash, so it cannot be mistaken for an escaped line break.
    f.server.set_redeem({200, SupportServer::resgate_json("tok-1", 3600, "10.66.0.1/32",
                                                          "PC\\n" + forged + "\\u0085\\\\n")});
    Attempt a;
    a.start();
    ASSERT_TRUE(a.wait_connected());
    a.stop->store(true);
    a.join();
    const auto log = log_entries();
    EXPECT_THAT(log, ::testing::Contains("conectado como PC\\n" + forged + "\\u{85}\\\\n (10.66.0.2/32), 3600 s"));
    // The forged text claims that the support ended the session; the last real entry must still
    // name the user.
    EXPECT_EQ(log.back(), "fim: " + kUser);
    EXPECT_THAT(unstamped_lines(), ElementsAre());
  }
}

TEST(Worker, AFailingRandomSourceEndsTheAttemptBeforeTheServerIsAsked) {
#ifdef _WIN32
  GTEST_SKIP() << "nothing here can make ProcessPrng or BCryptGenRandom fail (a seccomp filter does it on Linux)";
#endif
  Fixture f;
  Attempt a;
  // The worker thread starts from a thread whose random source fails, and inherits that.
  std::thread([&] {
    // A seccomp filter cannot be taken off again, but it binds just this thread and those started
    // from it later. Hence the short-lived thread: the test's own thread keeps its random source
    // for the cases that follow.
    deny_random_source();
    a.start();
  }).join();
  // The join above waits for the starting thread alone; this one waits for the worker.
  a.join();
  EXPECT_EQ(a.final_phase(), Phase(CodeEntry{"Não foi possível gerar a chave da conexão: " + os_error_text(ENOSYS)}));
  // The redeeming text was already on screen when the key failed, so the empty request list is
  // what shows that the code was not sent.
  EXPECT_THAT(a.phase_trail(), ElementsAre(kChecking, kRedeeming, describe(a.final_phase())));
  EXPECT_THAT(f.server.paths(), ElementsAre());
  EXPECT_EQ(log_entries(), f.expected_log({kStartLine}));
  EXPECT_THAT(tool_trail(f.host), ElementsAre());
  EXPECT_TRUE(f.host.nothing_left());
}

TEST(Worker, FailuresBeforeTheTunnelCreateNothing) {
  // A refusal is logged with its text, even an empty one. A lost connection or an unreadable
  // answer shows an error in the window but leaves nothing in the log after the start line.
  const std::vector<EarlyFailure> cases = {
      {"WireGuard missing on ARM64",
       [](Fixture& f) {
         // Both changes are needed: without the folder there is no installed WireGuard to use, and
         // the architecture then rules out installing one. The lower-case value still has to give
         // the ARM64 message.
         fs::remove_all(f.host.program_files() / "WireGuard");
         set_env("PROCESSOR_ARCHITECTURE", "arm64");  // the host fixture restores it
       },
       Eq("Este computador (ARM64) não é 64 bits Intel/AMD. Instale o WireGuard manualmente em "
          "www.wireguard.com/install e abra o programa de novo."),
       {kChecking}, {}, {kStartLine}},
      {"the server refuses the code",
       [](Fixture& f) { f.server.set_redeem({400, "{\"erro\": \"Código expirado.\"}"}); }, Eq("Código expirado."),
       {kChecking, kRedeeming}, {"/api/resgatar"}, {kStartLine, "codigo recusado: Código expirado."}},
      {"a refusal with an empty message",
       [](Fixture& f) { f.server.set_redeem({403, "{\"erro\": \"\"}"}); }, Eq(""), {kChecking, kRedeeming},
       {"/api/resgatar"}, {kStartLine, "codigo recusado: "}},
      {"a refusal without a readable body",
       [](Fixture& f) { f.server.set_redeem({404, "<html>nada</html>", "text/html"}); },
       Eq("Erro 404 Not Found no servidor."), {kChecking, kRedeeming}, {"/api/resgatar"},
       {kStartLine, "codigo recusado: Erro 404 Not Found no servidor."}},
      {"no answer from the server", [](Fixture& f) { f.server.stop(); },
       AllOf(StartsWith("Sem comunicação com o servidor do suporte ("), EndsWith("). Verifique a internet.")),
       {kChecking, kRedeeming}, {}, {kStartLine}},
      {"an answer that is not a Resgate", [](Fixture& f) { f.server.set_redeem({200, "{}"}); },
       MatchesRegex("Resposta inválida do servidor: .+"), {kChecking, kRedeeming}, {"/api/resgatar"},
       {kStartLine}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh host and server, so its log, journal and request list start empty.
    Fixture f;
    c.arrange(f);
    Attempt a;
    a.start();
    a.join();
    const auto phase = a.final_phase();
    ASSERT_TRUE(std::holds_alternative<CodeEntry>(phase)) << describe(phase);
    const auto& error = std::get<CodeEntry>(phase).error;
    ASSERT_TRUE(error);  // also when it is empty
    EXPECT_THAT(*error, c.message);
    auto shown = c.shown;
    shown.push_back(describe(phase));
    EXPECT_EQ(a.phase_trail(), shown);
    // No end-of-session notice, no tool run, nothing in the program's folder but its log.
    EXPECT_EQ(f.server.paths(), c.server_paths);
    EXPECT_EQ(log_entries(), f.expected_log(c.log));
    // Not even icacls runs, so the folder's permissions are set after the redemption and not
    // before it.
    EXPECT_THAT(tool_trail(f.host), ElementsAre());
    // Each of these cases logs at least its start line, so the folder exists; directory_iterator
    // would throw if it did not.
    for (const auto& entry : fs::directory_iterator(data_dir())) EXPECT_EQ(entry.path(), log_path());
    EXPECT_TRUE(f.host.nothing_left());
    EXPECT_FALSE(a.repaint->lock_was_held());
  }
}

// One failure after a successful redemption. The server now counts a session as open, so each case
// has to end with the notice that closes it, unlike the early failures.
struct TunnelFailure {
  const char* name;
  std::function<void(Fixture&)> arrange;
  bool stop_requested;  // during the set-up: a failed set-up ends in the code entry all the same
  Message message;
  std::vector<std::string> log;
};

TEST(Worker, TunnelFailuresRemoveEverythingAndTellTheServerFirst) {
  // The uninstall line appears just where WireGuard had accepted the tunnel. After a refusal there
  // is no service to remove, and the log stops at the refused installation.
  const std::vector<TunnelFailure> cases = {
      // The log cannot be written either: its folder is the one that cannot be made.
      {"the folder cannot be made",
       [](Fixture& f) { write_file(f.host.program_data() / "Karvelo", "a file where the folder goes"); }, false,
       MatchesRegex(".+ \\(os error [0-9]+\\)"), {}},
      {"the configuration cannot be written", [](Fixture&) { fs::create_directories(config_path()); }, false,
       MatchesRegex("Não foi possível gravar a configuração: .+"), {kStartLine}},
      {"WireGuard refuses the tunnel",
       [](Fixture& f) { f.host.set_fault("install_refuse", "Configuração inválida"); }, false,
       Eq("O WireGuard não aceitou o túnel: Configuração inválida"),
       {kStartLine, "installtunnelservice ok=false Configuração inválida"}},
      {"WireGuard refuses the tunnel silently", [](Fixture& f) { f.host.set_fault("install_refuse", ""); }, false,
       Eq("O WireGuard não aceitou o túnel: "), {kStartLine, "installtunnelservice ok=false "}},
      {"the service never runs", [](Fixture& f) { f.host.set_fault("service_never_running", ""); }, false,
       Eq("O túnel não subiu em 30 segundos."),
       {kStartLine, "installtunnelservice ok=true ", "uninstalltunnelservice ok=true "}},
      {"the service never runs, a stop requested", [](Fixture& f) { f.host.set_fault("service_never_running", ""); },
       true, Eq("O túnel não subiu em 30 segundos."),
       {kStartLine, "installtunnelservice ok=true ", "uninstalltunnelservice ok=true "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    // When the server hears that the session is over, the tunnel must be gone already and the
    // user must not yet have seen the failure.
    std::mutex seen_mutex;
    std::optional<Phase> phase_at_notice;
    bool host_clean_at_notice = false;
    Attempt a;
    f.server.on_request([&](const Received& r) {
      if (r.path != "/api/sessao/encerrar") return;
      // Asks for a regular file and not for mere existence, because one case puts a directory at
      // that path itself and the removal is not expected to take it away.
      const bool clean = f.host.services().empty() && f.host.rules().empty() && !fs::is_regular_file(config_path());
      std::lock_guard lock(seen_mutex);
      // The worker is waiting for the answer to this request, so the phase cannot move on while
      // the hook reads it.
      phase_at_notice = a.state->snapshot().phase;
      host_clean_at_notice = clean;
    });
    // With the stop already set, the failure must still win: the user sees the error in the code
    // entry and not a Finished text.
    if (c.stop_requested) a.stop->store(true);
    a.start();
    a.join();
    const auto phase = a.final_phase();
    ASSERT_TRUE(std::holds_alternative<CodeEntry>(phase)) << describe(phase);
    ASSERT_TRUE(std::get<CodeEntry>(phase).error);
    EXPECT_THAT(*std::get<CodeEntry>(phase).error, c.message);
    // No Working text for the removal.
    EXPECT_THAT(a.phase_trail(), ElementsAre(kChecking, kRedeeming, kTunnel, describe(phase)));
    // The notice is sent once, even though the session never reached Connected.
    EXPECT_EQ(f.server.paths(), (std::vector<std::string>{"/api/resgatar", "/api/sessao/encerrar"}));
    EXPECT_EQ(f.server.received().back().body, kTokenBody);
    {
      std::lock_guard lock(seen_mutex);
      ASSERT_TRUE(phase_at_notice);
      EXPECT_EQ(*phase_at_notice, Phase(Working{"Ligando a conexão segura..."}));
      EXPECT_TRUE(host_clean_at_notice);
    }
    EXPECT_FALSE(ran(f.host, "netsh", "add"));  // the rule is never opened for a failed tunnel
    EXPECT_TRUE(f.host.nothing_left());
    // The message is not logged.
    EXPECT_EQ(log_entries(), f.expected_log(c.log));
    EXPECT_FALSE(a.repaint->lock_was_held());
  }
}

// BeforeStart sets the flag before the worker runs; Redemption sets it while the worker waits for
// the server's answer.
enum class StopAt { Never, BeforeStart, Redemption };
// How the deadline at the end compares with the one at the switch to Connected.
enum class DeadlineAfter { Kept, Earlier };

// One way for a connected session to end. Without a poll reply the server keeps its default answer
// of an active session with 3600 s left.
struct EndCase {
  const char* name;
  std::uint64_t restante_seg;
  StopAt stop;
  std::optional<Reply> poll;
  std::string reason;
  bool first_turn;  // ends at the first turn, before any handshake check or poll
  DeadlineAfter deadline;
};

TEST(Worker, SessionEnds) {
  // The order of the tests within a turn shows here: a stop request wins over a passed deadline.
  // An inactive session ends at once whatever time comes with it, and the 99999 s must not move
  // the deadline. An active one with 0 s left moves the deadline to the present and ends for lack
  // of time.
  const std::vector<EndCase> cases = {
      {"no time left at connection", 0, StopAt::Never, std::nullopt, kTime, true, DeadlineAfter::Kept},
      {"stop requested before the attempt", 3600, StopAt::BeforeStart, std::nullopt, kUser, true,
       DeadlineAfter::Kept},
      {"stop requested while the code is redeemed", 3600, StopAt::Redemption, std::nullopt, kUser, true,
       DeadlineAfter::Kept},
      {"stop and a passed deadline in the same turn", 0, StopAt::BeforeStart, std::nullopt, kUser, true,
       DeadlineAfter::Kept},
      {"the server ends the session", 3600, StopAt::Never, Reply{200, SupportServer::estado_json(false, 99999)},
       kSupport, false, DeadlineAfter::Kept},
      {"a poll leaves no time", 3600, StopAt::Never, Reply{200, SupportServer::estado_json(true, 0)}, kTime, false,
       DeadlineAfter::Earlier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.set_redeem({200, SupportServer::resgate_json("tok-1", c.restante_seg)});
    if (c.poll) f.server.set_poll(*c.poll);
    Attempt a;
    // The hook runs before the answer goes out, so the flag is sure to be set when the worker
    // reads a valid redemption.
    if (c.stop == StopAt::Redemption)
      f.server.on_request([&](const Received& r) {
        if (r.path == "/api/resgatar") a.stop->store(true);
      });
    if (c.stop == StopAt::BeforeStart) a.stop->store(true);
    a.start();
    a.join();
    EXPECT_EQ(a.final_phase(), Phase(Finished{c.reason + kFinalLine}));
    // The set-up is never cut short by the stop request: the session is connected first.
    EXPECT_THAT(a.phase_trail(),
                ElementsAre(kChecking, kRedeeming, kTunnel, "Connected", kEnding, "Finished: " + c.reason + kFinalLine));
    const auto log = log_entries();
    // Guards the end() - 3 below, which would be out of range on a shorter log.
    ASSERT_GE(log.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
                ElementsAre(StartsWith("conectado como PC-RECEPCAO (10.66.0.2/32), "), "uninstalltunnelservice ok=true ",
                            "fim: " + c.reason));
    const auto paths = f.server.paths();
    EXPECT_EQ(paths.front(), "/api/resgatar");
    EXPECT_EQ(paths.back(), "/api/sessao/encerrar");
    EXPECT_EQ(count_path(paths, "/api/sessao/encerrar"), 1u);
    // A session that ends at its first turn sends just the redemption and the end notice, and
    // wg.exe has not run.
    if (c.first_turn) {
      EXPECT_EQ(paths.size(), 2u);
      EXPECT_THAT(f.host.journal_of("wg.exe"), SizeIs(0));
    }
    const auto connected = a.repaint->at_connected();
    ASSERT_TRUE(connected && connected->deadline);
    // The state keeps its deadline after the end, so the last value can still be compared with the
    // first.
    const auto last = a.state->snapshot().deadline;
    ASSERT_TRUE(last);
    if (c.deadline == DeadlineAfter::Kept)
      EXPECT_EQ(*last, *connected->deadline);
    else
      EXPECT_LT(*last, *connected->deadline);
    EXPECT_TRUE(f.host.nothing_left());
    EXPECT_FALSE(a.repaint->lock_was_held());
  }
}

TEST(Worker, FailedOrGarbledPollsChangeNothing) {
  // The status counts before the body: the 500 carries a well-formed end of session and is still
  // ignored. So is an inactive session without its remaining time, and -1 is no valid number of
  // seconds. An answer is used whole or not at all.
  for (const Reply& poll : {Reply{500, SupportServer::estado_json(false, 0)}, Reply{404, "", "text/plain"},
                            Reply{204, ""}, Reply{200, "garbage"}, Reply{200, "{\"ativa\": false}"},
                            Reply{200, "{\"ativa\": true, \"restante_seg\": -1}"}}) {
    SCOPED_TRACE(std::to_string(poll.status) + " " + poll.body);
    Fixture f;
    f.server.set_poll(poll);
    Attempt a;
    a.start();
    ASSERT_TRUE(a.wait_connected());
    // A request is recorded when it arrives, so the third one shows that the worker has dealt with
    // at least two answers and gone on.
    ASSERT_TRUE(a.wait_until([&](const SharedState&) { return count_path(f.server.paths(), "/api/sessao") >= 3; }));
    const auto s = a.state->snapshot();
    EXPECT_TRUE(std::holds_alternative<Connected>(s.phase));
    EXPECT_EQ(s.deadline, a.repaint->at_connected()->deadline);
    a.stop->store(true);
    a.join();
    EXPECT_EQ(a.final_phase(), Phase(Finished{kUser + kFinalLine}));
    // Nothing is logged about the polls.
    EXPECT_EQ(log_entries(), f.expected_log({kStartLine, "installtunnelservice ok=true ", "firewall ok=true Ok.",
                                             kConnectedLine, "uninstalltunnelservice ok=true ", "fim: " + kUser}));
  }
}

TEST(Worker, ASilentServerLetsTheSessionRunToItsDeadline) {
  Fixture f;
  f.server.set_redeem({200, SupportServer::resgate_json("tok-1", 3600)});
  // Each poll sets the deadline to one second from then, in place of the 3600 s of the connection.
  f.server.set_poll({200, SupportServer::estado_json(true, 1)});  // the last word before the silence
  Attempt a;
  a.start();
  // A deadline less than 5 s away can only come from a poll, as the connection's lay an hour
  // ahead. Stopping the server before that would leave the test waiting for the hour.
  ASSERT_TRUE(a.wait_until([](const SharedState& s) {
    return std::holds_alternative<Connected>(s.phase) && s.deadline && *s.deadline < Clock::now() + std::chrono::seconds(5);
  }));
  f.server.stop();
  a.join();
  // The end notice cannot be delivered either, and that must not keep the session from finishing
  // or the host from being cleaned up.
  EXPECT_EQ(a.final_phase(), Phase(Finished{kTime + kFinalLine}));
  EXPECT_TRUE(f.host.nothing_left());
}

TEST(Worker, PollsMoveTheDeadline) {
  Fixture f;
  // One second is enough for a poll to arrive, and short enough for the test to wait until it has
  // passed.
  f.server.set_redeem({200, SupportServer::resgate_json("tok-1", 1)});
  f.server.set_poll({200, SupportServer::estado_json(true, 7200)});
  Attempt a;
  a.start();
  ASSERT_TRUE(a.wait_connected());
  const Instant first = *a.repaint->at_connected()->deadline;
  // An empty optional compares as less than any value, so the test is false until there is a
  // deadline. The first deadline is the connection time plus 1 s and a poll's is at least that
  // time plus 7200 s, so they lie 7199 s or more apart, well above the 7000 asked for.
  ASSERT_TRUE(a.wait_until([&](const SharedState& s) { return s.deadline > first + std::chrono::seconds(7000); }));
  // Past the connection's deadline the session goes on: once the clock has passed it, two more
  // polls mean that later turns have tested the deadline.
  ASSERT_TRUE(a.wait_until([&](const SharedState&) { return Clock::now() > first; }));
  const auto polls = count_path(f.server.paths(), "/api/sessao");
  ASSERT_TRUE(a.wait_until([&](const SharedState&) { return count_path(f.server.paths(), "/api/sessao") >= polls + 2; }));
  EXPECT_TRUE(std::holds_alternative<Connected>(a.state->snapshot().phase));
  // The largest value saturates instead of overflowing.
  f.server.set_poll({200, SupportServer::estado_json(true, UINT64_MAX)});
  // Sums that wrapped would put the deadline in the past and end the session.
  ASSERT_TRUE(a.wait_until([](const SharedState& s) { return s.deadline == Instant::max(); }));
  a.stop->store(true);
  a.join();
  EXPECT_EQ(a.final_phase(), Phase(Finished{kUser + kFinalLine}));
}

TEST(Worker, LargestRemainingTimeConnects) {
  Fixture f;
  f.server.set_redeem({200, SupportServer::resgate_json("tok-1", UINT64_MAX)});
  Attempt a;
  a.start();
  ASSERT_TRUE(a.wait_connected());
  EXPECT_EQ(a.repaint->at_connected()->deadline, Instant::max());
  // The log shows the number as the server sent it; just the deadline is cut to the clock's limit.
  // This is still the last entry because handshake checks and polls write none.
  EXPECT_EQ(log_entries().back(), "conectado como PC-RECEPCAO (10.66.0.2/32), 18446744073709551615 s");
  a.stop->store(true);
  a.join();
  EXPECT_EQ(a.final_phase(), Phase(Finished{kUser + kFinalLine}));
}

TEST(Worker, DeadlineAdditionNeverOverflows) {
  using std::chrono::seconds;
  const Instant epoch{};
  const Instant before_epoch = epoch - std::chrono::hours(1);  // a clock may count from anywhere
  // The largest number of whole seconds that can be added to the epoch, with the fraction cut off.
  // On a clock of 64-bit nanoseconds it is 9223372036: one more passes the limit.
  const auto fits = static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(Instant::max() - epoch).count());
  // The rows stand on both sides of each limit: max() - 1 s plus 1 lands exactly on max(), plus 2
  // is held there. Starting points before the epoch matter because max() - now overflows for them.
  // UINT64_MAX read as a signed number would be -1 and give a deadline one second in the past.
  const struct {
    Instant now;
    std::uint64_t seconds;
    Instant expected;
  } cases[] = {
      {epoch, 0, epoch},
      {epoch, 90, epoch + seconds(90)},
      {before_epoch, 90, before_epoch + seconds(90)},
      {before_epoch, UINT64_MAX, Instant::max()},
      {Instant::min(), 1, Instant::min() + seconds(1)},
      {Instant::min(), UINT64_MAX, Instant::max()},
      {epoch, fits, epoch + seconds(fits)},
      {epoch, fits + 1, Instant::max()},
      {Instant::max() - seconds(1), 1, Instant::max()},
      {Instant::max() - seconds(1), 2, Instant::max()},
      {Instant::max(), 0, Instant::max()},
      {Instant::max(), UINT64_MAX, Instant::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.now.time_since_epoch().count()) + " + " + std::to_string(c.seconds) + " s");
    EXPECT_EQ(saturating_deadline(c.now, c.seconds), c.expected);
  }
}

// The four faults are cleared before arrange runs, so an empty arrange means the host's default
// handshake. Removed tools are not put back that way.
struct HandshakeStep {
  const char* name;
  std::function<void(WinHost&)> arrange;
  bool recent;
};

TEST(Worker, HandshakeStateFollowsEachCheck) {
  // The order counts. The missing wg.exe stays missing until the step that installs WireGuard
  // again, and the missing wireguard.exe comes last because the teardown has to run without it.
  // The recent handshakes in between make sure that a later false comes from its own step and is
  // not left over.
  const std::vector<HandshakeStep> steps = {
      {"a handshake 5 s ago", [](WinHost&) {}, true},
      {"180 s ago", [](WinHost& h) { h.set_fault("handshake_age", "180"); }, false},
      {"in the future", [](WinHost& h) { h.set_fault("handshake_age", "-100"); }, true},
      {"none yet", [](WinHost& h) { h.set_fault("handshake_none"); }, false},
      {"a recent one again", [](WinHost&) {}, true},
      {"garbage", [](WinHost& h) { h.set_fault("handshake_garbage", "interface: karvelo"); }, false},
      {"wg.exe fails", [](WinHost& h) { h.set_fault("wg_fail", "Unable to access interface"); }, false},
      {"wg.exe missing beside wireguard.exe", [](WinHost& h) { h.remove_tool("wg.exe"); }, false},
      {"wg.exe back", [](WinHost& h) { h.install_wireguard(); }, true},
      {"wireguard.exe missing", [](WinHost& h) { h.remove_tool("wireguard.exe"); }, false},
  };
  Fixture f;
  Attempt a;
  a.start();
  ASSERT_TRUE(a.wait_connected());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const char* fault : {"handshake_age", "handshake_none", "handshake_garbage", "wg_fail"})
      f.host.clear_fault(fault);
    step.arrange(f.host);
    // Each check rewrites the flag and then repaints. The check after the one that may have been
    // running while the host changed saw the change.
    const int repaints = a.repaint->count();
    ASSERT_TRUE(a.wait_until([&](const SharedState&) { return a.repaint->count() >= repaints + 2; }));
    EXPECT_EQ(a.state->snapshot().handshake_recent, step.recent);
  }
  a.stop->store(true);
  a.join();
  EXPECT_FALSE(a.repaint->lock_was_held());
  // wg.exe beside wireguard.exe, run by its path.
  const auto checks = f.host.journal_of("wg.exe");
  ASSERT_FALSE(checks.empty());
  // The third value is the path it was started by, which shows that the worker did not leave the
  // choice to the search path.
  EXPECT_EQ(checks[0], (Invocation{"wg.exe", {"show", "karvelo", "latest-handshakes"},
                                   path_text(f.host.program_files() / "WireGuard" / "wg.exe")}));
  // Without wireguard.exe the service manager removes the service.
  EXPECT_TRUE(f.host.nothing_left());
}

#ifdef _WIN32
bool process_ended(int pid) {
  const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;  // no such process any more
  // A process handle is signalled once the process has ended. The zero timeout just reads that
  // state without waiting, and needs no right but SYNCHRONIZE.
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}
#else
bool process_ended(int pid) {
  // The file reads "pid (name) state ...", and the name may itself hold spaces or brackets, hence
  // the search for the last one. In "42 (wg.exe) Z 1" it is at index 10 and the state at 12. Z is
  // a process that has ended but was not yet collected by its parent, so it counts as ended; an
  // empty text means that the process is gone.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}
#endif

TEST(Worker, AHangingWgExeCountsAsNoHandshakeAndTheSessionStillEnds) {
  struct Case {
    const char* name;
    std::uint64_t restante_seg;
    bool user_stops;
    std::string reason;
  };
#ifdef _WIN32
  // Under Wine a program takes a good part of a second to start: room for two checks to begin.
  constexpr std::uint64_t kDeadline = 8;
  constexpr auto kCheckLimit = std::chrono::milliseconds(1500);
#else
  // Two checks of 200 ms fit into this second, so the wait for a second check can succeed before
  // the deadline ends the session.
  constexpr std::uint64_t kDeadline = 1;
  constexpr auto kCheckLimit = std::chrono::milliseconds(200);
#endif
  const Case cases[] = {
      {"the deadline passes", kDeadline, false, kTime},
      {"the user ends it", 3600, true, kUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.host.set_fault("wg_hang");
    f.server.set_redeem({200, SupportServer::resgate_json("tok-1", c.restante_seg)});
    f.server.set_poll({500, ""});  // the deadline stays where the connection put it
    Timings t = fast_timings();
    // Without a short limit the first hanging check would hold the worker's turn, and neither the
    // deadline nor the stop could be tested meanwhile.
    t.handshake_check_timeout = kCheckLimit;
    Attempt a(t);
    a.start();
    ASSERT_TRUE(a.wait_connected());
    // A hanging wg.exe and its child give two process numbers per check. Four of them mean that
    // the second check has begun, so the first ran out of time and the session went on.
    ASSERT_TRUE(a.wait_until([&](const SharedState&) { return f.host.hung_pids().size() >= 4; }));
    EXPECT_FALSE(a.state->snapshot().handshake_recent);
    if (c.user_stops) a.stop->store(true);
    // A longer limit than usual, since a hanging check may have to run out before the worker sees
    // the stop.
    a.join(std::chrono::seconds(20));
    EXPECT_EQ(a.final_phase(), Phase(Finished{c.reason + kFinalLine}));
    EXPECT_TRUE(f.host.nothing_left());
    // Each check that ran out of time took wg.exe and the child it started with it.
    for (const int pid : f.host.hung_pids()) EXPECT_TRUE(process_ended(pid)) << pid;
  }
}

TEST(Worker, EachTurnChecksTheHandshakeBeforeItPolls) {
  // With both due at every turn, a turn runs the check and then the poll.
  Timings t = fast_timings();
  t.handshake_check_interval = std::chrono::milliseconds(0);
  t.session_poll_interval = std::chrono::milliseconds(0);
  Fixture f;
  Attempt a(t);
  std::mutex m;
  std::vector<std::size_t> checks_at_poll;
  f.server.on_request([&](const Received& r) {
    if (r.path != "/api/sessao") return;
    // The worker waits for this poll's answer, so no check can start while the journal is read and
    // the count is exact.
    const auto checks = f.host.journal_of("wg.exe").size();
    std::lock_guard lock(m);
    checks_at_poll.push_back(checks);
  });
  a.start();
  ASSERT_TRUE(a.wait_until([&](const SharedState&) { return count_path(f.server.paths(), "/api/sessao") >= 5; }));
  a.stop->store(true);
  a.join();
  std::lock_guard lock(m);
  // The first poll has seen one check, the second two, and so on. A poll before its turn's check
  // would find one fewer, and a turn without a poll would leave one too many.
  for (std::size_t i = 0; i < checks_at_poll.size(); ++i) EXPECT_EQ(checks_at_poll[i], i + 1) << "poll " << i;
}

// The first poll waits one poll interval after the switch to Connected; the handshake check does not.
TEST(Worker, TheFirstPollComesOneIntervalAfterConnecting) {
  Fixture f;
  std::mutex m;
  // Shared by both blocks. The first block makes no poll, so the value is still empty when the
  // second one starts.
  std::optional<Instant> first_poll;
  f.server.on_request([&](const Received& r) {
    std::lock_guard lock(m);
    if (r.path == "/api/sessao" && !first_poll) first_poll = Clock::now();
  });
  {
    // An interval longer than the test: many turns, each with its check, and not one poll.
    Timings t = fast_timings();
    t.handshake_check_interval = std::chrono::milliseconds(0);
    t.session_poll_interval = std::chrono::hours(1);
    Attempt a(t);
    a.start();
    // Five checks stand for at least five turns, each of them a chance for a poll that came too
    // early.
    ASSERT_TRUE(a.wait_until([&](const SharedState&) { return f.host.journal_of("wg.exe").size() >= 5; }));
    a.stop->store(true);
    a.join();
    EXPECT_EQ(count_path(f.server.paths(), "/api/sessao"), 0u);
  }
  {
    Timings t = fast_timings();
    t.session_poll_interval = std::chrono::milliseconds(150);
    Attempt a(t);
    a.start();
    ASSERT_TRUE(a.wait_until([&](const SharedState&) { return count_path(f.server.paths(), "/api/sessao") >= 1; }));
    a.stop->store(true);
    a.join();
    const auto connected = a.repaint->requested_at(
        [](const SharedState& s) { return std::holds_alternative<Connected>(s.phase); });
    ASSERT_TRUE(connected);
    std::lock_guard lock(m);
    ASSERT_TRUE(first_poll);
    // No tolerance is needed: the wait has to start no earlier than the repaint of Connected, and
    // the request's way to the server can only add time.
    EXPECT_GE(*first_poll - *connected, t.session_poll_interval);
  }
}

TEST(Worker, ASecondSessionShowsOnlyItsOwnValues) {
  Fixture f;
  Attempt a;
  a.start();
  // Waits for a true flag on purpose: a second session that failed to reset it would otherwise go
  // unnoticed.
  ASSERT_TRUE(a.wait_until([](const SharedState& s) { return s.handshake_recent; }));
  a.stop->store(true);
  a.join();
  // The ended session's values stay until the next switch to Connected.
  const auto ended = a.state->snapshot();
  EXPECT_EQ(ended.computer_name, "PC-RECEPCAO");
  EXPECT_TRUE(ended.handshake_recent);
  ASSERT_TRUE(ended.deadline);

  f.server.set_redeem({200, SupportServer::resgate_json("tok-2", 60, "10.66.0.1/32", "PC-FINANCEIRO")});
  // Both sessions share the flag; left set, it would end the second one at its first turn.
  a.stop->store(false);
  a.start();
  // Index 1 is the second switch to Connected, as the first one is still recorded.
  ASSERT_TRUE(a.wait_until([&](const SharedState&) { return a.repaint->at_connected(1).has_value(); }));
  const auto second = *a.repaint->at_connected(1);
  EXPECT_EQ(second.computer_name, "PC-FINANCEIRO");
  EXPECT_FALSE(second.handshake_recent);
  ASSERT_TRUE(second.deadline);
  // Though it starts later, 60 s must give an earlier deadline than the first session's 3600 s.
  // Keeping the later of the two would be wrong.
  EXPECT_LT(*second.deadline, *ended.deadline);
  a.stop->store(true);
  a.join();
}

TEST(Worker, TwoAttemptsUseNewKeysAndReadTheAddressAfresh) {
  Fixture f;
  SupportServer second;
  Attempt a;
  f.server.set_redeem({400, "{\"erro\": \"x\"}"});
  a.start();
  a.join();
  {
    // Set between two attempts of the same process, so an address read once at start-up would send
    // the second to the old server. The slashes at the end must go: the expected log has the
    // address without them.
    ScopedEnv moved("KARVELO_URL", second.url() + "///");
    second.set_redeem({400, "{\"erro\": \"y\"}"});
    a.start();
    // The join stays inside the block, so that the changed address lasts for the whole attempt.
    a.join();
  }
  ASSERT_EQ(f.server.received().size(), 1u);
  ASSERT_EQ(second.received().size(), 1u);
  const std::regex key(R"re("chave_publica": "([A-Za-z0-9+/]{43}=)")re");
  std::smatch m1, m2;
  const auto b1 = f.server.received()[0].body, b2 = second.received()[0].body;
  ASSERT_TRUE(std::regex_search(b1, m1, key));
  ASSERT_TRUE(std::regex_search(b2, m2, key));
  // Even a refused attempt uses up its key pair; the next one must not send the same public key
  // again.
  EXPECT_NE(m1[1].str(), m2[1].str());
  EXPECT_EQ(log_entries(), (std::vector<std::string>{"inicio da conexao (" + f.server.url() + ")", "codigo recusado: x",
                                                     "inicio da conexao (" + second.url() + ")", "codigo recusado: y"}));
}

TEST(Handshake, ReadingTheLatestHandshake) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using WallClock = std::chrono::system_clock;
  // A round number makes the ages easy to read: 1799999821 is 179 s before it and still recent,
  // 1799999820 is 180 s before it and no longer is.
  const WallClock::time_point now{seconds(1'800'000'000)};
  const WallClock::time_point epoch{};
  // The second piece of the output is the time, and anything but digits with at most one plus sign
  // counts as no handshake. Rounding matters at the edges: 999 ms past now still gives an age of
  // 179 s, and 1 ms before 1970 has to become second -1, since cutting it to 0 would make a
  // handshake at 1 look recent. The \x literals are split because a hex escape would take in the
  // digits after it.
  const struct {
    std::string output;
    WallClock::time_point wall;
    bool recent;
  } cases[] = {
      {"peerkey=\t1799999821", now, true},   // 179 s
      {"peerkey=\t1799999820", now, false},  // 180 s
      {"peerkey=\t1800000500", now, true},   // in the future
      {"peerkey=\t18446744073709551615", now, true},  // the largest value, in the future
      {"peerkey=\t+1799999990", now, true},  // a plus sign is accepted
      {"peerkey=\t+0001799999990", now, true},
      {"peerkey=\t0", now, false},  // no handshake yet
      {"peerkey=\t+0", now, false},
      {"peerkey=\t+", now, false},
      {"peerkey=\t-", now, false},
      {"peerkey=\t-5", now, false},
      {"peerkey=\t++5", now, false},
      {"peerkey=\t+-5", now, false},
      {"peerkey=\t1799999990+", now, false},
      {"peerkey=\t17999x9990", now, false},
      {"peerkey=\t999999999999999999999", now, false},  // 21 digits
      {"peerkey=\t18446744073709551616", now, false},   // one above 64 bits
      {"peerkey=", now, false},
      {"", now, false},
      {"1799999990", now, false},  // the first piece is the key, whatever it looks like
      {"peerkey=\n\n  1799999990\nother 0", now, true},  // any white space separates
      {"peerkey=\xE3\x80\x80" "1799999990", now, true},  // Unicode white space too
      {"peerkey=\xC2\xA0" "1799999990", now, true},
      {"peerkey=\t1799999990 trailing", now, true},
      // The wall clock in whole seconds, rounded down; before 1970 nothing is recent.
      {"peerkey=\t1799999821", now + milliseconds(999), true},
      {"peerkey=\t1799999820", now + milliseconds(999), false},
      {"peerkey=\t1", epoch, true},
      {"peerkey=\t1", epoch - seconds(1), false},
      {"peerkey=\t1", epoch - milliseconds(1), false},
      {"peerkey=\t18446744073709551615", epoch - seconds(1), false},
  };
  // The time is printed in milliseconds, as whole seconds would hide what sets the rounding cases
  // apart.
  for (const auto& c : cases)
    EXPECT_EQ(handshake_is_recent(c.output, c.wall), c.recent)
        << c.output << " at " << std::chrono::duration_cast<milliseconds>(c.wall.time_since_epoch()).count() << " ms";
}

}  // namespace
}  // namespace karvelo
