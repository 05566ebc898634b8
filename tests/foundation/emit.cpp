// Test program: `emit out HEX err HEX exit N` writes the decoded bytes to stdout / stderr (in that
// order of words, any number of times, so large outputs interleave) and exits with N.
// `emit args` prints each argument hex-encoded on a line of its own. `emit flood N` writes N bytes
// to both pipes alternately in small pieces.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string unhex(const char* h) {
  std::string out;
  for (std::size_t i = 0; h[i] && h[i + 1]; i += 2) {
    const char pair[3] = {h[i], h[i + 1], 0};
    out.push_back(static_cast<char>(std::strtol(pair, nullptr, 16)));
  }
  return out;
}

void put(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) std::exit(99);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "args") == 0) {
    std::string out;
    for (int i = 2; i < argc; ++i) {
      for (const unsigned char c : std::string(argv[i])) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
      }
      out += "|\n";
    }
    put(1, out);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "flood") == 0) {
    const long total = std::atol(argv[2]);
    const std::string chunk(4096, 'x');
    for (long done = 0; done < total; done += 4096) {
      put(1, chunk);
      put(2, chunk);
    }
    return 0;
  }
  int code = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "out") == 0) put(1, unhex(argv[i + 1]));
    if (std::strcmp(argv[i], "err") == 0) put(2, unhex(argv[i + 1]));
    if (std::strcmp(argv[i], "exit") == 0) code = std::atoi(argv[i + 1]);
  }
  return code;
}
