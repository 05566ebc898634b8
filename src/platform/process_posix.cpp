#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "util/text.h"

extern char** environ;

namespace karvelo {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

using Clock = std::chrono::steady_clock;

enum class Drained { Ended, Failed, TimedOut };

// Drains both pipes at once so a program that fills one cannot stall while we wait on the other.
// With a deadline, gives up once it has passed.
Drained drain(Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes,
              std::optional<Clock::time_point> deadline) {
  char buf[65536];
  while (out.fd >= 0 || err.fd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out.fd >= 0) fds[n++] = {out.fd, POLLIN, 0};
    if (err.fd >= 0) fds[n++] = {err.fd, POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Drained::TimedOut;
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Drained::Failed;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& which = fds[i].fd == out.fd ? out : err;
      std::string& into = fds[i].fd == out.fd ? out_bytes : err_bytes;
      const ssize_t got = ::read(which.fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        which.reset();
      }
    }
  }
  return Drained::Ended;
}

}  // namespace

CommandResult run_command(const std::string& program, const std::vector<std::string>& arguments,
                          std::optional<std::chrono::milliseconds> limit) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {false, os_error_text(errno)};
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {false, os_error_text(errno)};
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (limit) {
    // A group of its own, so that the program and whatever it starts can be ended together.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  // A name without a slash is looked up in PATH; a path is used as given.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out_w.reset();
  err_w.reset();
  if (rc != 0) return {false, os_error_text(rc)};

  std::string out_bytes, err_bytes;
  const Drained drained = drain(out_r, err_r, out_bytes, err_bytes, deadline);
  const int drain_errno = errno;

  int status = 0;
  pid_t waited = 0;
  if (drained != Drained::TimedOut && deadline) {
    // The pipes have ended; the program itself may still run with them closed.
    for (;;) {
      waited = ::waitpid(pid, &status, WNOHANG);
      if (waited < 0 && errno == EINTR) continue;
      if (waited != 0 || Clock::now() >= *deadline) break;
      ::usleep(2000);
    }
  }
  if (drained == Drained::TimedOut || (deadline && waited == 0)) {
    // The whole group goes, and the pipes are read no further.
    ::kill(-pid, SIGKILL);
    out_r.reset();
    err_r.reset();
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return {false, os_error_text(ETIMEDOUT)};
  }
  if (!deadline) {
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
  }
  if (waited < 0) return {false, os_error_text(errno)};
  if (drained == Drained::Failed) return {false, os_error_text(drain_errno)};

  CommandResult result;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const std::string text = decode_utf8_lossy(out_bytes) + decode_utf8_lossy(err_bytes);
  result.output = std::string(trim_unicode_whitespace(text));
  return result;
}

}  // namespace karvelo
