/*
 * Starts real programs and watches them from outside, through files, pipes, HTTP and xdotool.
 * Child does the fork and exec; the display, the support server and the program's window each own
 * one Child, so their processes end with them. Progress is read back from what the processes
 * write, mostly by polling with eventually(). Order matters: a Child copies this process's
 * environment when it is built, so a VirtualDisplay or ToolGate must exist before the programs
 * meant to see its DISPLAY or PATH. A failed start is recorded as a test failure and does not
 * throw.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

extern char** environ;

namespace karvelo::test {

namespace fs = std::filesystem;

// The condition is tried at least once, even with a limit of zero, and once more after the
// deadline, so one that came true during the last sleep still counts. `done` may run many times
// and has to allow for that.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(step);
  }
}

namespace {

// Going through a map lets a change replace an inherited variable instead of adding a second entry
// of the same name. The split is at the first '=', so "A=b=c" gives the name A and the value
// "b=c".
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The result points into `strings`, which must stay alive and unchanged until the exec. The null
// at the end is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// With -1 the child keeps the stream it inherits. Close-on-exec applies to this descriptor only;
// the copy that dup2 makes on 1 or 2 stays open in the new program.
int open_output(const fs::path& path) {
  if (path.empty()) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Follows the shell's convention: a process ended by SIGTERM, signal 15, gives 143.
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A file that does not exist yet gives no lines, so callers can poll for output before the process
// has created it.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// Arguments, environment and files are prepared before the fork, because allocating memory in the
// child could wait for ever on a lock that another thread held at that moment. A program that
// cannot be run shows up as exit code 127, not as a failure here.
Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment_with(options.env);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(env);
  const int out = open_output(options.out);
  const int err = open_output(options.err);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to the exec.
    if (null_in >= 0) ::dup2(null_in, 0);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    // Comes after the standard streams, since one of the files opened above may itself be number 3
    // and would be replaced. dup2 clears close-on-exec on its copy, but copying 3 onto itself does
    // nothing, so there the flag is cleared by hand.
    if (options.pass_fd >= 0) {
      if (options.pass_fd == 3)
        ::fcntl(3, F_SETFD, 0);
      else
        ::dup2(options.pass_fd, 3);
    }
    for (const auto& [resource, soft] : options.soft_limits) {
      rlimit limit{};
      ::getrlimit(resource, &limit);
      limit.rlim_cur = soft;
      // A soft limit may not exceed the hard one, so the hard one is raised along with it: hard
      // 1024 and soft 4096 become 4096 for both, which the system grants only to a privileged
      // process.
      if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < soft) limit.rlim_max = soft;
      ::setrlimit(resource, &limit);
    }
    ::execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  // The child has its own copies by now. pass_fd is left open, as it belongs to the caller.
  for (int fd : {out, err, null_in})
    if (fd >= 0) ::close(fd);
  if (pid_ < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
}

Child::~Child() { stop(); }

bool Child::running() {
  // Once reaped, the process is not waited for again, since its number may by then belong to
  // another one.
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = exit_code(status);
    return false;
  }
  // waitpid gives 0 while the child runs; an error counts as not running and leaves status_ empty.
  return r == 0;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  eventually([&] { return !running(); }, limit, 10ms);
  return status_;
}

void Child::stop() {
  // This check also reaps a child that has already ended, so the signals below go only to a
  // process that is still ours. It makes a second stop(), such as the destructor's, do nothing.
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (wait(20s)) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait needs no bound.
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) status_ = exit_code(status);
}

// The output is read to its end before the process is waited for; a tool that fills the pipe would
// otherwise block while we wait for it. Standard error is inherited.
std::optional<std::string> run_tool(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs = pointers(args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, 0);
    ::execvp(arg_ptrs[0], arg_ptrs.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // The end of the output is seen only when no write end is left open, hence the close above. A
  // read interrupted by a signal is tried again.
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // The fork is checked first because waitpid(-1) would reap any child and lose the status that
  // its Child object needs. A tool that succeeds without printing gives an empty string, not
  // nothing.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || exit_code(status) != 0) return std::nullopt;
  return out;
}

VirtualDisplay::VirtualDisplay() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  ChildOptions options;
  options.pass_fd = fds[1];
  options.out = "/dev/null";
  options.err = "/dev/null";
  server_ = std::make_unique<Child>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
      options);
  ::close(fds[1]);
  // Xvfb writes the number of the display it took once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The number may arrive in pieces, so reading goes on to the newline. Each poll lasts at most
  // 100 ms, which keeps the deadline in force, and if Xvfb dies the read returns 0, because our
  // own write end is closed.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char c[32];
    const ssize_t n = ::read(fds[0], c, sizeof c);
    if (n <= 0) break;
    number.append(c, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb did not start";
    return;
  }
  // "99" and a newline from Xvfb become ":99".
  name_ = ":" + number;
  env_ = std::make_unique<ScopedEnv>("DISPLAY", name_);
}

DevServer::DevServer(const fs::path& dir, const std::vector<std::string>& extra_args) : dir_(dir) {
  std::vector<std::string> argv{KARVELO_DEVSERVER, "--port", "0", "--msi", std::string(KARVELO_PACKAGE_DIR) + "/wireguard.msi",
                                "--requests", (dir / "requests.jsonl").string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  ChildOptions options;
  options.out = dir / "devserver.out";
  options.err = dir / "devserver.err";
  process_ = std::make_unique<Child>(argv, options);
  // Port 0 lets the system choose, so the real port is known only from the server's output. The
  // whole file is read again on each try.
  const bool up = eventually([&] {
    for (const auto& line : read_lines(dir / "devserver.out")) {
      if (line.rfind("listening http://127.0.0.1:", 0) == 0) port_ = std::atoi(line.c_str() + 27);
      // Only the first code is kept, even if later lines announce more.
      if (line.rfind("code ", 0) == 0 && code_.empty()) code_ = line.substr(5);
    }
    return port_ > 0 && !code_.empty();
  });
  if (!up) ADD_FAILURE() << "the development server did not start: " << read_file(dir / "devserver.err");
}

std::vector<Request> DevServer::requests() const {
  std::vector<Request> out;
  for (const auto& line : read_lines(dir_ / "requests.jsonl")) {
    // Parsing without exceptions turns a line that is still being written into a discarded value,
    // which the next check skips.
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object()) continue;
    out.push_back({doc.value("method", ""), doc.value("path", ""), doc.value("body", ""), doc.value("status", 0)});
  }
  return out;
}

std::vector<Request> DevServer::requests_to(const std::string& path) const {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

std::string DevServer::issue_code() {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Post("/admin/codigo", "{}", "application/json");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "no code from the development server";
    return {};
  }
  return nlohmann::json::parse(res->body).value("codigo", "");
}

// The body names no token, unlike the request that ends a single session.
void DevServer::end_sessions() {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Post("/admin/encerrar", "{}", "application/json");
  if (!res || res->status != 200) ADD_FAILURE() << "the development server did not end the sessions";
}

Atrivo::Atrivo(const fs::path& dir, const std::string& url, ChildOptions options, const std::string& program)
    : frame_log_(dir / "frames.log") {
  // try_emplace keeps what the caller has already put in options.env, including an entry that
  // unsets the variable.
  options.env.try_emplace("KARVELO_URL", url);
  options.env.try_emplace("ATRIVO_FRAME_LOG", frame_log_.string());
  options.env.try_emplace("SSL_CERT_FILE", std::string(KARVELO_PACKAGE_DIR) + "/root.pem");
  if (options.out.empty()) options.out = dir / "atrivo.out";
  if (options.err.empty()) options.err = dir / "atrivo.err";
  process_ = std::make_unique<Child>(std::vector<std::string>{program}, options);
}

Atrivo::Atrivo(const fs::path& dir, const std::string& url, ChildOptions options, const Launcher& launcher)
    : frame_log_(dir / "frames.log") {
  options.env.try_emplace("KARVELO_URL", url);
  // The program gets the log's path in its own notation, while frame_log_ keeps this machine's
  // path for reading. The output files are opened on this side and need no translation.
  options.env.try_emplace("ATRIVO_FRAME_LOG", launcher.path(frame_log_));
  if (options.out.empty()) options.out = dir / "atrivo.out";
  if (options.err.empty()) options.err = dir / "atrivo.err";
  process_ = std::make_unique<Child>(launcher.command, options);
}

std::vector<std::string> Atrivo::frame_notes() const {
  std::vector<std::string> notes;
  for (const auto& line : read_lines(frame_log_)) {
    // "frame N MICROSECONDS NOTE..."
    std::size_t at = 0;
    // Finds the third space. In "frame 12 3456 ready" the spaces are at 5, 8 and 13, so the note
    // starts at 14. A line with fewer fields gives an empty note but still counts as a frame.
    for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(' ', at == 0 ? 0 : at + 1);
    notes.push_back(at == std::string::npos ? "" : line.substr(at + 1));
  }
  return notes;
}

std::string Atrivo::last_note() const {
  const auto notes = frame_notes();
  return notes.empty() ? "" : notes.back();
}

// Only the latest note is looked at, so one replaced between two polls can be missed; wait for a
// state that lasts.
bool Atrivo::wait_for_note(const std::string& note, std::chrono::milliseconds limit) const {
  return eventually([&] { return last_note() == note; }, limit);
}

bool Atrivo::wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const {
  // Counting starts at this call: with 40 frames logged and n = 2, it holds at 42.
  const std::size_t start = frame_notes().size();
  return eventually([&] { return frame_notes().size() >= start + n; }, limit);
}

// The id is found once and then reused. The search goes by window class over the whole display,
// not by process, and takes the first id printed.
std::string Atrivo::window() {
  if (!window_.empty()) return window_;
  eventually([&] {
    const auto found = run_tool({"xdotool", "search", "--onlyvisible", "--class", "Atrivo"});
    if (found && !found->empty()) window_ = found->substr(0, found->find('\n'));
    return !window_.empty();
  });
  if (window_.empty()) ADD_FAILURE() << "the window did not appear";
  return window_;
}

// Searches afresh and without waiting, so it can tell that a window has gone although window()
// still holds its id.
bool Atrivo::window_exists() {
  const auto found = run_tool({"xdotool", "search", "--onlyvisible", "--class", "Atrivo"});
  return found && !found->empty();
}

void Atrivo::key(const std::string& keys) {
  // windowfocus sets the focus without the help of a window manager. The keys then go to whatever
  // has the focus, as real input does.
  EXPECT_TRUE(run_tool({"xdotool", "windowfocus", window(), "key", "--delay", "40", keys})) << keys;
}

void Atrivo::type(const std::string& text) {
  EXPECT_TRUE(run_tool({"xdotool", "windowfocus", window(), "type", "--delay", "60", text})) << text;
}

void Atrivo::click(int x, int y) {
  EXPECT_TRUE(run_tool({"xdotool", "mousemove", "--window", window(), std::to_string(x), std::to_string(y), "click", "1"}));
}

void Atrivo::request_close() { EXPECT_TRUE(run_tool({KARVELO_WM_DELETE, window()})); }

fs::path Atrivo::screenshot(const std::string& name) {
  const fs::path dir = KARVELO_SCREENSHOT_DIR;
  fs::create_directories(dir);
  const fs::path file = dir / (name + ".png");
  EXPECT_TRUE(run_tool({"import", "-window", window(), file.string()})) << "screenshot " << name;
  std::cout << "screenshot: " << file.string() << std::endl;
  return file;
}

std::string Atrivo::pixel(const fs::path& png, int x, int y) {
  const auto out = run_tool({"convert", png.string(), "-format",
                             "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
  return out ? *out : "";
}

// A script with the tool's own name stands first on PATH, waits while the gate file exists, then
// becomes the real tool with the same arguments. real_tool needs its directory: with a bare name,
// exec would find this script again.
ToolGate::ToolGate(const fs::path& dir, const fs::path& real_tool) {
  const fs::path bin = dir / "gated-bin";
  fs::create_directories(bin);
  gate_ = dir / ("gate-" + real_tool.filename().string());
  write_file(gate_, "closed\n");
  const fs::path script = bin / real_tool.filename();
  write_file(script, "#!/bin/sh\n# Waits while the gate is closed, then runs the real tool.\n"
                     "while [ -e '" + gate_.string() + "' ]; do sleep 0.02; done\n"
                     "exec '" + real_tool.string() + "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const char* old_path = std::getenv("PATH");
  path_ = std::make_unique<ScopedEnv>("PATH", bin.string() + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin"));
}

// Without this, a tool still waiting at the gate would wait for ever.
ToolGate::~ToolGate() { open(); }

void ToolGate::open() {
  std::error_code ec;
  // With an error code, removing a gate that is already gone does not throw, so open() may be
  // called again.
  fs::remove(gate_, ec);
}

}  // namespace karvelo::test
