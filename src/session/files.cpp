#include "session/files.h"


#include <chrono>
#include <string>

#include "platform/system.h"
#include "session/tunnel.h"

namespace karvelo {

namespace fs = std::filesystem;

fs::path data_dir() {
  const auto base = env_path("ProgramData");
  return (base ? *base : default_program_data()) / fs::path(std::string(DATA_DIR_NAME));
}

fs::path config_path() { return data_dir() / fs::path(std::string(TUNNEL_NAME) + ".conf"); }

fs::path log_path() { return data_dir() / fs::path(std::string(LOG_FILE_NAME)); }

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // duration_cast truncates toward zero; a clock before 1970 gives 0 either way.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::string log_line(std::uint64_t unix_seconds, std::string_view message) {
  std::string line = "[" + std::to_string(unix_seconds) + "] ";
  line.append(message);
  line.push_back('\n');
  return line;
}

void write_log(std::string_view message) {
  std::error_code ec;
  fs::create_directories(data_dir(), ec);
  append_log_file(log_path(), "[" + std::to_string(unix_seconds_now()) + "]", message);
}

}  // namespace karvelo
