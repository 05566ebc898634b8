/*
 * Puts the machine into a state for one test and takes it back in destructors: a folder, an
 * environment variable, a trusted root certificate. TrustedRoot is the involved one: it asks for a
 * named mutex at the start of its constructor and gives it up at the end of its destructor, so
 * that other test programs wait while its root is in the store. An early return in that
 * constructor leaves the object alive with ok() false, and the destructor then undoes only what
 * was done. The rest are plain functions for files, hex and the program's own folder.
 */
#include "win_support.h"

#include <wincrypt.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "platform/system.h"

namespace karvelo::wintest {

namespace fs = std::filesystem;

fs::path program_folder() {
  std::vector<wchar_t> buf(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return fs::path(std::wstring(buf.data(), n)).parent_path();
}

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function; the one of Windows does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

fs::path child_exe() { return program_folder() / L"karvelo_winchild.exe"; }

TempFolder::TempFolder() {
  const auto base = temp_folder();
  if (!base) throw std::runtime_error(base.error());
  static int counter = 0;
  for (;;) {
    path_ = base.value() / (L"karvelo-wintest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++counter));
    if (CreateDirectoryW(path_.c_str(), nullptr)) return;
    // A name that is already taken is passed over by counting on. Another error would come back on
    // every try, so it ends the loop.
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("cannot create a test folder");
  }
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {
std::optional<std::wstring> get_env(const std::wstring& name) {
  // A zero length can mean a missing variable or an empty one. Only the last error tells them
  // apart, so an older value is cleared first.
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name.c_str(), value.data(), n);
  // The first call counted the closing null, this one does not: for "abc" n is 4 and got is 3.
  value.resize(got);
  return value;
}
}  // namespace

// old_ is read through name_, so name_ must stay declared before old_ in the class. Both are
// filled before the variable changes.
ScopedEnv::ScopedEnv(std::wstring name, std::optional<std::wstring> value)
    : name_(std::move(name)), old_(get_env(name_)) {
  SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

std::string hex_bytes(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, or bytes from 0x80 up could give a negative index. 0xC3 gives "c3".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string hex_wide(const std::wstring& wide) {
  std::string out;
  char buf[8];
  for (wchar_t c : wide) {
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

void* lock_root_store() {
  const HANDLE guard = CreateMutexW(nullptr, FALSE, L"Local\\karvelo-wintest-root-store");
  if (guard != nullptr) WaitForSingleObject(guard, INFINITE);
  return guard;
}

void unlock_root_store(void* guard) {
  if (guard == nullptr) return;
  // A mutex belongs to the thread that took it, so the release must come from that same thread.
  ReleaseMutex(guard);
  CloseHandle(guard);
}

TrustedRoot::TrustedRoot(const fs::path& pem_file) {
  guard_ = lock_root_store();
  const std::string pem = read_bytes(pem_file);
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    return;
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr))
    return;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  store_ = store;
  if (store == nullptr) return;
  PCCERT_CONTEXT added = nullptr;
  if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                       &added)) {
    added_ = added;
    // Written through now: the verification reads the store anew.
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
}

TrustedRoot::~TrustedRoot() {
  if (added_ != nullptr) {
    // The removal is committed while the store is open and the mutex still held; the next program
    // must not read a store that still has this root.
    CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(added_));  // frees the context too
    CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  if (store_ != nullptr) CertCloseStore(store_, 0);
  unlock_root_store(guard_);
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write the test file";
}

}  // namespace karvelo::wintest
