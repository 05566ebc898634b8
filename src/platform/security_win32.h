#pragma once
// The descriptor that keeps a folder or a file to SYSTEM and Administrators (Windows only).
#include "platform/win32.h"

#include <string>
#include <vector>

namespace karvelo::win32 {

// A protected list granting SYSTEM and Administrators full control; `inherit`: also to the files and
// folders made inside (a folder's list).
struct PrivateDescriptor {
  explicit PrivateDescriptor(bool inherit);
  bool valid = false;
  std::vector<BYTE> system, admins, acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};  // for CreateFileW: the list only, the owner is set afterwards
};

// The descriptor in the system's text form ("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" for a folder),
// with the owner that make_private sets; empty when it cannot be made.
std::wstring private_descriptor_text(bool inherit);

// Takes the object behind `h` (opened with WRITE_OWNER and WRITE_DAC) for Administrators with the
// protected list. ERROR_SUCCESS, or the error.
DWORD make_private(HANDLE h, bool inherit);

// Lets this process take the ownership of what another account owns (administrators may).
void enable_ownership_privileges();

}  // namespace karvelo::win32
