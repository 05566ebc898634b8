#pragma once
// Fixtures for the Windows tests: the test programs beside this one, temporary folders, wide
// environment changes, hex of texts.
#include "platform/win32.h"

#include <filesystem>
#include <optional>
#include <string>

namespace karvelo::wintest {

// The folder that holds the test program (and the child program and the test packages).
std::filesystem::path program_folder();

// The child program (see child.cpp).
std::filesystem::path child_exe();

// True when the tests run under Wine rather than Windows.
bool under_wine();

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::wstring& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nothing, removes) one environment variable and restores its old value at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::wstring name, std::optional<std::wstring> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// Hex of bytes ("c3a7"), and of UTF-16 units, four digits each ("00e7").
std::string hex_bytes(const std::string& bytes);
std::string hex_wide(const std::wstring& wide);

// Trusts the root certificate of a PEM file (the current user's root store) while it lives. Wine takes
// it silently, where Windows would ask the user first.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::filesystem::path& pem_file);
  ~TrustedRoot();
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  bool ok() const { return added_ != nullptr; }

 private:
  void* guard_ = nullptr;  // the store is one for every test program of the run: one changes it at a time
  void* store_ = nullptr;
  const void* added_ = nullptr;
};

// The named mutex that the tests changing the user's root store hold meanwhile: a store's commit
// writes the whole store, so two programs committing at once would drop each other's roots.
void* lock_root_store();
void unlock_root_store(void* guard);

std::string read_bytes(const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, const std::string& bytes);

}  // namespace karvelo::wintest
