#include "platform/win32.h"
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/security_win32.h"
#include "platform/system.h"
#include "platform/wide.h"

namespace karvelo {

namespace fs = std::filesystem;

namespace {

// The variable's wide value, or nothing when it is not set. An empty value is a value.
std::optional<std::wstring> env_wide(const char* name) {
  const std::wstring wname = wide_from_utf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // Too small: n is the size needed, terminator included. Another thread may grow it meanwhile.
    if (n >= value.size()) {
      value.resize(n);
      continue;
    }
    value.resize(n);
    return value;
  }
}

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFn process_prng() {
  // Loaded from the system folder only, so no DLL beside the program can stand in for it.
  static const ProcessPrngFn fn = [] {
    HMODULE module = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return ProcessPrngFn{};
    return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(GetProcAddress(module, "ProcessPrng")));
  }();
  return fn;
}

using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);

GetTempPath2Fn get_temp_path2() {
  static const GetTempPath2Fn fn = [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return GetTempPath2Fn{};
    return reinterpret_cast<GetTempPath2Fn>(reinterpret_cast<void*>(GetProcAddress(kernel32, "GetTempPath2W")));
  }();
  return fn;
}

using RtlNtStatusToDosErrorFn = ULONG(WINAPI*)(NTSTATUS);

// The system's text for a failed status of CNG, by way of the Win32 error it stands for.
std::string nt_status_text(NTSTATUS status);

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Writes all of `bytes`; false on the first failure.
bool write_all(HANDLE h, std::string_view bytes, DWORD& error) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      error = GetLastError();
      return false;
    }
    if (written == 0) {
      error = ERROR_WRITE_FAULT;
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const auto value = env_wide(name);
  if (!value || !is_valid_utf16(*value)) return std::nullopt;
  return utf8_from_wide(*value);
}

std::optional<fs::path> env_path(const char* name) {
  auto value = env_wide(name);
  if (!value) return std::nullopt;
  return fs::path(std::move(*value));
}

std::string path_text(const fs::path& path) { return utf8_from_wide(path.native()); }

fs::path path_from_text(std::string_view utf8) { return fs::path(wide_from_utf8(utf8)); }

namespace {

std::string nt_status_text(NTSTATUS status) {
  static const auto convert = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? RtlNtStatusToDosErrorFn{}
                            : reinterpret_cast<RtlNtStatusToDosErrorFn>(
                                  reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
  }();
  const ULONG error = convert != nullptr ? convert(status) : ERROR_MR_MID_NOT_FOUND;
  return os_error_text(static_cast<int>(error == ERROR_MR_MID_NOT_FOUND ? ERROR_GEN_FAILURE : error));
}

}  // namespace

Result<void> fill_random(std::span<unsigned char> out) {
  if (const auto prng = process_prng()) {
    // Documented never to fail; a FALSE is taken at its word all the same.
    if (!prng(out.data(), out.size())) return Failure{os_error_text(static_cast<int>(ERROR_GEN_FAILURE))};
    return {};
  }
  // Windows before 8, and Wine: the system-preferred generator of CNG.
  std::size_t done = 0;
  do {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max()));
    const NTSTATUS status = BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return Failure{nt_status_text(status)};
    done += chunk;
  } while (done < out.size());
  return {};
}

Result<fs::path> temp_folder() {
  const auto get = get_temp_path2();
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD n = get != nullptr ? get(size, buffer.data()) : GetTempPathW(size, buffer.data());
    if (n == 0) return Failure{os_error_text(static_cast<int>(GetLastError()))};
    if (n > size) {
      buffer.resize(n);
      continue;
    }
    buffer.resize(n);
    return fs::path(std::move(buffer));
  }
}

fs::path default_program_data() { return L"C:\\ProgramData"; }
fs::path default_wireguard_exe() { return L"C:\\Program Files\\WireGuard\\wireguard.exe"; }

namespace {

// Windows' own table, in the system's language.
std::string windows_error_message(int error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::wstring message;
  if (n != 0 && text != nullptr) message.assign(text, n);
  if (text != nullptr) LocalFree(text);
  // The system ends its messages with a line break; the number follows on the same line.
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
    message.pop_back();
  if (message.empty()) message = L"Erro desconhecido";
  return utf8_from_wide(message);
}

}  // namespace

std::string error_text(const std::error_code& error) {
  std::string text;
  if (error.category() == std::system_category()) {
    text = windows_error_message(error.value());
  } else {
    // errno values (the C runtime's table, through std::generic_category) and any other category.
    text = error.message();
    if (text.empty()) text = "Erro desconhecido";
  }
  return text + " (os error " + std::to_string(error.value()) + ")";
}

std::string os_error_text(int error) { return error_text(std::error_code(error, std::system_category())); }

std::string errno_text(int error) { return error_text(std::error_code(error, std::generic_category())); }

Result<void> write_private_file(const fs::path& file, std::string_view bytes) {
  constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  // The name itself is opened, never what a link or junction in its place points to.
  constexpr DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  // SYSTEM and Administrators alone, from creation on.
  constexpr DWORD access = GENERIC_WRITE | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
  const auto failed = [] { return Failure{os_error_text(static_cast<int>(GetLastError()))}; };
  win32::enable_ownership_privileges();
  win32::PrivateDescriptor d(false);
  if (!d.valid) return Failure{os_error_text(ERROR_INVALID_SECURITY_DESCR)};
  Handle f;
  f.h = CreateFileW(file.c_str(), access, share, &d.attributes, OPEN_ALWAYS, flags, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return failed();
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;

  // An older file is never reused, not even after taking it back: another account may still hold a
  // handle on it, whose access was granted when it was opened and outlasts any change of its list.
  // Nor is a link followed, or a second name of another file written through.
  if (existed) {
    // This name goes, and a file of our own takes its place.
    CloseHandle(std::exchange(f.h, INVALID_HANDLE_VALUE));
    {
      Handle doomed;
      doomed.h = CreateFileW(file.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, flags, nullptr);
      if (doomed.h == INVALID_HANDLE_VALUE) return failed();
      FILE_DISPOSITION_INFO dispose{TRUE};
      if (!SetFileInformationByHandle(doomed.h, FileDispositionInfo, &dispose, sizeof dispose)) return failed();
    }
    f.h = CreateFileW(file.c_str(), access, share, &d.attributes, CREATE_NEW, flags, nullptr);
    if (f.h == INVALID_HANDLE_VALUE) return failed();
  }
  if (const DWORD e = win32::make_private(f.h, false); e != ERROR_SUCCESS) return Failure{os_error_text(static_cast<int>(e))};

  DWORD error = 0;
  const bool written = write_all(f.h, bytes, error);
  const bool closed = CloseHandle(std::exchange(f.h, INVALID_HANDLE_VALUE));
  if (!written) return Failure{os_error_text(static_cast<int>(error))};
  if (!closed) return failed();
  return {};
}

void append_log_file(const fs::path& file, std::string_view line) {
  // Append-only access: every write lands at the end of the file as it is then, whoever else writes.
  Handle f;
  f.h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return;
  DWORD error = 0;
  write_all(f.h, line, error);
}

}  // namespace karvelo
