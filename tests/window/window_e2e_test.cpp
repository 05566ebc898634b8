// The real program end to end: its window on a private Xvfb display, real key presses, the window
// manager's close request, the development support server and the simulated Windows host. WireGuard
// starts missing, so every connection also downloads, verifies and installs the signed package.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"
#include "support/winhost.h"
#include "worker/support_server.h"

namespace karvelo::test {
namespace {

const std::string SERVICE = "WireGuardTunnel$karvelo";
const std::string RULE = "Karvelo (temporario)";

bool has_service(const WinHost& host) {
  const auto services = host.services();
  return std::any_of(services.begin(), services.end(), [](const ServiceInfo& s) { return s.name == SERVICE; });
}

class WindowTest : public ::testing::Test {
 protected:
  TempDir dir_;
  WinHost host_;
  VirtualDisplay display_;
};

// Types the code the way a user does: into the field, then Enter.
void enter_code(Atrivo& app, const std::string& typed) {
  app.key("Tab");  // the field is the window's first stop
  app.type(typed);
  app.key("Return");
}

TEST_F(WindowTest, ConnectsWithTypedCodeAndEndsWhenTheWindowIsClosed) {
  DevServer server(dir_.path(), {"--code", "123456", "--restante", "3600"});
  host_.set_fault("handshake_none");  // the status line waits first
  Atrivo app(dir_.path(), server.url());

  ASSERT_TRUE(app.wait_for_note("CodeEntry")) << app.last_note();
  app.screenshot("code-entry");

  enter_code(app, "123 456");
  ASSERT_TRUE(app.wait_for_note("Connected")) << app.last_note();
  app.screenshot("connected-waiting");

  // The server got the redemption of the typed digits with a public key.
  const auto redeemed = server.requests_to("/api/resgatar");
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_EQ(redeemed[0].method, "POST");
  EXPECT_NE(redeemed[0].body.find("\"codigo\": \"123456\""), std::string::npos) << redeemed[0].body;
  EXPECT_NE(redeemed[0].body.find("\"chave_publica\": \""), std::string::npos) << redeemed[0].body;
  EXPECT_EQ(server.requests_to("/baixar/wireguard.msi").size(), 1u) << "WireGuard was installed first";

  // The host has the tunnel service, running and on demand, and the firewall rule.
  const auto services = host_.services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name, SERVICE);
  EXPECT_EQ(services[0].state, "RUNNING");
  EXPECT_EQ(services[0].start_type, "DEMAND_START");
  const auto rules = host_.rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, RULE);
  EXPECT_EQ(rules[0].remoteip, "10.66.0.1");

  // A handshake turns the status line green.
  host_.clear_fault("handshake_none");
  ASSERT_TRUE(app.wait_for_note("Connected handshake")) << app.last_note();
  app.screenshot("connected");

  // Closing the window ends the session first; the window then closes by itself.
  app.request_close();
  const auto code = app.process().wait(120s);
  ASSERT_TRUE(code) << "the window did not close after the session ended";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(app.last_note(), "Finished") << "the last frame showed the end of the session";
  const auto notes = app.frame_notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "Working"), notes.end());
  EXPECT_TRUE(host_.nothing_left());
  ASSERT_TRUE(eventually([&] { return server.requests_to("/api/sessao/encerrar").size() == 1; }));
  const auto log = host_.log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "fim: Acesso encerrado por você."), log.end());
}

TEST_F(WindowTest, RefusedCodeShowsTheServersMessage) {
  DevServer server(dir_.path(), {"--code", "123456"});
  Atrivo app(dir_.path(), server.url());
  ASSERT_TRUE(app.wait_for_note("CodeEntry"));

  enter_code(app, "654321");
  ASSERT_TRUE(app.wait_for_note("CodeEntry error")) << app.last_note();
  app.screenshot("refused");

  const auto redeemed = server.requests_to("/api/resgatar");
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_EQ(redeemed[0].status, 400);
  EXPECT_FALSE(has_service(host_));
  EXPECT_TRUE(host_.rules().empty());
  const auto log = host_.log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "codigo recusado: Código inválido ou já utilizado."), log.end());

  // Closing the code entry closes at once.
  app.request_close();
  const auto code = app.process().wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

TEST_F(WindowTest, CloseDuringTheStartUpCheckWaitsForTheCleanup) {
  host_.add_service(SERVICE, "RUNNING");  // left by an earlier run
  host_.add_rule(RULE, "10.66.0.1");
  ToolGate gate(dir_.path(), host_.bin_dir() / "sc");  // the cleanup's first query waits here
  DevServer server(dir_.path());
  Atrivo app(dir_.path(), server.url());

  ASSERT_TRUE(app.wait_for_note("Working"));
  app.window();
  ASSERT_TRUE(app.wait_for_frames(3));  // the spinner keeps the frames coming
  app.screenshot("verifying");

  app.request_close();
  // Frames that began after the request have seen it; the window stayed open.
  ASSERT_TRUE(app.wait_for_frames(5));
  EXPECT_TRUE(app.process().running());
  EXPECT_TRUE(app.window_exists());
  EXPECT_EQ(app.last_note(), "Working");
  EXPECT_TRUE(has_service(host_)) << "the cleanup has not run yet";

  gate.open();
  const auto code = app.process().wait(120s);
  ASSERT_TRUE(code) << "the window did not close after the cleanup";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(app.last_note(), "CodeEntry");
  EXPECT_TRUE(host_.nothing_left());
  const auto log = host_.log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "limpando tunel de execucao anterior"), log.end());
  EXPECT_TRUE(server.requests().empty()) << "no connection was started";
}

