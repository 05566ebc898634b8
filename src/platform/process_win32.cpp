#include "platform/win32.h"

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/wide.h"
#include "util/text.h"

namespace karvelo {
namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

CommandResult failure(DWORD error) { return {false, os_error_text(static_cast<int>(error))}; }

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\..." or "\\server\..." (also "\\?\..."): a folder that does not depend on the current one.
bool is_absolute(const std::wstring& dir) {
  if (dir.size() >= 3 && dir[1] == L':' && is_separator(dir[2])) return true;
  return dir.size() >= 2 && is_separator(dir[0]) && is_separator(dir[1]);
}

bool is_file(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring system_folder() {
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    const UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n == 0) return {};
    if (n >= dir.size()) {
      dir.resize(n);
      continue;
    }
    dir.resize(n);
    return dir;
  }
}

// The folders of PATH that are absolute; an empty or relative entry would mean the current folder.
std::vector<std::wstring> path_folders() {
  std::vector<std::wstring> folders;
  const auto value = env_path("PATH");
  if (!value) return folders;
  const std::wstring& text = value->native();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(L';', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring entry = text.substr(start, end - start);
    std::erase(entry, L'"');
    if (is_absolute(entry)) folders.push_back(std::move(entry));
    start = end + 1;
  }
  return folders;
}

// A bare name is looked for in the Windows system folder, then along PATH, never in the current
// folder: a planted sc.exe there would otherwise run with our administrator rights.
std::optional<std::wstring> find_program(const std::wstring& name) {
  std::wstring file = name;
  if (file.find(L'.') == std::wstring::npos) file += L".exe";
  std::vector<std::wstring> folders;
  if (auto sys = system_folder(); !sys.empty()) folders.push_back(std::move(sys));
  for (auto& dir : path_folders()) folders.push_back(std::move(dir));
  for (const auto& dir : folders) {
    std::wstring candidate = dir;
    if (!is_separator(candidate.back())) candidate.push_back(L'\\');
    candidate += file;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

struct PipeReader {
  HANDLE pipe = nullptr;
  std::string bytes;
  DWORD error = ERROR_SUCCESS;  // ERROR_SUCCESS once the writers have all gone
};

// Reads until every writer has closed the pipe. A read of nothing is not the end: a program may
// write zero bytes.
void read_to_end(PipeReader& r) {
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(r.pipe, buf, sizeof buf, &got, nullptr)) {
      const DWORD e = GetLastError();
      if (e != ERROR_BROKEN_PIPE) r.error = e;
      return;
    }
    try {
      r.bytes.append(buf, got);
    } catch (const std::bad_alloc&) {
      r.error = ERROR_NOT_ENOUGH_MEMORY;
      return;
    }
  }
}

DWORD WINAPI reader_thread(void* param) {
  read_to_end(*static_cast<PipeReader*>(param));
  return 0;
}

class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  // Only `handles` (which must stay alive until the process is made) reach the child.
  bool init(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    list_ = list;
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr) != FALSE;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that ends every process in it when it is closed or terminated; children of a process in it
// are in it too.
HANDLE make_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Milliseconds left until `deadline`, for a wait; 0 once it has passed.
DWORD left_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

}  // namespace

