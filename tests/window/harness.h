#pragma once
// Running the real program for end-to-end tests and the benchmark: child processes, a private Xvfb
// display, the development support server, and the program's window driven with real key presses.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace karvelo::test {

using namespace std::chrono_literals;

// Checks `done` every `step` until it holds or `limit` has passed; whether it held. A bound for
// waiting, never a measure: tests assert on what happened, not on how long it took.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s,
                std::chrono::milliseconds step = 20ms);

struct ChildOptions {
  std::map<std::string, std::optional<std::string>> env;  // set (or, with nothing, unset) in the child
  std::filesystem::path out;                              // standard output to this file (else inherited)
  std::filesystem::path err;                              // standard error to this file (else inherited)
  int pass_fd = -1;                                       // becomes the child's descriptor 3
  std::vector<std::pair<int, rlim_t>> soft_limits;        // setrlimit(resource, soft) in the child
};

// A process of ours; ended (SIGTERM, then SIGKILL) and reaped when the value goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code (128 + the signal's number after a signal), or nothing if still running at the bound.
  std::optional<int> wait(std::chrono::milliseconds limit = 60s);
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end; its standard output, or nothing when it failed.
std::optional<std::string> run_tool(const std::vector<std::string>& argv);

// A private Xvfb display (a free number chosen by Xvfb itself); DISPLAY names it while this lives.
class VirtualDisplay {
 public:
  VirtualDisplay();
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<Child> server_;
  std::string name_;
  std::unique_ptr<ScopedEnv> env_;
};

struct Request {
  std::string method, path, body;
  int status = 0;
};

// The development support server on a free port of 127.0.0.1, serving the signed test package.
class DevServer {
 public:
  DevServer(const std::filesystem::path& dir, const std::vector<std::string>& extra_args = {});
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& first_code() const { return code_; }
  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& path) const;
  std::string issue_code();
  void end_sessions();

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Child> process_;
  int port_ = 0;
  std::string code_;
};

// The program with its window on the current DISPLAY.
// How a program other than this machine's own build is started (the Windows build under Wine):
// `command` runs it, and `path` names a path of this machine as that program reads it.
struct Launcher {
  std::vector<std::string> command;
  std::function<std::string(const std::filesystem::path&)> path;
};

class Atrivo {
 public:
  Atrivo(const std::filesystem::path& dir, const std::string& url, ChildOptions options = {},
         const std::string& program = KARVELO_ATRIVO);
  Atrivo(const std::filesystem::path& dir, const std::string& url, ChildOptions options, const Launcher& launcher);

  Child& process() { return *process_; }
  std::vector<std::string> frame_notes() const;  // one per frame made so far
  std::string last_note() const;
  // Waits until the latest frame's note is `note`.
  bool wait_for_note(const std::string& note, std::chrono::milliseconds limit = 60s) const;
  // Waits until `n` more frames than now have been made.
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds limit = 60s) const;

  std::string window();  // the X window id (waits for it to be mapped)
  bool window_exists();
  void key(const std::string& keys);   // xdotool key names, e.g. "Return", "Tab"
  void type(const std::string& text);  // real key presses for each character
  void click(int x, int y);            // in the window's coordinates
  void request_close();                // the window manager's close request
  // Saves the window as KARVELO_SCREENSHOT_DIR/<name>.png and prints where.
  std::filesystem::path screenshot(const std::string& name);

  // The colour of one pixel of a screenshot, as ImageMagick writes it: "srgb(R,G,B)".
  static std::string pixel(const std::filesystem::path& png, int x, int y);

  std::filesystem::path frame_log() const { return frame_log_; }

 private:
  void focus();
  std::filesystem::path frame_log_;
  std::unique_ptr<Child> process_;
  std::string window_;
};

// A gate for one simulated tool: while the gate is closed, the tool waits before it runs. Placed
// ahead on PATH, so the program runs it by the tool's bare name.
class ToolGate {
 public:
  ToolGate(const std::filesystem::path& dir, const std::filesystem::path& real_tool);
  ~ToolGate();
  void open();

 private:
  std::filesystem::path gate_;
  std::unique_ptr<ScopedEnv> path_;
};

}  // namespace karvelo::test
