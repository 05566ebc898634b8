// Test program for the runner under Windows. Everything it reports about wide texts is the hex of
// their UTF-16 units, so no code page can change it on the way.
//   args A...          for each argument as the C runtime split it: "crt HEX|", then for each as
//                      CommandLineToArgvW split it: "w32 HEX|", one per line
//   out HEX err HEX exit N   writes the bytes to standard output / error in that order of words
//                      (any number of times), then exits with N (an unsigned 32-bit code)
//   nothing-then TEXT  writes zero bytes to standard output, then TEXT
//   flood N            N bytes to both pipes alternately, 4096 at a time ("o" to output, "e" to error)
//   stdin              reads standard input to its end and prints "read N from a device" (or
//                      "... from a file or pipe", or "error E")
//   setevent H         SetEvent on the handle value H; prints "set" or "not set"
//   whoami             the hex of this program's own path
//   hang               never ends
//   spawn-then FILE exit|hang   starts a copy of itself that hangs holding this one's standard
//                      handles, writes both process ids to FILE (one a line), then exits or hangs
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void put(DWORD which, const std::string& s) {
  const HANDLE h = GetStdHandle(which);
  std::size_t done = 0;
  while (done < s.size()) {
    DWORD n = 0;
    if (!WriteFile(h, s.data() + done, static_cast<DWORD>(s.size() - done), &n, nullptr) || n == 0) ExitProcess(99);
    done += n;
  }
}

std::string hex_wide(const wchar_t* w) {
  std::string out;
  char buf[8];
  for (; *w != 0; ++w) {
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(*w));
    out += buf;
  }
  return out;
}

std::string unhex(const wchar_t* h) {
  std::string out;
  for (std::size_t i = 0; h[i] != 0 && h[i + 1] != 0; i += 2) {
    const wchar_t pair[3] = {h[i], h[i + 1], 0};
    out.push_back(static_cast<char>(std::wcstol(pair, nullptr, 16)));
  }
  return out;
}

bool is(const wchar_t* a, const wchar_t* b) { return std::wcscmp(a, b) == 0; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const wchar_t* mode = argv[1];
  if (is(mode, L"args")) {
    std::string out;
    for (int i = 2; i < argc; ++i) out += "crt " + hex_wide(argv[i]) + "|\n";
    int count = 0;
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
    if (split == nullptr) return 3;
    for (int i = 2; i < count; ++i) out += "w32 " + hex_wide(split[i]) + "|\n";
    LocalFree(split);
    put(STD_OUTPUT_HANDLE, out);
    return 0;
  }
  if (is(mode, L"nothing-then") && argc >= 3) {
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &n, nullptr);
    put(STD_OUTPUT_HANDLE, unhex(argv[2]));
    return 0;
  }
  if (is(mode, L"flood") && argc >= 3) {
    const long long total = std::wcstoll(argv[2], nullptr, 10);
    const std::string out(4096, 'o'), err(4096, 'e');
    for (long long done = 0; done < total; done += 4096) {
      put(STD_OUTPUT_HANDLE, out);
      put(STD_ERROR_HANDLE, err);
    }
    return 0;
  }
  if (is(mode, L"stdin")) {
    char buf[4096];
    unsigned long long total = 0;
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr)) {
        if (GetLastError() == ERROR_BROKEN_PIPE) break;
        put(STD_OUTPUT_HANDLE, "error " + std::to_string(GetLastError()));
        return 1;
      }
      if (n == 0) break;
      total += n;
    }
    const DWORD type = GetFileType(GetStdHandle(STD_INPUT_HANDLE));
    put(STD_OUTPUT_HANDLE, "read " + std::to_string(total) + (type == FILE_TYPE_CHAR ? " from a device" : " from a file or pipe"));
    return 0;
  }
  if (is(mode, L"setevent") && argc >= 3) {
    const auto value = static_cast<ULONG_PTR>(std::wcstoull(argv[2], nullptr, 10));
    put(STD_OUTPUT_HANDLE, SetEvent(reinterpret_cast<HANDLE>(value)) ? "set" : "not set");
    return 0;
  }
  if (is(mode, L"whoami")) {
    wchar_t path[32768];
    const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
    if (n == 0 || n >= 32768) return 4;
    put(STD_OUTPUT_HANDLE, hex_wide(path));
    return 0;
  }
  if (is(mode, L"hang")) {
    for (;;) Sleep(INFINITE);
  }
  if (is(mode, L"spawn-then") && argc >= 4) {
    wchar_t self[32768];
    if (GetModuleFileNameW(nullptr, self, 32768) == 0) return 4;
    std::wstring command = L"\"" + std::wstring(self) + L"\" hang";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return 5;
    const std::string pids = std::to_string(GetCurrentProcessId()) + "\n" + std::to_string(info.dwProcessId) + "\n";
    const HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 6;
    DWORD n = 0;
    WriteFile(file, pids.data(), static_cast<DWORD>(pids.size()), &n, nullptr);
    CloseHandle(file);
    if (is(argv[3], L"exit")) return 0;
    for (;;) Sleep(INFINITE);
  }
  unsigned long code = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (is(argv[i], L"out")) put(STD_OUTPUT_HANDLE, unhex(argv[i + 1]));
    if (is(argv[i], L"err")) put(STD_ERROR_HANDLE, unhex(argv[i + 1]));
    if (is(argv[i], L"exit")) code = std::wcstoul(argv[i + 1], nullptr, 10);
  }
  ExitProcess(static_cast<UINT>(code));
}
