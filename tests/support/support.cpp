#include "support/support.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace karvelo::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "karvelo-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void deny_random_source() {
  // A seccomp filter of this thread alone (no TSYNC): getrandom answers ENOSYS, everything else runs.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    throw std::runtime_error("cannot install the seccomp filter");
}

void RecordingRepaint::request_repaint() {
  // Another thread takes the lock, as the window would for its snapshot: other holders keep it only
  // for moments, so a lock that stays taken for seconds is held by the caller itself. (Trying the
  // lock from the caller's own thread would be undefined when the caller holds it.)
  std::optional<Phase> phase;
  std::thread taker([&] {
    auto copy = state_->try_snapshot();
    for (int i = 0; i < 3000 && !copy; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      copy = state_->try_snapshot();
    }
    if (copy) phase = std::move(copy->phase);
  });
  taker.join();
  const bool held = !phase;
  std::lock_guard guard(mutex_);
  ++count_;
  if (held) {
    lock_held_ = true;
    ADD_FAILURE() << "repaint requested while the state's lock is held";
  } else {
    phases_.push_back(*phase);
  }
}

std::vector<Phase> RecordingRepaint::phases() const {
  std::lock_guard guard(mutex_);
  return phases_;
}

int RecordingRepaint::count() const {
  std::lock_guard guard(mutex_);
  return count_;
}

bool RecordingRepaint::lock_was_held() const {
  std::lock_guard guard(mutex_);
  return lock_held_;
}

std::string describe(const Phase& phase) {
  struct V {
    std::string operator()(const CodeEntry& p) const {
      return p.error ? "CodeEntry: " + *p.error : std::string("CodeEntry");
    }
    std::string operator()(const Working& p) const { return "Working: " + p.status; }
    std::string operator()(const Connected&) const { return "Connected"; }
    std::string operator()(const Finished& p) const { return "Finished: " + p.message; }
  };
  return std::visit(V{}, phase);
}

}  // namespace karvelo::test
