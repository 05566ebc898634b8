// The development support server: the support side of the program's API on 127.0.0.1, for the run
// command and the end-to-end tests.
//
//   devserver [--port N] [--msi FILE] [--restante SECONDS] [--code DIGITS]... [--cliente NAME]
//             [--requests FILE]
//
// Prints "listening http://127.0.0.1:PORT" (port 0 picks a free one) and "code DIGITS" for the code
// to type, then one "request {json}" line per request received (also appended to --requests FILE).
// Commands on standard input: "end" ends the running sessions, "code" issues another code.
// Admin requests: POST /admin/encerrar ({"token": ...} optional), POST /admin/codigo.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "loopback_server.h"
#include "support_server.h"

namespace {

using karvelo::devserver::Recorded;
using karvelo::devserver::Settings;
using karvelo::devserver::SupportServer;

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

int usage(const char* why) {
  std::cerr << "devserver: " << why << "\n"
            << "usage: devserver [--port N] [--msi FILE] [--restante SECONDS] [--code DIGITS]... "
               "[--cliente NAME] [--requests FILE]\n";
  return 2;
}

bool number(const std::string& text, unsigned long long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  unsigned long long port = 0;
  std::vector<std::string> codes;
  std::string requests_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    unsigned long long n = 0;
    if (arg == "--port") {
      if (!number(value, port) || port > 65535) return usage("bad port");
    } else if (arg == "--msi") {
      settings.msi_path = value;
    } else if (arg == "--restante") {
      if (!number(value, n)) return usage("bad --restante");
      settings.restante_seg = n;
    } else if (arg == "--code") {
      if (value.size() != 6 || value.find_first_not_of("0123456789") != std::string::npos)
        return usage("a code is six digits");
      codes.push_back(value);
    } else if (arg == "--cliente") {
      settings.cliente = value;
    } else if (arg == "--requests") {
      requests_file = value;
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }

  SupportServer support(settings);
  karvelo::loopback::LoopbackServer server;
  support.install(server);
  server.on_answered([requests_file](const Recorded& r) {
    const std::string line = SupportServer::record_json(r);
    say("request " + line);
    if (!requests_file.empty()) {
      std::lock_guard lock(g_out);
      std::ofstream(requests_file, std::ios::app) << line << '\n';
    }
  });

  if (!server.bind(static_cast<int>(port))) {
    std::cerr << "devserver: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  say("listening " + server.url());
  if (codes.empty()) codes.push_back(support.issue_code());
  for (const auto& c : codes) say("code " + support.issue_code(c));

  std::thread commands([&support] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "end")
        say("ended " + std::to_string(support.end_sessions()) + " session(s)");
      else if (line == "code")
        say("code " + support.issue_code());
      else if (!line.empty())
        say("commands: end, code");
    }
  });
  commands.detach();  // standard input may stay open for as long as the server runs

  return server.run() ? 0 : 1;
}
