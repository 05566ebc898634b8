#pragma once
// The program's folder, the tunnel configuration's path and the plain-text log.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "session/names.h"
#include "util/result.h"

namespace karvelo {

// ProgramData (read anew on every call) joined with "Karvelo"; the platform default when unset.
std::filesystem::path data_dir();
// The program's folder under the machine-wide data folder as the system names it (see
// system_program_data), where the installer package lives from its download to the end of msiexec.
Result<std::filesystem::path> package_folder();

// data_dir() joined with the tunnel name and ".conf".
std::filesystem::path config_path();
std::filesystem::path log_path();

// Whole Unix seconds of the wall clock; 0 before 1970.
std::uint64_t unix_seconds_now();

// One entry of the log: "[seconds] message\n".
std::string log_line(std::uint64_t unix_seconds, std::string_view message);

// A text from outside (the server's) as it goes into an entry, so that it can never start a line of
// its own: "\\" for a backslash, "\\n" for a line feed, "\\u{hex}" for every other C0 or C1 control
// character, DEL, U+2028 and U+2029. Everything else is kept byte for byte.
std::string log_text(std::string_view text);

// Appends one entry; never fails, never reports.
void write_log(std::string_view message);

// "true" or "false", as the log writes booleans.
inline const char* bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace karvelo
