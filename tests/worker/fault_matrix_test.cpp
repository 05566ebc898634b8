// Whatever fails outside the program, an attempt must end with the right screen and leave no
// tunnel service, firewall rule or configuration file behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "attempt.h"
#include "session/files.h"
#include "support/winhost.h"
#include "support_server.h"

namespace karvelo {
namespace {

namespace fs = std::filesystem;
using namespace test;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Message = ::testing::Matcher<const std::string&>;

enum class End { CodeEntry, Finished };

// Besides being the expected text, it tells the test which rows need the user's stop: those whose
// matcher accepts it.
const std::string kUser = "Acesso encerrado por você.\nA conexão foi desfeita e o firewall voltou ao normal.";

// Members go in reverse order at the end of a case: the trusted root, then the server, then the
// host. roots stays empty unless a row installs from the package.
struct World {
  WinHost host;
  SupportServer server;
  std::optional<TrustedPackageRoot> roots;
};

struct Step {
  const char* name;
  // Runs after WireGuard is installed on the host and before the attempt starts, so a row can
  // remove or break what the plain case has.
  std::function<void(World&)> arrange;
  End end;
  Message message;  // of the CodeEntry error, or the Finished message
  int notices = 1;  // end-of-session notices the server gets: one for every redeemed code that reaches it
  std::function<void(World&)> during = nullptr;  // once connected, before the user's stop
};

fs::path package_file(const char* name) { return fs::path(KARVELO_BINARY_DIR) / "package" / name; }

// WireGuard missing, its signed package on the server, the package's test root trusted.
void install_from_package(World& w) {
  // The test has already installed WireGuard on the host, and only a missing one makes the attempt
  // fetch the package.
  fs::remove_all(w.host.program_files() / "WireGuard");
  w.server.set_package(read_file(package_file("wireguard.msi")));
  // Kept in World because the worker checks the package later, during the attempt, and the root
  // must still be trusted then.
  w.roots.emplace(package_file("root.pem"));
}

// Left out: `sc` missing, or its query failing for an installed service. The removal then cannot see
// the tunnel service and skips it, as it must; the start-up cleanup cannot see it either. Likewise
// `netsh` vanishing during a session: nothing can delete the rule then.
std::vector<Step> steps() {
  const Message user = Eq(kUser);
  return {
      {"everything works", [](World&) {}, End::Finished, user},
      // WireGuard and its installation.
      {"installed from the signed package", install_from_package, End::Finished, user},
      {"package missing on the server", [](World& w) { fs::remove_all(w.host.program_files() / "WireGuard"); },
       End::CodeEntry, StartsWith("Falha ao baixar o WireGuard: "), 0},
      {"server unreachable for the package",
       [](World& w) {
         install_from_package(w);
         // With WireGuard missing, the stopped server is noticed at the download. The row "server
         // unreachable" keeps WireGuard, so there the same stop shows up when the code is
         // redeemed.
         w.server.stop();
       },
       End::CodeEntry, StartsWith("Falha ao baixar o WireGuard: "), 0},
      {"package not signed",
       [](World& w) {
         install_from_package(w);
         w.server.set_package("<html>not a package</html>");
       },
       End::CodeEntry, StartsWith("Falha ao baixar o WireGuard: "), 0},
      {"package by another publisher",
       [](World& w) {
         install_from_package(w);
         w.server.set_package(read_file(package_file("other-publisher.msi")));
       },
       End::CodeEntry, StartsWith("Falha ao baixar o WireGuard: "), 0},
      {"a folder where the package goes",
       [](World& w) {
         install_from_package(w);
         // A folder on the package file's own path is a local fault, so the message must not blame
         // the download.
         fs::create_directories(package_folder().value() / "karvelo-wireguard.msi");
       },
       End::CodeEntry, AllOf(Not(IsEmpty()), Not(StartsWith("Falha ao baixar o WireGuard: "))), 0},
      {"msiexec fails but installs",
       [](World& w) {
         install_from_package(w);
         // The tool reports failure, yet WireGuard is there afterwards and the session must run:
         // the result counts, not the exit code.
         w.host.set_fault("msiexec", "fail_installs");
       },
       End::Finished, user},
      {"msiexec installs nothing",
       [](World& w) {
         install_from_package(w);
         w.host.set_fault("msiexec", "fail_nothing");
         w.host.set_fault("msiexec_output", "Erro 1603");
       },
       End::CodeEntry, StartsWith("Não foi possível instalar o WireGuard (Erro 1603). "), 0},
      {"msiexec succeeds but installs nothing",
       [](World& w) {
         install_from_package(w);
         // The reverse case: success is reported but nothing is installed, so the attempt must
         // still fail. No output is set, hence the empty parentheses in the message.
         w.host.set_fault("msiexec", "ok_nothing");
       },
       End::CodeEntry, StartsWith("Não foi possível instalar o WireGuard (). "), 0},
      {"msiexec missing",
       [](World& w) {
         install_from_package(w);
         w.host.remove_tool("msiexec");
       },
       End::CodeEntry, StartsWith("Não foi possível instalar o WireGuard ("), 0},
      {"not an Intel/AMD computer",
       [](World& w) {
         fs::remove_all(w.host.program_files() / "WireGuard");
         set_env("PROCESSOR_ARCHITECTURE", "ARM64");
       },
       End::CodeEntry, StartsWith("Este computador (ARM64)"), 0},
      // The support server.
      {"code refused", [](World& w) { w.server.set_redeem({400, "{\"erro\": \"Código inválido.\"}"}); },
       End::CodeEntry, Eq("Código inválido."), 0},
      {"server error page", [](World& w) { w.server.set_redeem({502, "<html/>", "text/html"}); }, End::CodeEntry,
       Eq("Erro 502 Bad Gateway no servidor."), 0},
      {"server unreachable", [](World& w) { w.server.stop(); }, End::CodeEntry,
       StartsWith("Sem comunicação com o servidor do suporte ("), 0},
      {"answer not a Resgate", [](World& w) { w.server.set_redeem({200, "[1, 2]"}); }, End::CodeEntry,
       StartsWith("Resposta inválida do servidor: "), 0},
      {"line break in a tunnel value",
       [](World& w) {
         // The doubled backslash leaves \n for the JSON parser, so the line break appears only in
         // the decoded value, where it could start a [Peer] section in the configuration. The code
         // is already redeemed by then, so the default of one notice holds.
         w.server.set_redeem({200, SupportServer::resgate_json("t", 60, "10.66.0.1/32\\n[Peer]")});
       },
       End::CodeEntry, Not(IsEmpty())},
      // The program folder and the configuration file.
      {"a file where the folder goes",
       [](World& w) { write_file(w.host.program_data() / "Karvelo", "x"); }, End::CodeEntry, Not(IsEmpty())},
      {"a folder where the file goes", [](World&) { fs::create_directories(config_path()); }, End::CodeEntry,
       StartsWith("Não foi possível gravar a configuração: ")},
      {"icacls fails", [](World& w) { w.host.set_fault("icacls_fail", ""); }, End::Finished, user},
      {"icacls missing", [](World& w) { w.host.remove_tool("icacls"); }, End::Finished, user},
      // The tunnel service.
      {"tunnel refused", [](World& w) { w.host.set_fault("install_refuse", "Invalid configuration"); },
       End::CodeEntry, Eq("O WireGuard não aceitou o túnel: Invalid configuration")},
      {"tunnel refused silently", [](World& w) { w.host.set_fault("install_refuse", ""); }, End::CodeEntry,
       Eq("O WireGuard não aceitou o túnel: ")},
      {"service never runs", [](World& w) { w.host.set_fault("service_never_running", ""); }, End::CodeEntry,
       Eq("O túnel não subiu em 30 segundos.")},
      {"service runs late", [](World& w) { w.host.set_fault("running_after", "4"); }, End::Finished, user},
      {"sc config fails", [](World& w) { w.host.set_fault("sc_config_fail", ""); }, End::Finished, user},
      // The firewall.
      {"rule add fails", [](World& w) { w.host.set_fault("rule_add_fail", "Falha"); }, End::Finished, user},
      {"netsh missing", [](World& w) { w.host.remove_tool("netsh"); }, End::Finished, user},
      // The running session.
      {"wg.exe fails", [](World& w) { w.host.set_fault("wg_fail", "Unable to access interface"); }, End::Finished, user},
      {"wg.exe prints garbage", [](World& w) { w.host.set_fault("handshake_garbage", "lixo total"); }, End::Finished, user},
      {"wg.exe missing", [](World& w) { w.host.remove_tool("wg.exe"); }, End::Finished, user},
      {"no handshake yet", [](World& w) { w.host.set_fault("handshake_none"); }, End::Finished, user},
      {"polls fail", [](World& w) { w.server.set_poll({500, ""}); }, End::Finished, user},
      {"server ends the session", [](World& w) { w.server.set_poll({200, SupportServer::estado_json(false, 9)}); },
       End::Finished, StartsWith("O suporte encerrou o acesso.\n")},
      {"server gone during the session", [](World&) {}, End::Finished, user, 0,
       [](World& w) { w.server.stop(); }},
      {"WireGuard removed during the session", [](World&) {}, End::Finished, user, 1,
       [](World& w) { fs::remove_all(w.host.program_files() / "WireGuard"); }},
      // The teardown.
      {"uninstall fails", [](World& w) { w.host.set_fault("uninstall_fail", "falhou"); }, End::Finished, user},
      {"uninstall fails after the server ended the session",
       [](World& w) {
         w.host.set_fault("uninstall_fail", "falhou");
         // The failed removal must not hide why the session ended: the server's message stays.
         w.server.set_poll({200, SupportServer::estado_json(false, 9)});
       },
       End::Finished, StartsWith("O suporte encerrou o acesso.\n")},
      {"uninstall fails after a refused tunnel",
       [](World& w) {
         w.host.set_fault("service_never_running", "");
         // Two faults in one attempt: the service that never runs decides the message, not the
         // failed removal after it.
         w.host.set_fault("uninstall_fail", "falhou");
       },
       End::CodeEntry, Eq("O túnel não subiu em 30 segundos.")},
  };
}

// GoogleTest finds this through the type's namespace; without it a failing row would print the
// Step as raw bytes.
void PrintTo(const Step& step, std::ostream* os) { *os << step.name; }

// "not an Intel/AMD computer" -> "NotAnIntelAMDComputer": each row's case is named after it.
std::string case_name(const char* name) {
  std::string out;
  bool word_start = true;
  for (const char* c = name; *c != '\0'; ++c) {
    // The cast matters, as isalnum is undefined for a negative char. Other characters are dropped
    // because GoogleTest takes only letters, digits and underscores in these names.
    if (!std::isalnum(static_cast<unsigned char>(*c))) {
      word_start = true;
      continue;
    }
    // Only a word's first letter changes: "wg.exe fails" gives "WgExeFails". The names must be
    // unique, so two rows may not differ in punctuation alone.
    out.push_back(word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c);
    word_start = false;
  }
  return out;
}

class FaultMatrix : public ::testing::TestWithParam<Step> {};

TEST_P(FaultMatrix, NothingIsLeftBehind) {
  const Step& step = GetParam();
#ifdef _WIN32
  if (std::string_view(step.name) == "a folder where the package goes")
    GTEST_SKIP() << "Wine opens an empty folder in the package's place as a file and deletes it "
                    "(Windows refuses to open a folder without backup semantics)";
#endif
  World w;
  w.host.install_wireguard();
  // The address is read before arrange runs, since some rows stop the server there.
  ScopedEnv url("KARVELO_URL", w.server.url());
  step.arrange(w);
  // Declared last, so it is destroyed first: when an ASSERT leaves the test early, its destructor
  // stops and joins the worker while the server, the host and the address are still in place.
  Attempt a;
  a.start();
  // Rows that the server ends must not get the user's stop as well, since it could come first and
  // change the message. Their matcher wants "O suporte encerrou o acesso." at the start, which
  // kUser lacks, so they skip this block.
  if (step.end == End::Finished && step.message.Matches(kUser)) {
    ASSERT_TRUE(a.wait_connected());
    // Between the wait and the stop, so that the fault strikes a running session.
    if (step.during) step.during(w);
    a.stop->store(true);
  }
  a.join();
  const Phase phase = a.final_phase();
  if (step.end == End::CodeEntry) {
    ASSERT_TRUE(std::holds_alternative<CodeEntry>(phase)) << describe(phase);
    // Fatal, because the next line reads the optional error.
    ASSERT_TRUE(std::get<CodeEntry>(phase).error);
    EXPECT_THAT(*std::get<CodeEntry>(phase).error, step.message);
  } else {
    ASSERT_TRUE(std::holds_alternative<Finished>(phase)) << describe(phase);
    EXPECT_THAT(std::get<Finished>(phase).message, step.message);
  }
  // Holds for the rows where the uninstall command fails too: the service must be gone all the
  // same.
  EXPECT_TRUE(w.host.services().empty());
  EXPECT_TRUE(w.host.rules().empty());
  // symlink_status does not follow a link, so even a link to nothing counts as left behind. The
  // row that puts a folder at this path must end without it too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(config_path())));
  const auto paths = w.server.paths();
  // A redeemed code is owed a notice even if the tunnel never came up: "tunnel refused" expects 1,
  // "code refused" 0.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/sessao/encerrar"), step.notices);
  EXPECT_FALSE(a.repaint->lock_was_held());
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(steps()),
                         [](const auto& row_info) { return case_name(row_info.param.name); });

}  // namespace
}  // namespace karvelo
