#include "attempt.h"

#include <regex>

#include "session/files.h"

namespace karvelo::test {

std::vector<std::string> log_entries() {
  const std::string text = read_file(log_path());
  std::vector<std::string> out;
  const std::regex stamp(R"((^|\n)\[\d+\] )");
  std::vector<std::size_t> starts, bodies;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), stamp); it != std::sregex_iterator(); ++it) {
    const auto pos = static_cast<std::size_t>(it->position()) + (it->str()[0] == '\n' ? 1 : 0);
    starts.push_back(pos);
    bodies.push_back(static_cast<std::size_t>(it->position() + it->length()));
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size() - 1;
    out.push_back(text.substr(bodies[i], end - bodies[i]));
  }
  return out;
}

}  // namespace karvelo::test
