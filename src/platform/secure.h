#pragma once
// Folders and files that other accounts of the computer must not change: the program's own folder,
// and a downloaded package that must stay the bytes that were checked until the program that runs
// it has ended.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace karvelo {

// The machine-wide application-data folder as the system names it: on Windows the known folder
// ProgramData, never a variable that the user can set, and refused when any part of its path is a
// reparse point; here the ProgramData variable when set, else /var/lib.
Result<std::filesystem::path> system_program_data();

// Takes an existing folder back for the program's own account before anything is written into it:
// here owner and group are the program's and the mode 0700; on Windows the owner is Administrators
// and the list a protected one that grants SYSTEM and Administrators alone (full control, inherited
// by files and folders made in it). A link (a reparse point on Windows) or a file in its place is
// refused. The system's text on failure.
Result<void> secure_folder(const std::filesystem::path& folder);

namespace detail {
// Closes the descriptor (the HANDLE on Windows) that `handle` holds, if any, and leaves -1 in it.
void close_native(std::intptr_t& handle);
}  // namespace detail

class HeldFile;

// A file being written: whatever had its name before is removed without following it, and the
// file is created anew, exclusively, the name itself never followed (readable by the program's
// account alone: 0600 here, SYSTEM and Administrators on Windows).
class NewFile {
 public:
  [[nodiscard]] static Result<NewFile> create(const std::filesystem::path& file);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // All of `bytes`, an interrupted write repeated; the system's text on failure.
  [[nodiscard]] Result<void> write(std::string_view bytes);
  // Closes the file and opens it again for reading alone, sharing only reading on Windows, so that
  // while it is held nobody can write, delete or rename it nor another file over it; fails when the
  // name no longer leads to the file that was written.
  [[nodiscard]] Result<HeldFile> hold() &&;
  const std::filesystem::path& path() const { return path_; }

 private:
  NewFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void close();

  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // the descriptor here, the HANDLE on Windows
};

// A written file held open for reading until the value ends (see NewFile::hold).
class HeldFile {
 public:
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  const std::filesystem::path& path() const { return path_; }
  // The descriptor here, the HANDLE on Windows.
  std::intptr_t native() const { return handle_; }

 private:
  friend class NewFile;
  HeldFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  std::filesystem::path path_;
  std::intptr_t handle_ = -1;
};

}  // namespace karvelo