CommandResult run_command(const std::string& program, const std::vector<std::string>& arguments,
                          std::optional<std::chrono::milliseconds> limit) {
  // A NUL would silently cut the command line short.
  if (program.find('\0') != std::string::npos) return failure(ERROR_INVALID_PARAMETER);
  for (const auto& a : arguments)
    if (a.find('\0') != std::string::npos) return failure(ERROR_INVALID_PARAMETER);

  std::wstring exe = wide_from_utf8(program);
  if (exe.find_first_of(L"\\/:") == std::wstring::npos) {
    auto found = find_program(exe);
    if (!found) return failure(ERROR_FILE_NOT_FOUND);
    exe = std::move(*found);
  }
  std::wstring command_line = wide_from_utf8(windows_command_line(utf8_from_wide(exe), arguments));

  // Only the child's ends are inheritable, and only through the handle list below.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r.h, &out_w.h, &inheritable, 0)) return failure(GetLastError());
  if (!CreatePipe(&err_r.h, &err_w.h, &inheritable, 0)) return failure(GetLastError());
  if (!SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0) || !SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0))
    return failure(GetLastError());
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (nul.h == INVALID_HANDLE_VALUE) return failure(GetLastError());

  HANDLE inherited[] = {nul.h, out_w.h, err_w.h};
  AttributeList attributes;
  if (!attributes.init(inherited, std::size(inherited))) return failure(GetLastError());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul.h;
  startup.StartupInfo.hStdOutput = out_w.h;
  startup.StartupInfo.hStdError = err_w.h;
  startup.lpAttributeList = attributes.get();

  // With a time limit the program starts suspended and joins a job before it runs, so that it and
  // everything it starts can be ended together.
  Handle job;
  if (limit) {
    job.h = make_job();
    if (job.h == nullptr) return failure(GetLastError());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));

  // Both pipes are read at once: standard error on a thread of its own, standard output here (or,
  // with a time limit, on a second thread, so that this one can stop waiting). The threads start
  // first, so once the child exists nothing can leave one of its pipes unread.
  PipeReader out{out_r.h, {}, ERROR_SUCCESS}, err{err_r.h, {}, ERROR_SUCCESS};
  Handle reader(CreateThread(nullptr, 0, &reader_thread, &err, 0, nullptr));
  if (reader.h == nullptr) return failure(GetLastError());
  Handle out_reader;
  const auto stop_readers = [&] {
    // The pipes' other ends are closed (ours) or gone with the job; a read still waiting is cancelled.
    for (HANDLE t : {reader.h, out_reader.h}) {
      if (t == nullptr) continue;
      while (WaitForSingleObject(t, 50) == WAIT_TIMEOUT) CancelSynchronousIo(t);
    }
  };
  if (limit) {
    out_reader.h = CreateThread(nullptr, 0, &reader_thread, &out, 0, nullptr);
    if (out_reader.h == nullptr) {
      const DWORD e = GetLastError();
      nul.reset();
      out_w.reset();
      err_w.reset();
      stop_readers();
      return failure(e);
    }
  }

  PROCESS_INFORMATION info{};
  const DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | (limit ? CREATE_SUSPENDED : 0);
  const BOOL started = CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                      &startup.StartupInfo, &info);
  const DWORD start_error = GetLastError();
  // Our copies of the child's ends go now, so the pipes end when the child (and its children) do;
  // without a child the readers see the end at once.
  nul.reset();
  out_w.reset();
  err_w.reset();
  if (!started) {
    stop_readers();
    return failure(start_error);
  }
  Handle process(info.hProcess), thread(info.hThread);

  if (limit) {
    if (!AssignProcessToJobObject(job.h, process.h)) {
      const DWORD e = GetLastError();
      TerminateProcess(process.h, 1);
      stop_readers();
      return failure(e);
    }
    ResumeThread(thread.h);
    HANDLE readers[] = {reader.h, out_reader.h};
    const bool ended = WaitForSingleObject(process.h, left_until(deadline)) == WAIT_OBJECT_0 &&
                       WaitForMultipleObjects(2, readers, TRUE, left_until(deadline)) == WAIT_OBJECT_0;
    if (!ended) {
      // Everything in the job goes, and the pipes are read no further.
      TerminateJobObject(job.h, 1);
      stop_readers();
      return failure(WAIT_TIMEOUT);
    }
  } else {
    read_to_end(out);
    WaitForSingleObject(reader.h, INFINITE);
  }

  if (WaitForSingleObject(process.h, INFINITE) == WAIT_FAILED) return failure(GetLastError());
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return failure(GetLastError());
  if (out.error != ERROR_SUCCESS) return failure(out.error);
  if (err.error != ERROR_SUCCESS) return failure(err.error);

  CommandResult result;
  result.ok = code == 0;
  const std::string text = decode_utf8_lossy(out.bytes) + decode_utf8_lossy(err.bytes);
  result.output = std::string(trim_unicode_whitespace(text));
  return result;
}

}  // namespace karvelo
