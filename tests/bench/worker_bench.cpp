// How long the program itself takes for one attempt, beside the outside calls it waits on.
// With instant tools (the simulated host) and a loopback server, it measures the time from the
// start of an attempt to Connected and from the stop request to Finished, and, in the same run,
// the average cost of one tool run and one HTTP round trip, so that the program's own share shows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../worker/attempt.h"
#include "../worker/support_server.h"
#include "platform/process.h"
#include "session/api.h"
#include "session/files.h"
#include "session/http.h"
#include "session/keys.h"
#include "session/tunnel.h"
#include "support/winhost.h"

using namespace karvelo;
using namespace karvelo::test;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr int kRuns = 15;
  std::vector<double> to_connected, to_finished, tool_run, round_trip, first_trip, replay_connect, replay_stop;
  std::size_t tools_connect = 0, tools_stop = 0, calls_connect = 0, calls_stop = 0;
  double ticks_connect = 0, ticks_stop = 0;

  Timings t = fast_timings();
  t.worker_tick = std::chrono::milliseconds(1);
  t.service_poll_interval = std::chrono::milliseconds(1);
  t.handshake_check_interval = std::chrono::hours(1);  // keep checks out of the stop measurement
  t.session_poll_interval = std::chrono::hours(1);

  for (int run = 0; run < kRuns; ++run) {
    WinHost host;
    host.install_wireguard();
    SupportServer server;
    ScopedEnv url("KARVELO_URL", server.url());
    Attempt a(t);
    const auto start = Clock::now();
    a.start();
    if (!a.wait_connected()) {
      std::fprintf(stderr, "attempt did not connect\n");
      return 1;
    }
    const auto is_connected = [](const SharedState& s) { return std::holds_alternative<Connected>(s.phase); };
    to_connected.push_back(Ms(*a.repaint->requested_at(is_connected) - start).count());
    const auto journal_at_connect = host.journal();
    const auto tools_at_connect = journal_at_connect.size();
    std::size_t queries = 0;
    for (const auto& inv : journal_at_connect)
      if (inv.program == "sc" && !inv.args.empty() && inv.args[0] == "query") ++queries;
    const auto calls_at_connect = server.received().size();
    // Wait for the first handshake check so that the stop measures the teardown alone.
    a.wait_until([](const SharedState& s) { return s.handshake_recent; });
    const auto tools_before_stop = host.journal().size();
    const auto calls_before_stop = server.received().size();
    const auto stop = Clock::now();
    a.stop->store(true);
    a.join();
    // Measured to the repaint request that follows the write of Finished, not to when this thread
    // happens to look.
    const auto finished =
        a.repaint->requested_at([](const SharedState& s) { return std::holds_alternative<Finished>(s.phase); });
    if (!finished) {
      std::fprintf(stderr, "attempt did not finish\n");
      return 1;
    }
    to_finished.push_back(Ms(*finished - stop).count());
    const auto tools_at_end = host.journal().size();
    // The same tool runs again, in the same order, on the now clean host (the configuration put
    // back first, as the attempt had written it): what the outside calls cost on their own.
    {
      const auto journal = host.journal();
      Resgate r;
      r.endereco = "10.66.0.2/32";
      r.servidor_chave = key_base64(make_key_pair().value().public_key);
      r.endpoint = "127.0.0.1:51820";
      r.permitidos = "10.66.0.1/32";
      write_file(config_path(), tunnel_config_text(key_base64(make_key_pair().value().secret), r));
      double connect_tools = 0, stop_tools = 0;
      for (std::size_t i = 0; i < tools_at_end; ++i) {
        if (i >= tools_at_connect && i < tools_before_stop) continue;  // the handshake checks
        const auto t0 = Clock::now();
        (void)run_command(journal[i].called_as, journal[i].args);
        (i < tools_at_connect ? connect_tools : stop_tools) += Ms(Clock::now() - t0).count();
      }
      replay_connect.push_back(connect_tools);
      replay_stop.push_back(stop_tools);
    }
    tools_connect = tools_at_connect;
    calls_connect = calls_at_connect;
    tools_stop = tools_at_end - tools_before_stop;
    calls_stop = server.received().size() - calls_before_stop;
    // The deliberate pauses: one between two service queries, at most one tick before the stop is seen.
    ticks_connect = static_cast<double>(queries > 0 ? queries - 1 : 0) * Ms(t.service_poll_interval).count();
    ticks_stop = Ms(t.worker_tick).count();

    // Outside calls alone, in the same run: one tool run and one HTTP round trip.
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      (void)run_command("sc", {"query", "WireGuardTunnel$karvelo"});
      tool_run.push_back(Ms(Clock::now() - t0).count());
    }
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      HttpAgent fresh = api_agent();  // an attempt's first request also opens the connection
      poll_session(fresh, server.url(), "tok-1");
      first_trip.push_back(Ms(Clock::now() - t0).count());
    }
    HttpAgent agent = api_agent();
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      poll_session(agent, server.url(), "tok-1");
      round_trip.push_back(Ms(Clock::now() - t0).count());
    }
  }

  const double tool = median(tool_run), http = median(round_trip), first = median(first_trip);
  const double outside_connect =
      median(replay_connect) + first + static_cast<double>(calls_connect - 1) * http + ticks_connect;
  const double outside_stop = median(replay_stop) + static_cast<double>(calls_stop) * http + ticks_stop;
  const double connect = median(to_connected), finish = median(to_finished);
  std::printf("runs: %d\n", kRuns);
  std::printf("one tool run (median):        %8.3f ms\n", tool);
  std::printf("the attempt's tool runs replayed alone: %.3f ms to connect, %.3f ms to stop\n",
              median(replay_connect), median(replay_stop));
  std::printf("one HTTP round trip (median): %8.3f ms (%.3f ms on a new agent)\n", http, first);
  std::printf("start -> Connected:  %8.3f ms  (%zu tool runs, %zu requests, outside ~%.3f ms, own ~%.3f ms)\n",
              connect, tools_connect, calls_connect, outside_connect, connect - outside_connect);
  std::printf("stop  -> Finished:   %8.3f ms  (%zu tool runs, %zu requests, outside ~%.3f ms, own ~%.3f ms)\n",
              finish, tools_stop, calls_stop, outside_stop, finish - outside_stop);
  return 0;
}
