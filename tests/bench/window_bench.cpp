// The window's cost in each phase beside a bare GLFW + OpenGL window, measured in one run on a
// private Xvfb display: frames per second, the CPU the process itself uses, time from start to the
// first frame, and memory (RSS). Prints its figures; asserts nothing.
//   window_bench [SECONDS_PER_PHASE [PROGRAM]]   (default 10 s; the test build of the program)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "harness.h"
#include "support/winhost.h"
#include "window/embedded.h"
#include "window/toolkit.h"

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

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Starts the program (or the bare window) and ends it again once its first frame is logged: the wall
// time from the start to that frame, and the CPU time the process had used when it was seen (looked
// at every millisecond; the CPU time counts less of the machine's other load).
struct Start {
  double wall_ms = 0, cpu_ms = 0;
};
Start one_start(const std::vector<std::string>& argv, const TempDir& dir, ChildOptions options, int n) {
  const std::string log = (dir / ("start-" + std::to_string(n) + ".log")).string();
  options.env["ATRIVO_FRAME_LOG"] = log;
  const auto started = Clock::now();
  Child child(argv, options);
  eventually([&] { return !frame_times(log).empty(); }, std::chrono::seconds(60), std::chrono::milliseconds(1));
  const double cpu = cpu_of(child.pid()).cpu_seconds * 1000.0;
  return {first_frame_ms(started, log), cpu};
}

// Dear ImGui's heap, counted: what its atlas holds on the CPU side.
std::size_t g_live = 0;
void* counting_alloc(std::size_t size, void*) {
  auto* p = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  *p = size;
  g_live += size;
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void counting_free(void* ptr, void*) {
  if (ptr == nullptr) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - sizeof(std::max_align_t));
  g_live -= *p;
  std::free(p);
}

struct AtlasFigures {
  double ms = 0;
  int glyphs = 0, width = 0, height = 0;
  double heap_mib = 0;
};

// The atlas as the program built it before it grew with its texts: nine fonts, fixed ranges, the
// font data copied for each, the pixels kept as alpha and RGBA after the upload.
void build_fixed_atlas() {
  using namespace karvelo::window;
  static const ImWchar ranges[] = {0x0020, 0x017F, 0x2010, 0x205E, 0x25CF, 0x25CF, 0xFFFD, 0xFFFD, 0};
  const std::pair<std::span<const unsigned char>, float> fonts[] = {
      {embedded::dejavu_sans(), 15},      {embedded::dejavu_sans(), 12},      {embedded::dejavu_sans(), 16},
      {embedded::dejavu_sans(), 17},      {embedded::dejavu_sans_bold(), 20}, {embedded::dejavu_sans_bold(), 15},
      {embedded::dejavu_sans_mono(), 15}, {embedded::dejavu_sans_mono(), 18}, {embedded::dejavu_sans_mono(), 30}};
  for (const auto& [data, size] : fonts) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 2;
    ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size()),
                                               size, &config, ranges);
  }
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);  // what the renderer's upload asks for
}

// The program's own: the first glyphs of the screens' texts, uploaded, pixels freed.
void build_program_atlas() {
  karvelo::window::setup_imgui(1.0f);
  karvelo::window::prepare_fonts([] {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  });
}

AtlasFigures measure_atlas(void (*build)()) {
  std::vector<double> times;
  AtlasFigures f;
  for (int i = 0; i < 9; ++i) {
    ImGui::SetAllocatorFunctions(counting_alloc, counting_free);
    ImGui::CreateContext();
    const std::size_t before = g_live;
    const auto start = Clock::now();
    build();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    f.glyphs = 0;
    for (const ImFont* font : atlas->Fonts) f.glyphs += font->Glyphs.Size;
    f.width = atlas->TexWidth;
    f.height = atlas->TexHeight;
    f.heap_mib = static_cast<double>(g_live - before) / (1024.0 * 1024.0);
    ImGui::DestroyContext();
  }
  std::sort(times.begin(), times.end());
  f.ms = times[times.size() / 2];
  return f;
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

  // The first frame again, alternately, several times: one start is at the mercy of the machine's load.
  constexpr int STARTS = 7;
  std::vector<double> bare_starts, app_starts, bare_cpu, app_cpu;
  ChildOptions app_options2;
  app_options2.env["KARVELO_URL"] = server.url();
  app_options2.env["SSL_CERT_FILE"] = std::string(KARVELO_PACKAGE_DIR) + "/root.pem";
  for (int i = 0; i < STARTS; ++i) {
    const Start bare_start = one_start({KARVELO_BARE_WINDOW}, dir, {}, 2 * i);
    const Start app_start = one_start({argc > 2 ? argv[2] : KARVELO_ATRIVO}, dir, app_options2, 2 * i + 1);
    bare_starts.push_back(bare_start.wall_ms);
    bare_cpu.push_back(bare_start.cpu_ms);
    app_starts.push_back(app_start.wall_ms);
    app_cpu.push_back(app_start.cpu_ms);
  }
  const AtlasFigures fixed = measure_atlas(build_fixed_atlas);
  const AtlasFigures grown = measure_atlas(build_program_atlas);
  std::printf("font atlas, in-process, median of 9 builds:\n");
  for (const auto& [what, f] : {std::pair{"nine fonts, fixed ranges (before)", fixed}, std::pair{"program's (seven fonts, first glyphs)", grown}})
    std::printf("  %-40s %6.1f ms  %5d glyphs  %4dx%-4d  Dear ImGui heap %5.1f MiB\n", what, f.ms, f.glyphs, f.width,
                f.height, f.heap_mib);
  std::printf("median of %d starts, alternately: atrivo %.0f ms, bare window %.0f ms, difference %.0f ms\n", STARTS,
              median(app_starts), median(bare_starts), median(app_starts) - median(bare_starts));
  std::printf("CPU time at the first frame, median: atrivo %.0f ms, bare window %.0f ms, difference %.0f ms\n",
              median(app_cpu), median(bare_cpu), median(app_cpu) - median(bare_cpu));
  return 0;
}
