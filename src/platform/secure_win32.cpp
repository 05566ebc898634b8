#include "platform/win32.h"
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <mutex>
#include <utility>

#include "platform/secure.h"
#include "platform/security_win32.h"
#include "platform/system.h"

namespace karvelo {

namespace fs = std::filesystem;

namespace win32 {

namespace {

std::vector<BYTE> well_known_sid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

}  // namespace

PrivateDescriptor::PrivateDescriptor(bool inherit) {
  system = well_known_sid(WinLocalSystemSid);
  admins = well_known_sid(WinBuiltinAdministratorsSid);
  if (system.empty() || admins.empty()) return;
  const DWORD ace = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
  acl.resize(sizeof(ACL) + 2 * ace + system.size() + admins.size());
  auto* list = reinterpret_cast<PACL>(acl.data());
  const DWORD flags = inherit ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION) ||
      !AddAccessAllowedAceEx(list, ACL_REVISION, flags, FILE_ALL_ACCESS, system.data()) ||
      !AddAccessAllowedAceEx(list, ACL_REVISION, flags, FILE_ALL_ACCESS, admins.data()))
    return;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return;
  attributes = {sizeof attributes, &descriptor, FALSE};
  valid = true;
}

std::wstring private_descriptor_text(bool inherit) {
  PrivateDescriptor d(inherit);
  if (!d.valid || !SetSecurityDescriptorOwner(&d.descriptor, d.admins.data(), FALSE)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(&d.descriptor, SDDL_REVISION_1,
                                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                            &text, nullptr))
    return {};
  std::wstring out(text);
  LocalFree(text);
  return out;
}

DWORD make_private(HANDLE h, bool inherit) {
  PrivateDescriptor d(inherit);
  if (!d.valid) return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_SECURITY_DESCR;
  // Owner first: the owner of an object can always change its list again.
  return SetSecurityInfo(h, SE_FILE_OBJECT,
                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         d.admins.data(), nullptr, reinterpret_cast<PACL>(d.acl.data()), nullptr);
}

void enable_ownership_privileges() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    for (const wchar_t* name : {L"SeTakeOwnershipPrivilege", L"SeRestorePrivilege"}) {
      TOKEN_PRIVILEGES p{};
      p.PrivilegeCount = 1;
      p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
      if (LookupPrivilegeValueW(nullptr, name, &p.Privileges[0].Luid))
        AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr);
    }
    CloseHandle(token);
  });
}

}  // namespace win32

namespace {

Failure last_failure() { return Failure{os_error_text(static_cast<int>(GetLastError()))}; }
Failure failure_of(DWORD error) { return Failure{os_error_text(static_cast<int>(error))}; }

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

void detail::close_native(std::intptr_t& handle) {
  if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
  handle = -1;
}

Result<fs::path> system_program_data() {
  wchar_t* known = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known);
  if (FAILED(hr)) {
    if (known != nullptr) CoTaskMemFree(known);
    return failure_of(static_cast<DWORD>(HRESULT_CODE(hr)));
  }
  const fs::path folder(known);
  CoTaskMemFree(known);
  // No part of the way may lead elsewhere: a junction or a link on it would be anybody's who made it.
  fs::path walked = folder.root_path();
  for (const auto& part : folder.relative_path()) {
    walked /= part;
    const DWORD attributes = GetFileAttributesW(walked.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_failure();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return failure_of(ERROR_CANT_ACCESS_FILE);
  }
  return folder;
}

Result<void> secure_folder(const fs::path& folder) {
  win32::enable_ownership_privileges();
  // The folder itself, never what a junction or link in its place leads to.
  const HANDLE h = CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_failure();
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD error = ERROR_SUCCESS;
  if (!GetFileInformationByHandle(h, &info))
    error = GetLastError();
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    error = ERROR_CANT_ACCESS_FILE;
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    error = ERROR_DIRECTORY;
  else
    error = win32::make_private(h, true);
  CloseHandle(h);
  if (error != ERROR_SUCCESS) return failure_of(error);
  return {};
}

Result<NewFile> NewFile::create(const fs::path& file) {
  win32::enable_ownership_privileges();
  // Whatever file has the name goes first, opened as itself: a link is removed, not followed. A
  // folder (or a junction) there cannot be opened so and stays, and the creation below fails.
  const HANDLE old = CreateFileW(file.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (old != INVALID_HANDLE_VALUE) {
    FILE_DISPOSITION_INFO dispose{TRUE};
    const bool removed = SetFileInformationByHandle(old, FileDispositionInfo, &dispose, sizeof dispose) != FALSE;
    const DWORD error = GetLastError();
    CloseHandle(old);
    if (!removed) return failure_of(error);
  } else if (const DWORD e = GetLastError(); e != ERROR_FILE_NOT_FOUND && e != ERROR_ACCESS_DENIED) {
    return failure_of(e);
  }
  win32::PrivateDescriptor d(false);
  if (!d.valid) return failure_of(ERROR_INVALID_SECURITY_DESCR);
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0, &d.attributes,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_failure();
  NewFile made(file, reinterpret_cast<std::intptr_t>(h));
  if (const DWORD error = win32::make_private(h, false); error != ERROR_SUCCESS) return failure_of(error);
  return made;
}

Result<void> NewFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) return last_failure();
    if (written == 0) return failure_of(ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
  }
  return {};
}

Result<HeldFile> NewFile::hold() && {
  BY_HANDLE_FILE_INFORMATION written{};
  if (!GetFileInformationByHandle(as_handle(handle_), &written)) return last_failure();
  if (!CloseHandle(as_handle(std::exchange(handle_, -1)))) return last_failure();
  // Reading alone, and sharing only reading: msiexec may read it, nobody may write, delete or
  // rename it, nor rename another file over it, until it is released.
  const HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_failure();
  HeldFile held(path_, reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION opened{};
  if (!GetFileInformationByHandle(h, &opened)) return last_failure();
  if (opened.dwVolumeSerialNumber != written.dwVolumeSerialNumber || opened.nFileIndexHigh != written.nFileIndexHigh ||
      opened.nFileIndexLow != written.nFileIndexLow)
    return failure_of(ERROR_FILE_INVALID);
  return held;
}

}  // namespace karvelo
