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

// One Wine prefix for the whole program, made once (wineboot takes a while); each test ends its
// wineserver so that the next one starts on its own display.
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
  }
  TempDir dir_;
  bool ready_ = false;
};

// Wine shows a frame a moment after the program has made it: the window's picture once it shows.
fs::path screenshot_drawn(Atrivo& app, const std::string& name) {
  fs::path file;
  const bool drawn = eventually(
      [&] {
        file = app.screenshot(name);
        const auto mean = run_tool({"convert", file.string(), "-format", "%[fx:mean]", "info:"});
        return mean && std::atof(mean->c_str()) > 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200));
  EXPECT_TRUE(drawn) << name << ": the window stayed black";
  return file;
}

Launcher windows_program() {
  return Launcher{{wine_loader(), (windows_build() / "atrivo-test.exe").string()}, windows_path};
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
  TempDir dir_;
};

TEST_F(WindowsProgramTest, WindowSystemFailureIsExitCodeOneWithTheError) {
  ChildOptions o = options();
  o.env["DISPLAY"] = std::nullopt;  // Wine then has no window driver
  Atrivo app(dir_.path(), "http://127.0.0.1:9", o, windows_program());
  const auto code = app.process().wait(std::chrono::minutes(2));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  // Wine's own complaints about the missing display come first; the program's line is the last.
  const std::string err = read_file(dir_ / "atrivo.err");
  const auto at = err.rfind("Error: the window could not be made");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(err.find('\n', at), err.size() - 1) << "the program's line is the last: " << err;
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
