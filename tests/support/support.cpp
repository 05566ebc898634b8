#include "support/support.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
#include "platform/win32.h"
#include <wincrypt.h>

#include "platform/system.h"
#include "platform/wide.h"
#else
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstddef>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace karvelo::test {

#ifdef _WIN32
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("karvelo-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter));
    if (CreateDirectoryW(path_.c_str(), nullptr)) return;
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("cannot create a test folder");
  }
}
#else
TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "karvelo-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

#ifdef _WIN32
namespace {
// A value that is not UTF-8 is not text on Windows either: each byte of a text that is not valid
// UTF-8 becomes an unpaired surrogate (U+DC00 plus the byte), ASCII stays as it is.
std::wstring environment_value(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n > 0 || utf8.empty()) return wide_from_utf8(utf8);
  std::wstring out;
  for (const unsigned char c : utf8) out.push_back(static_cast<wchar_t>(c < 0x80 ? c : 0xDC00 | c));
  return out;
}
}  // namespace

// The Windows environment itself, which the program reads (GetEnvironmentVariableW), in UTF-8.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const auto old = env_path(name_.c_str())) old_ = utf8_from_wide(old->native());
  SetEnvironmentVariableW(wide_from_utf8(name_).c_str(), value ? environment_value(*value).c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
  SetEnvironmentVariableW(wide_from_utf8(name_).c_str(), old_ ? wide_from_utf8(*old_).c_str() : nullptr);
}
#else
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
#endif

#ifdef _WIN32
void set_env(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(wide_from_utf8(name).c_str(), environment_value(value).c_str());
}

TrustedPackageRoot::TrustedPackageRoot(const std::filesystem::path& pem_file) {
  const std::string pem = read_file(pem_file);
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    throw std::runtime_error("cannot read the test root");
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                       nullptr, nullptr);
  // One program changes the store at a time (a commit writes the whole store): the same named mutex
  // as the Windows tests' own roots hold.
  const HANDLE guard = CreateMutexW(nullptr, FALSE, L"Local\\karvelo-wintest-root-store");
  if (guard != nullptr) WaitForSingleObject(guard, INFINITE);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  store_ = store;
  PCCERT_CONTEXT added = nullptr;
  const bool ok = store != nullptr && CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                                       CERT_STORE_ADD_REPLACE_EXISTING, &added);
  if (ok) CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  if (guard != nullptr) {
    ReleaseMutex(guard);
    CloseHandle(guard);
  }
  if (!ok) throw std::runtime_error("cannot trust the test root");
  added_ = added;
}

TrustedPackageRoot::~TrustedPackageRoot() {
  // Left in the store: a test beside this one may be checking a package under the same root now.
  if (added_ != nullptr) CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(added_));
  if (store_ != nullptr) CertCloseStore(store_, 0);
}

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

TrustedPackageRoot::TrustedPackageRoot(const std::filesystem::path& pem_file) {
  env_.emplace("SSL_CERT_FILE", pem_file.string());
}

TrustedPackageRoot::~TrustedPackageRoot() = default;

bool under_wine() { return false; }
#endif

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

#ifdef _WIN32
void deny_random_source() { throw std::runtime_error("the random source cannot be made to fail here"); }
#else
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
#endif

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

namespace {
class RegexMatcher : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit RegexMatcher(std::string pattern) : pattern_(std::move(pattern)), regex_(pattern_) {}
  bool MatchAndExplain(const std::string& text, ::testing::MatchResultListener*) const override {
    return std::regex_match(text, regex_);
  }
  void DescribeTo(std::ostream* os) const override { *os << "matches regular expression \"" << pattern_ << "\""; }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "doesn't match regular expression \"" << pattern_ << "\"";
  }

 private:
  std::string pattern_;
  std::regex regex_;
};
}  // namespace

::testing::Matcher<const std::string&> MatchesRegex(const std::string& pattern) {
  return ::testing::MakeMatcher(new RegexMatcher(pattern));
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