TEST_F(WindowTest, FinishedScreenOffersANewConnectionAndClosing) {
  DevServer server(dir_.path(), {"--code", "111111"});
  Atrivo app(dir_.path(), server.url());
  ASSERT_TRUE(app.wait_for_note("CodeEntry"));

  // First session: ended by the user's button.
  enter_code(app, "111111");
  ASSERT_TRUE(app.wait_for_note("Connected handshake")) << app.last_note();
  app.click(72, 150);  // "  Encerrar agora  "
  ASSERT_TRUE(app.wait_for_note("Finished")) << app.last_note();
  app.screenshot("finished");
  EXPECT_TRUE(host_.nothing_left());

  // "Nova conexão" from the keyboard: up to the row, right to the second button, Enter.
  app.key("Up");
  app.key("Right");
  app.key("Return");
  ASSERT_TRUE(app.wait_for_note("CodeEntry")) << app.last_note();
  app.screenshot("code-entry-again");

  // Second session: ended by the support side.
  const std::string code = server.issue_code();
  app.key("Tab");
  app.type(code);
  app.click(300, 300);  // away from the field: it gives up the keyboard
  app.key("Down");      // to "  Conectar  "
  app.key("space");
  ASSERT_TRUE(app.wait_for_note("Connected handshake")) << app.last_note();
  server.end_sessions();
  ASSERT_TRUE(app.wait_for_note("Finished", 120s)) << app.last_note();  // noticed at the next poll
  app.screenshot("finished-by-support");
  const auto log = host_.log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "fim: O suporte encerrou o acesso."), log.end());
  EXPECT_TRUE(host_.nothing_left());

  // "Fechar" closes the window and ends the program.
  app.click(30, 110);  // "Fechar"
  const auto exit_code = app.process().wait();
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, 0);
  EXPECT_EQ(server.requests_to("/api/resgatar").size(), 2u);
  EXPECT_EQ(server.requests_to("/api/sessao/encerrar").size(), 2u);
}

// A server's texts of any length: a 20,000-character message, then a computer name of 20,000
// characters, one of twenty lines and one in other scripts. The window shows each within its bounds,
// keeps its controls and keeps running; the session still ends cleanly from the end button.
TEST_F(WindowTest, LongAndMultiLineServerTextsNeitherCrashNorHideTheControls) {
  host_.install_wireguard();
  SupportServer server;
  server.set_redeem({400, "{\"erro\": \"" + std::string(20000, 'E') + "\"}"});
  Atrivo app(dir_.path(), server.url());
  ASSERT_TRUE(app.wait_for_note("CodeEntry"));
  enter_code(app, "123456");
  // The frame log's line comes after the frame was drawn whole.
  ASSERT_TRUE(app.wait_for_note("CodeEntry error")) << app.last_note();
  EXPECT_TRUE(app.process().running());
  app.screenshot("long-error");

  std::string lines = "PC-RECEPCAO";
  for (int i = 0; i < 20; ++i) lines += "\\nlinha " + std::to_string(i + 1);
  // Last a name in other scripts: the atlas grows and the renderer's texture is made again.
  const std::string scripts = "Escritório-Ж€ș-中";
  for (const std::string& cliente : {std::string(20000, 'N'), lines, scripts}) {
    server.set_redeem({200, SupportServer::resgate_json("tok-1", 3600, "10.66.0.1/32", cliente)});
    enter_code(app, "123456");
    ASSERT_TRUE(app.wait_for_note("Connected handshake")) << app.last_note();
    ASSERT_TRUE(app.wait_for_frames(2));
    EXPECT_TRUE(app.process().running());
    const auto shot =
        app.screenshot(cliente == lines ? "name-of-twenty-lines" : cliente == scripts ? "name-in-other-scripts" : "long-name");
    // Drawn, not blank: the end button's fill is where it always is (also after the atlas grew).
    EXPECT_EQ(Atrivo::pixel(shot, 12, 145), "srgb(190,40,40)");
    app.click(72, 150);  // "  Encerrar agora  ", where it always is
    ASSERT_TRUE(app.wait_for_note("Finished")) << app.last_note();
    EXPECT_TRUE(host_.nothing_left());
    app.key("Up");
    app.key("Right");
    app.key("Return");  // "Nova conexão"
    ASSERT_TRUE(app.wait_for_note("CodeEntry")) << app.last_note();
  }
  app.request_close();
  const auto code = app.process().wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

TEST(ProgramExit, WindowSystemFailureIsExitCodeOneWithTheError) {
  TempDir dir;
  WinHost host;
  ChildOptions options;
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  Atrivo app(dir.path(), "http://127.0.0.1:9", options);
  const auto code = app.process().wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  const std::string err = read_file(dir / "atrivo.err");
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST(ProgramExit, ThreadThatCannotStartIsExitCode101) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the address-space limit";
#endif
  TempDir dir;
  WinHost host;
  host.add_service(SERVICE, "RUNNING");
  ChildOptions options;
  options.env["DISPLAY"] = std::nullopt;
  // A thread's stack is as large as the stack limit; the address-space limit leaves no room for it.
  options.soft_limits = {{RLIMIT_STACK, rlim_t{1} << 30}, {RLIMIT_AS, rlim_t{768} << 20}};
  Atrivo app(dir.path(), "http://127.0.0.1:9", options);
  const auto code = app.process().wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 101);
  const std::string err = read_file(dir / "atrivo.err");
  EXPECT_EQ(err.rfind("failed to spawn thread: ", 0), 0u) << err;
  EXPECT_TRUE(has_service(host)) << "nothing was changed on the computer";
}

}  // namespace
}  // namespace karvelo::test
