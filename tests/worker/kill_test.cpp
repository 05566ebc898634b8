// The program killed at each point of a session, before and after each outside step: whatever that
// left behind, the next start's cleanup takes away the tunnel service, the firewall rule and the
// configuration file with the session's key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "session/files.h"
#include "session/removal.h"
#include "support/winhost.h"
#include "support_server.h"

extern char** environ;

namespace karvelo {
namespace {

using namespace test;

// The session driver in a process group of its own, so that a kill takes it with the tools it runs.
pid_t start_driver() {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  char* argv[] = {const_cast<char*>(KARVELO_SESSION_DRIVER), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, KARVELO_SESSION_DRIVER, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) ADD_FAILURE() << "cannot start the session driver: " << rc;
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// kill -9 of the program, and of a tool that it was waiting for (wg.exe runs in a group of its own).
void kill_program(pid_t driver, std::optional<int> tool) {
  ::kill(-driver, SIGKILL);
  if (tool) ::kill(*tool, SIGKILL);
  wait_for(driver);
}

struct World {
  World() : url("KARVELO_URL", server.url()) { host.install_wireguard(); }
  WinHost host;
  SupportServer server;
  ScopedEnv url;
};

// The next start: the cleanup of the program entry, on a state like the one it starts with.
void next_start_cleans_up(World& w) {
  auto state = make_state({Working{"Verificando..."}, "", std::nullopt, false});
  cleanup_previous_run(state);
  EXPECT_TRUE(std::holds_alternative<CodeEntry>(state->snapshot().phase));
  EXPECT_TRUE(w.host.services().empty());
  EXPECT_TRUE(w.host.rules().empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(config_path())));
  EXPECT_TRUE(w.host.nothing_left());
}

std::string describe(const Invocation& inv) {
  std::string out = inv.program;
  for (const auto& a : inv.args) out += " " + a;
  return out;
}

// The tool runs of one whole session, in order, as the driver makes them when nothing kills it.
std::vector<Invocation> whole_session() {
  World w;
  const pid_t driver = start_driver();
  const int status = wait_for(driver);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(w.host.nothing_left());
  return w.host.journal();
}

TEST(KilledProgram, AtEveryToolStepTheNextStartRemovesWhatWasLeft) {
  const auto steps = whole_session();
  // The set-up (folder, tunnel, wait, demand start, rule), one handshake check, then the removal.
  ASSERT_GE(steps.size(), 10u);
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    for (const char* when : {"before", "after"}) {
      SCOPED_TRACE(std::string(when) + " step " + std::to_string(n) + ": " + describe(steps[n - 1]));
      World w;
      w.host.set_fault("pause_at", std::to_string(n) + ":" + when);
      const pid_t driver = start_driver();
      std::optional<int> tool;
      for (int i = 0; i < 15000 && !(tool = w.host.paused_pid()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE(tool) << "the session never reached that step";
      kill_program(driver, tool);
      w.host.clear_fault("pause_at");
      next_start_cleans_up(w);
    }
  }
}

TEST(KilledProgram, DuringTheRedemptionOrTheEndNoticeTheNextStartRemovesWhatWasLeft) {
  for (const std::string path : {"/api/resgatar", "/api/sessao/encerrar"}) {
    SCOPED_TRACE(path);
    World w;
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false, killed = false;
    w.server.on_request([&](const Received& r) {
      if (r.path != path) return;
      std::unique_lock lock(mutex);
      arrived = true;
      changed.notify_all();
      changed.wait(lock, [&] { return killed; });
    });
    const pid_t driver = start_driver();
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return arrived; }));
    }
    kill_program(driver, std::nullopt);
    {
      std::lock_guard lock(mutex);
      killed = true;
    }
    changed.notify_all();
    next_start_cleans_up(w);
  }
}

}  // namespace
}  // namespace karvelo
