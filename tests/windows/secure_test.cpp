// The program's folder and its files on Windows: the descriptor that keeps them to SYSTEM and
// Administrators, read back as the system holds it; links refused or removed, never followed; a held
// package that nobody can write, delete or replace. Wine keeps descriptors but does not enforce them,
// so what only an enforcing system can show is printed as not checked under Wine.
#include "win_support.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/secure.h"
#include "platform/security_win32.h"
#include "platform/signature.h"
#include "platform/system.h"

namespace karvelo::wintest {
namespace {

namespace fs = std::filesystem;

std::vector<BYTE> sid_of(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

struct Ace {
  std::vector<BYTE> sid;
  ACCESS_MASK mask;
  BYTE flags;
};

// What the system holds for the object: its owner, whether its list is protected, its entries.
struct Descriptor {
  std::vector<BYTE> owner;
  bool is_protected = false;
  std::vector<Ace> aces;
  bool read = false;
};

Descriptor read_descriptor(const fs::path& path) {
  Descriptor d;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return d;
  d.read = true;
  if (owner != nullptr) d.owner.assign(static_cast<BYTE*>(owner), static_cast<BYTE*>(owner) + GetLengthSid(owner));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  d.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      d.aces.push_back({{}, 0, header->AceFlags});
      continue;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    auto* sid = const_cast<DWORD*>(&allowed->SidStart);
    d.aces.push_back({std::vector<BYTE>(reinterpret_cast<BYTE*>(sid), reinterpret_cast<BYTE*>(sid) + GetLengthSid(sid)),
                      allowed->Mask, header->AceFlags});
  }
  LocalFree(sd);
  return d;
}

// Owner Administrators, a protected list of SYSTEM and Administrators with full control and nothing
// else. Wine takes a descriptor that is set but keeps none (it shows one made of the Unix modes): there
// the descriptor that the program applies is checked in its text form instead.
void expect_private(const fs::path& path, bool inherited_by_children) {
  EXPECT_EQ(win32::private_descriptor_text(inherited_by_children),
            inherited_by_children ? L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" : L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  const Descriptor d = read_descriptor(path);
  ASSERT_TRUE(d.read) << path;
  if (under_wine() && d.owner != sid_of(WinBuiltinAdministratorsSid)) {
    std::printf("  (not checked under Wine: the descriptor as the system keeps it, read back from %s)\n",
                path.filename().string().c_str());
    return;
  }
  EXPECT_EQ(d.owner, sid_of(WinBuiltinAdministratorsSid));
  EXPECT_TRUE(d.is_protected);
  ASSERT_EQ(d.aces.size(), 2u);
  const BYTE flags = inherited_by_children ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  EXPECT_EQ(d.aces[0].sid, sid_of(WinLocalSystemSid));
  EXPECT_EQ(d.aces[1].sid, sid_of(WinBuiltinAdministratorsSid));
  for (const auto& ace : d.aces) {
    EXPECT_EQ(ace.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_EQ(ace.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERITED_ACE), flags);
  }
}

// A descriptor that another account could have left: everybody may change everything.
void open_to_everybody(const fs::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;BU)", SDDL_REVISION_1,
                                                                   &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  EXPECT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
}

void not_under_wine(const char* what) {
  if (under_wine()) std::printf("  (not checked under Wine: %s)\n", what);
}

TEST(SecureFolder, OwnerAdministratorsAndAProtectedListOfSystemAndAdministrators) {
  TempFolder dir;
  const fs::path folder = dir / L"Karvelo";
  fs::create_directory(folder);
  open_to_everybody(folder);
  ASSERT_TRUE(secure_folder(folder).ok());
  expect_private(folder, true);
  // A file made inside afterwards inherits the two entries.
  write_bytes(folder / L"karvelo.log", "x");
  const Descriptor child = read_descriptor(folder / L"karvelo.log");
  ASSERT_TRUE(child.read);
  if (!under_wine()) {
    ASSERT_EQ(child.aces.size(), 2u);
    EXPECT_EQ(child.aces[0].sid, sid_of(WinLocalSystemSid));
    EXPECT_EQ(child.aces[1].sid, sid_of(WinBuiltinAdministratorsSid));
  }
  not_under_wine("the entries that a file made in the folder inherits");
  not_under_wine("that a user who made the folder can no longer open, rename or re-grant it");
}

TEST(SecureFolder, ALinkOrAFileInPlaceOfTheFolderIsRefused) {
  TempFolder dir;
  write_bytes(dir / L"file", "x");
  const auto file = secure_folder(dir / L"file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), os_error_text(ERROR_DIRECTORY));
  EXPECT_FALSE(secure_folder(dir / L"missing").ok());

  fs::create_directory(dir / L"elsewhere");
  if (!CreateSymbolicLinkW((dir / L"link").c_str(), (dir / L"elsewhere").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    not_under_wine("a directory link or junction in place of the folder (this system makes none)");
    return;
  }
  const auto link = secure_folder(dir / L"link");
  ASSERT_FALSE(link.ok());
  // Wine does not open a directory link as itself, and refuses it as missing.
  if (under_wine())
    not_under_wine("the refusal's text for a directory link (Wine reports it missing)");
  else
    EXPECT_EQ(link.error(), os_error_text(ERROR_CANT_ACCESS_FILE));
}

TEST(SystemProgramData, TheKnownFolderNotTheVariable) {
  TempFolder dir;
  ScopedEnv program_data(L"ProgramData", (dir / L"planted").native());
  const auto folder = system_program_data();
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_TRUE(folder.value().is_absolute());
  EXPECT_NE(folder.value(), dir / L"planted");
  EXPECT_TRUE(fs::is_directory(folder.value()));
}

TEST(NewFile, WhateverHadTheNameGoesAndTheFileIsPrivate) {
  TempFolder dir;
  const fs::path target = dir / L"alheio.txt";
  write_bytes(target, "alheio");
  const fs::path package = dir / L"karvelo-wireguard.msi";
  // A second name of another file, planted where the package goes.
  ASSERT_TRUE(CreateHardLinkW(package.c_str(), target.c_str(), nullptr));
  {
    auto made = NewFile::create(package);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made.value().write("nosso").ok());
  }
  EXPECT_EQ(read_bytes(package), "nosso");
  EXPECT_EQ(read_bytes(target), "alheio");
  expect_private(package, false);

  if (CreateSymbolicLinkW((dir / L"link.msi").c_str(), target.c_str(), 0)) {
    auto made = NewFile::create(dir / L"link.msi");
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made.value().write("nosso").ok());
    EXPECT_EQ(read_bytes(target), "alheio");
  } else {
    not_under_wine("a file link planted at the package's name (this system makes none)");
  }
}

TEST(HeldFile, NobodyCanWriteDeleteOrReplaceItWhileItIsHeld) {
  TempFolder dir;
  const fs::path package = dir / L"karvelo-wireguard.msi";
  const fs::path other = dir / L"outro.msi";
  write_bytes(other, "outro");
  auto made = NewFile::create(package);
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_TRUE(made.value().write("pacote").ok());
  auto held = std::move(made).value().hold();
  ASSERT_TRUE(held.ok()) << held.error();

  const auto open = [&](DWORD access, DWORD share) {
    const HANDLE h = CreateFileW(package.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return error;
  };
  constexpr DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  EXPECT_EQ(open(GENERIC_WRITE, all), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(open(DELETE, all), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // msiexec reads it, sharing reading.
  EXPECT_EQ(open(GENERIC_READ, FILE_SHARE_READ), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(MoveFileExW(other.c_str(), package.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(MoveFileExW(package.c_str(), (dir / L"movido.msi").c_str(), 0));
  EXPECT_FALSE(DeleteFileW(package.c_str()));
  EXPECT_EQ(read_bytes(package), "pacote");

  held = Result<HeldFile>(Failure{"released"});
  EXPECT_TRUE(MoveFileExW(other.c_str(), package.c_str(), MOVEFILE_REPLACE_EXISTING));
}

TEST(HeldFile, ThePackageIsVerifiedThroughTheHandle) {
  const fs::path packages = program_folder() / L"packages";
  TrustedRoot root(packages / L"root.pem");
  ASSERT_TRUE(root.ok());
  TempFolder dir;
  for (const auto& [name, accepted] : {std::pair{L"wireguard.msi", true}, std::pair{L"unsigned.msi", false}}) {
    SCOPED_TRACE(fs::path(name).string());
    auto made = NewFile::create(dir / name);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made.value().write(read_bytes(packages / name)).ok());
    auto held = std::move(made).value().hold();
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_EQ(verify_package_signature(held.value(), "WireGuard LLC").ok(), accepted);
  }
}

TEST(PrivateFile, TheConfigurationIsPrivateAlsoWhenItExistedBefore) {
  TempFolder dir;
  const fs::path conf = dir / L"karvelo.conf";
  ASSERT_TRUE(write_private_file(conf, "[Interface]\n").ok());
  expect_private(conf, false);
  open_to_everybody(conf);
  ASSERT_TRUE(write_private_file(conf, "[Interface]\nPrivateKey = x\n").ok());
  EXPECT_EQ(read_bytes(conf), "[Interface]\nPrivateKey = x\n");
  expect_private(conf, false);
}

// A file at the configuration's name that another account made (in a folder that was once theirs)
// is never written into: they may still hold a handle on it, whose access Windows checked when it
// was opened and does not check again after the file's list changes. A handle held on the old file
// sees none of the new bytes.
TEST(PrivateFile, AnOlderFileIsReplacedNeverWrittenInto) {
  TempFolder dir;
  const fs::path conf = dir / L"karvelo.conf";
  write_bytes(conf, "antigo");
  const HANDLE theirs = CreateFileW(conf.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(theirs, INVALID_HANDLE_VALUE);
  // While their handle keeps the old file's name, the write may fail; it must never land in it.
  const auto written = write_private_file(conf, "[Interface]\nPrivateKey = segredo\n");
  char buf[64];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(theirs, buf, sizeof buf, &got, nullptr));
  CloseHandle(theirs);
  EXPECT_EQ(std::string(buf, got), "antigo");
  if (written.ok()) {
    EXPECT_EQ(read_bytes(conf), "[Interface]\nPrivateKey = segredo\n");
  }
  // Once their handle is gone the name is ours to write.
  ASSERT_TRUE(write_private_file(conf, "[Interface]\n").ok());
  EXPECT_EQ(read_bytes(conf), "[Interface]\n");
  expect_private(conf, false);
}

}  // namespace
}  // namespace karvelo::wintest
