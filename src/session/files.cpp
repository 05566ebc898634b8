/*
 * Locates the program's files and writes its log. Paths are worked out again on each call, and
 * write_log joins the pieces: it makes the folder, stamps the message with the clock and hands the
 * line on for appending. It does not escape the message, so text from outside has to go through
 * log_text first.
 */
#include "session/files.h"

#include <chrono>
#include <string>

#include "platform/secure.h"
#include "platform/system.h"

namespace karvelo {

namespace fs = std::filesystem;

fs::path data_dir() {
  const auto base = env_path("ProgramData");
  return (base ? *base : default_program_data()) / fs::path(std::string(DATA_DIR_NAME));
}

// Unlike data_dir, this does not consult the ProgramData variable and has no default to fall back
// on: a failure to learn the system's folder goes to the caller.
Result<fs::path> package_folder() {
  auto base = system_program_data();
  if (!base) return base.failure();
  return base.value() / fs::path(std::string(DATA_DIR_NAME));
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

std::string log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escaped = [](std::string& out, unsigned code) {
    out += "\\u{";
    if (code >= 0x1000) out.push_back(kHex[(code >> 12) & 0xF]);
    if (code >= 0x100) out.push_back(kHex[(code >> 8) & 0xF]);
    if (code >= 0x10) out.push_back(kHex[(code >> 4) & 0xF]);
    out.push_back(kHex[code & 0xF]);
    out.push_back('}');
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Reading past the end gives 0, which matches no continuation byte, so a sequence cut short is
    // copied as it stands.
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      escaped(out, c);
    } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      // C1 controls, U+0080 to U+009F; UTF-8 is self-synchronizing, so bytes alone tell them.
      escaped(out, next(1));
      // After the lead byte 0xC2 the second byte equals the code point: C2 85 is U+0085. It is
      // consumed here so that it is not copied as well.
      i += 1;
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      escaped(out, next(2) == 0xA8 ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void write_log(std::string_view message) {
  std::error_code ec;
  // The error is dropped on purpose: logging must not disturb its caller. Making the folder each
  // time lets the first entry succeed before anything else has created it.
  fs::create_directories(data_dir(), ec);
  append_log_file(log_path(), log_line(unix_seconds_now(), message));
}

}  // namespace karvelo
