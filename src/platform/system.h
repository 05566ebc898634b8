#pragma once
// What the program asks of the operating system besides processes: environment, paths, randomness.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.h"

namespace karvelo {

// The variable's value when it is set and valid Unicode text (UTF-8); nothing when unset or not text.
std::optional<std::string> env_text(const char* name);

// The variable's value as a path whenever it is set, whatever it holds.
std::optional<std::filesystem::path> env_path(const char* name);

// A path as UTF-8 text; what cannot be represented becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A UTF-8 text as a path.
std::filesystem::path path_from_text(std::string_view utf8);

// Fills `out` from the system's cryptographically secure source, or fails with the system's text;
// after a failure `out` holds nothing that may be used.
Result<void> fill_random(std::span<unsigned char> out);

// The folder for temporary files of this process's user, or the system's reason why there is none.
Result<std::filesystem::path> temp_folder();

// Machine-wide application data when the ProgramData variable is unset ("C:\ProgramData" on Windows).
std::filesystem::path default_program_data();

// The last place probed for wireguard.exe ("C:\Program Files\WireGuard\wireguard.exe" on Windows).
std::filesystem::path default_wireguard_exe();

// Opens `file` for appending with full sharing, writes the whole `line` (an interrupted or partial write
// goes on with the rest, the first failing write ends it) and closes it. Every error is ignored.
// On POSIX a link, FIFO or socket at the name is removed, never written through, and the file made anew.
void append_log_file(const std::filesystem::path& file, std::string_view line);

// Creates `file` or empties it, writes all of `bytes` (an interrupted write is repeated, a write that
// accepts nothing fails) and closes it. The file is the program's account's alone before anything is
// written: an older file of the name is removed, never reused, and a new one made with mode 0600 on
// POSIX, with owner Administrators and a protected list of SYSTEM and Administrators on Windows. A
// link in its place is never followed. A failure carries the system's text for the error; after a failed
// write the partly written file stays.
Result<void> write_private_file(const std::filesystem::path& file, std::string_view bytes);

// The system's text for an error, with its number ("No such file or directory (os error 2)"). The
// error's category picks the table that describes the number: the operating system's own codes
// (std::system_category: Windows error codes on Windows, errno values on POSIX), the C runtime's errno
// values (std::generic_category, also what std::filesystem reports on Windows), or the category's own.
std::string error_text(const std::error_code& error);

// An error code of the operating system's own calls: GetLastError() on Windows, errno on POSIX.
std::string os_error_text(int error);

// An errno value of the C runtime (fopen, fwrite, fclose), on every system.
std::string errno_text(int error);

}  // namespace karvelo
