// The Windows program (the test build of Atrivo.exe) end to end under Wine: its window on a private
// Xvfb display, real key presses, the window manager's close request, the development support server
// on this machine's loopback (Wine shares it) and the simulated host's tools built as Windows programs
// in the Wine prefix. Runs the Windows build that tests/windows/run.sh makes ($KARVELO_WINDOWS_BUILD,
// else build/windows).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "harness.h"
#include "support/winhost.h"

namespace karvelo::test {
namespace {

namespace fs = std::filesystem;

fs::path windows_build() {
  if (const char* dir = std::getenv("KARVELO_WINDOWS_BUILD"); dir != nullptr && *dir != '\0') return dir;
  return fs::path(KARVELO_SOURCE_DIR) / "build" / "windows";
}

std::string wine_loader() {
  for (const char* candidate : {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/bin/wine"})
    if (fs::exists(candidate)) return candidate;
  return "wine64";
}

std::string wineserver() { return fs::exists("/usr/bin/wineserver") ? "/usr/bin/wineserver" : "/usr/lib/wine/wineserver"; }

// A path of this machine as a Windows program under Wine names it (drive Z: is the root).
std::string windows_path(const fs::path& path) {
  std::string out = "Z:" + fs::absolute(path).string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The stand-ins of the host's tools, built as Windows programs by the Windows build.
fs::path windows_tool(const std::string& name) { return windows_build() / "winhost-bin" / name; }

// Copies a file over whatever is there (a link of the Linux host included).
void place(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::remove(to, ec);
  fs::copy_file(from, to, ec);
  if (ec) ADD_FAILURE() << "cannot place " << from << " at " << to << ": " << ec.message();
}

// One Wine prefix for the whole program, made once (wineboot takes a while), with the stand-ins of
// sc, netsh, icacls and msiexec in its system folder, where a Windows program's search finds them
// first; each test ends its wineserver so that the next one starts on its own display.
class WinePrefix {
 public:
  static WinePrefix& get() {
    static WinePrefix prefix;
    return prefix;
  }
  const fs::path& path() const { return dir_.path(); }
  bool ready() const { return ready_; }
  // The environment of a program in this prefix: Wine's own settings, none of this machine's
  // folders (they mean nothing to a Windows program).
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"WINEPREFIX", path().string()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml=;sc.exe,netsh.exe,icacls.exe,msiexec.exe=n"},
            {"ProgramFiles", std::nullopt},
            {"ProgramData", std::nullopt},
            {"ProgramW6432", std::nullopt},
            {"TMPDIR", std::nullopt},
            {"WINHOST_STATE", std::nullopt},
            {"SSL_CERT_FILE", std::nullopt}};
  }
  void end_server() const {
    ChildOptions options;
    options.env = env();
    Child kill({wineserver(), "-k"}, options);
    kill.wait();
    Child wait({wineserver(), "-w"}, options);
    wait.wait();
  }

 private:
  WinePrefix() {
    ChildOptions options;
    options.env = env();
    options.env["DISPLAY"] = std::nullopt;
    options.out = dir_ / "wineboot.out";
    options.err = dir_ / "wineboot.err";
    Child boot({wine_loader(), "wineboot", "-i"}, options);
    ready_ = boot.wait(std::chrono::minutes(5)).has_value();
    end_server();
    for (const char* tool : {"sc.exe", "netsh.exe", "icacls.exe", "msiexec.exe"})
      if (fs::exists(windows_tool(tool))) place(windows_tool(tool), path() / "drive_c" / "windows" / "system32" / tool);
  }
  TempDir dir_;
  bool ready_ = false;
};

// Wine shows a frame a moment after the program has made it: the window's picture once it has
// settled (two pictures in a row alike, and not all black).
fs::path screenshot_drawn(Atrivo& app, const std::string& name) {
  fs::path file;
  std::string previous;
  const bool drawn = eventually(
      [&] {
        file = app.screenshot(name);
        const auto pixels = run_tool({"identify", "-format", "%# %[fx:mean]", file.string()});
        if (!pixels) return false;
        const bool settled = *pixels == previous && std::atof(pixels->substr(pixels->find(' ') + 1).c_str()) > 0;
        previous = *pixels;
        return settled;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(300));
  EXPECT_TRUE(drawn) << name << ": the window's picture did not settle";
  return file;
}

Launcher windows_program() {
  return Launcher{{wine_loader(), (windows_build() / "atrivo-test.exe").string()}, windows_path};
}

// The simulated host seen from the Windows program: this test's state folder and its views
// (WinHost). Wine sets ProgramFiles, ProgramW6432 and ProgramData itself, so the program's folder
// and WireGuard's are those of the prefix: C:\ProgramData\Karvelo, C:\Program Files\WireGuard,
// where the Windows stand-ins of wireguard.exe and wg.exe are installed.
std::map<std::string, std::optional<std::string>> host_env(const WinHost& host) {
  return {{"WINHOST_STATE", windows_path(host.state_dir())}};
}

fs::path program_folder() { return WinePrefix::get().path() / "drive_c" / "ProgramData" / "Karvelo"; }

void install_windows_wireguard() {
  for (const char* tool : {"wireguard.exe", "wg.exe"})
    place(windows_tool(tool), WinePrefix::get().path() / "drive_c" / "Program Files" / "WireGuard" / tool);
}

// No service, no firewall rule and no tunnel configuration left.
bool nothing_left(const WinHost& host) {
  return host.services().empty() && host.rules().empty() && !fs::exists(program_folder() / "karvelo.conf");
}

// Whether the program's log holds that message.
bool logged(const std::string& message) {
  return read_file(program_folder() / "karvelo.log").find(message) != std::string::npos;
}

class WindowsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path exe = windows_build() / "atrivo-test.exe";
    if (!fs::exists(exe)) {
      // scripts/test.sh builds it first and requires it; a plain ctest run may not have it.
      const char* required = std::getenv("KARVELO_REQUIRE_WINDOWS_BUILD");
      ASSERT_FALSE(required != nullptr && *required == '1') << exe << " is not built";
      GTEST_SKIP() << exe << " is not built (tests/windows/run.sh builds it)";
    }
    ASSERT_TRUE(WinePrefix::get().ready()) << "wineboot did not finish";
  }
  void TearDown() override { WinePrefix::get().end_server(); }

  ChildOptions options() const {
    ChildOptions o;
    o.env = WinePrefix::get().env();
    return o;
  }
  // With the host's folders and state as the program's.
  ChildOptions options(const WinHost& host) const {
    ChildOptions o = options();
    for (auto& [name, value] : host_env(host)) o.env[name] = value;
    return o;
  }
  TempDir dir_;
};

class WindowsSessionTest : public WindowsProgramTest {
 protected:
  void SetUp() override {
    WindowsProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(windows_tool("sc.exe"))) {
      const char* required = std::getenv("KARVELO_REQUIRE_WINDOWS_BUILD");
      ASSERT_FALSE(required != nullptr && *required == '1') << windows_tool("sc.exe") << " is not built";
      GTEST_SKIP() << "the Windows stand-ins of the host's tools are not built (" << windows_tool("sc.exe") << ")";
    }
    install_windows_wireguard();
    std::error_code ec;
    fs::remove_all(program_folder(), ec);  // an earlier test's log
  }
  WinHost host_;
  VirtualDisplay display_;
};

const std::string SERVICE = "WireGuardTunnel$karvelo";
const std::string RULE = "Karvelo (temporario)";

// Types the code the way a user does: into the field, then Enter. Wine may drop key presses that
// reach the window before it has taken the keyboard; a code that changed nothing on screen is typed
// again, over whatever part of it arrived.
void enter_code(Atrivo& app, const std::string& typed) {
  app.key("Tab");  // the field is the window's first stop
  app.type(typed);
  app.key("Return");
  for (int again = 0; again < 2; ++again) {
    if (eventually([&] { return app.last_note() != "CodeEntry"; }, std::chrono::seconds(20))) return;
    app.click(100, 92);  // into the field, wherever the keyboard was
    app.key("ctrl+a");
    app.type(typed);
    app.key("Return");
  }
}

TEST_F(WindowsSessionTest, ConnectsWithTypedCodeAndEndsWhenTheWindowIsClosed) {
  DevServer server(dir_.path(), {"--code", "123456", "--restante", "3600"});
  host_.set_fault("handshake_none");  // the status line waits first
  Atrivo app(dir_.path(), server.url(), options(host_), windows_program());

  ASSERT_TRUE(app.wait_for_note("CodeEntry", std::chrono::minutes(2))) << app.last_note();
  screenshot_drawn(app, "windows-code-entry");

  enter_code(app, "123 456");
  ASSERT_TRUE(app.wait_for_note("Connected", std::chrono::minutes(2))) << app.last_note();
  screenshot_drawn(app, "windows-connected-waiting");

  const auto redeemed = server.requests_to("/api/resgatar");
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_NE(redeemed[0].body.find("\"codigo\": \"123456\""), std::string::npos) << redeemed[0].body;
  EXPECT_TRUE(server.requests_to("/baixar/wireguard.msi").empty()) << "WireGuard was found installed";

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

  host_.clear_fault("handshake_none");
  ASSERT_TRUE(app.wait_for_note("Connected handshake", std::chrono::minutes(2))) << app.last_note();
  screenshot_drawn(app, "windows-connected");

  // Closing the window ends the session first; the window then closes by itself.
  app.request_close();
  const auto code = app.process().wait(std::chrono::minutes(2));
  ASSERT_TRUE(code) << "the window did not close after the session ended";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(app.last_note(), "Finished") << "the last frame showed the end of the session";
  EXPECT_TRUE(nothing_left(host_));
  ASSERT_TRUE(eventually([&] { return server.requests_to("/api/sessao/encerrar").size() == 1; }));
  EXPECT_TRUE(logged("fim: Acesso encerrado por você.")) << read_file(program_folder() / "karvelo.log");
}

TEST_F(WindowsSessionTest, RefusedCodeShowsTheServersMessage) {
  DevServer server(dir_.path(), {"--code", "123456"});
  Atrivo app(dir_.path(), server.url(), options(host_), windows_program());
  ASSERT_TRUE(app.wait_for_note("CodeEntry", std::chrono::minutes(2))) << app.last_note();

  enter_code(app, "654321");
  ASSERT_TRUE(app.wait_for_note("CodeEntry error", std::chrono::minutes(2))) << app.last_note();
  screenshot_drawn(app, "windows-refused");

  const auto redeemed = server.requests_to("/api/resgatar");
  ASSERT_EQ(redeemed.size(), 1u) << read_file(program_folder() / "karvelo.log");
  EXPECT_EQ(redeemed[0].status, 400);
  EXPECT_TRUE(host_.services().empty());
  EXPECT_TRUE(host_.rules().empty());
  EXPECT_TRUE(logged("codigo recusado: Código inválido ou já utilizado.")) << read_file(program_folder() / "karvelo.log");

  app.request_close();
  const auto code = app.process().wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

TEST_F(WindowsProgramTest, WindowSystemFailureIsExitCodeOneWithTheError) {
  ChildOptions o = options();
  o.env["DISPLAY"] = std::nullopt;  // Wine then has no window driver
  Atrivo app(dir_.path(), "http://127.0.0.1:9", o, windows_program());
  const auto code = app.process().wait(std::chrono::minutes(2));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  // Wine's own complaints about the missing display (and about the start-up cleanup's tools, which
  // may still run when the window fails) stand around it; the program's error is one whole line.
  const std::string err = read_file(dir_ / "atrivo.err");
  const auto at = err.rfind("Error: the window could not be made");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_TRUE(at == 0 || err[at - 1] == '\n') << "the program's line starts a line: " << err;
  EXPECT_NE(err.find('\n', at), std::string::npos) << "the program's line ends in a line feed: " << err;
}

TEST_F(WindowsProgramTest, CodeEntryShowsAndClosesAtOnce) {
  VirtualDisplay display;
  DevServer server(dir_.path(), {"--code", "123456"});
  Atrivo app(dir_.path(), server.url(), options(), windows_program());
  ASSERT_TRUE(app.wait_for_note("CodeEntry", std::chrono::minutes(2))) << app.last_note();
  screenshot_drawn(app, "windows-code-entry");
  app.request_close();
  const auto code = app.process().wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace karvelo::test
