// The window's cost in each phase beside a bare GLFW + OpenGL window, measured in one run on a
// private Xvfb display: frames per second, the CPU the process itself uses, time from start to the
// first frame, and memory (RSS). Prints its figures; asserts nothing.
//   window_bench [SECONDS_PER_PHASE [PROGRAM]]   (default 10 s; the test build of the program)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/winhost.h"

namespace {

using namespace karvelo::test;
using Clock = std::chrono::steady_clock;

struct CpuSample {
  Clock::time_point at;
  double cpu_seconds = 0;
};

CpuSample cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double used = fields.size() > 12 ? (std::stod(fields[11]) + std::stod(fields[12])) / ticks : 0.0;
  return {Clock::now(), used};
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Frame times (monotonic microseconds) from a frame log.
std::vector<long long> frame_times(const std::string& path) {
  std::vector<long long> out;
  std::ifstream in(path);
  for (std::string word, n, us, rest; in >> word >> n >> us && std::getline(in, rest);) out.push_back(std::stoll(us));
  return out;
}

long long micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

struct Figures {
  std::string what;
  double fps = 0, cpu_percent = 0, rss = 0;
};

Figures measure(const std::string& what, pid_t pid, const std::string& frame_log, std::chrono::seconds span) {
  const CpuSample a = cpu_of(pid);
  std::this_thread::sleep_for(span);
  const CpuSample b = cpu_of(pid);
  const double wall = std::chrono::duration<double>(b.at - a.at).count();
  std::size_t frames = 0;
  for (long long t : frame_times(frame_log))
    if (t >= micros(a.at) && t < micros(b.at)) ++frames;
  return {what, static_cast<double>(frames) / wall, 100.0 * (b.cpu_seconds - a.cpu_seconds) / wall, rss_mib(pid)};
}

double first_frame_ms(Clock::time_point started, const std::string& frame_log) {
  const auto times = frame_times(frame_log);
  return times.empty() ? -1.0 : static_cast<double>(times.front() - micros(started)) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds span(argc > 1 ? std::atoi(argv[1]) : 10);
  TempDir dir;
  WinHost host;
  VirtualDisplay display;
  std::vector<Figures> rows;

  // The bare window.
  double bare_first = -1;
  {
    ChildOptions options;
    const std::string log = (dir / "bare-frames.log").string();
    options.env["ATRIVO_FRAME_LOG"] = log;
    const auto started = Clock::now();
    Child bare({KARVELO_BARE_WINDOW}, options);
    eventually([&] { return !frame_times(log).empty(); });
    bare_first = first_frame_ms(started, log);
    std::this_thread::sleep_for(1s);
    rows.push_back(measure("bare window (poll, clear, swap)", bare.pid(), log, span));
  }

  // The program, phase by phase. A leftover tunnel and a gated `sc` hold the start-up check open.
  host.add_service("WireGuardTunnel$karvelo", "RUNNING");
  ToolGate gate(dir.path(), host.bin_dir() / "sc");
  DevServer server(dir.path(), {"--code", "123456", "--restante", "3600"});
  const auto started = Clock::now();
  ChildOptions app_options;
  Atrivo app(dir.path(), server.url(), app_options, argc > 2 ? argv[2] : KARVELO_ATRIVO);
  const std::string log = app.frame_log().string();
  const pid_t pid = app.process().pid();
  eventually([&] { return !frame_times(log).empty(); });
  const double app_first = first_frame_ms(started, log);
  app.wait_for_note("Working");
  rows.push_back(measure("working (spinner, \"Verificando...\")", pid, log, span));

  gate.open();
  app.wait_for_note("CodeEntry");
  std::this_thread::sleep_for(1s);
  rows.push_back(measure("code entry, idle", pid, log, span));

  app.key("Tab");
  app.type("123456");
  app.key("Return");
  app.wait_for_note("Connected handshake");
  std::this_thread::sleep_for(1s);
  rows.push_back(measure("connected", pid, log, span));

  app.click(72, 150);  // "  Encerrar agora  "
  app.wait_for_note("Finished");
  std::this_thread::sleep_for(1s);
  rows.push_back(measure("finished, idle", pid, log, span));
  app.request_close();
  app.process().wait();

  std::printf("window benchmark: %lld s per phase, Xvfb %s (software OpenGL)\n", static_cast<long long>(span.count()),
              display.name().c_str());
  std::printf("%-40s %10s %8s %9s\n", "", "frames/s", "CPU %", "RSS MiB");
  for (const auto& r : rows) std::printf("%-40s %10.1f %8.1f %9.1f\n", r.what.c_str(), r.fps, r.cpu_percent, r.rss);
  std::printf("time from start to the first frame: atrivo %.0f ms, bare window %.0f ms\n", app_first, bare_first);
  return 0;
}
