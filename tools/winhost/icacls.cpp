// icacls PATH /inheritance:r /grant:r SID:PERM...: records the grants applied to a folder.
#include <filesystem>
#include <string>

#include "tools.h"

namespace karvelo::winhost {

int run_icacls(Host& host, const Args& args) {
  if (args.empty()) {
    host.out = "ICACLS name /save aclfile [/T] [/C] [/L] [/Q]\n";
    return 87;
  }
  const std::string& path = args[0];
  Grant grant{path, false, {}};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (same_word(a, "/inheritance:r")) {
      grant.inheritance_removed = true;
    } else if (same_word(a, "/inheritance:e") || same_word(a, "/inheritance:d")) {
      grant.inheritance_removed = false;
    } else if (same_word(a, "/grant:r") || same_word(a, "/grant")) {
      bool any = false;
      // Takes entries up to the next switch: after "/grant:r A:F B:R /inheritance:r", i rests on
      // "B:R" and the outer loop moves on to "/inheritance:r".
      while (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '/') {
        const std::string& g = args[++i];
        if (g.find(':') == std::string::npos) {
          host.out = "Invalid parameter \"" + g + "\"\n";
          return 87;
        }
        grant.grants.push_back(g);
        any = true;
      }
      if (!any) {
        host.out = "Invalid parameter \"" + a + "\"\n";
        return 87;
      }
    } else {
      host.out = "Invalid parameter \"" + a + "\"\n";
      return 87;
    }
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    host.out = path + ": The system cannot find the file specified.\nSuccessfully processed 0 files; Failed processing 1 files\n";
    return 2;
  }
  if (host.fault("icacls_fail")) {
    host.out = path + ": Access is denied.\nSuccessfully processed 0 files; Failed processing 1 files\n";
    return 5;
  }
  // A new call replaces the path's earlier record, compared exactly as spelled. path refers to the
  // argument, so it outlives the move below.
  std::erase_if(host.state.grants, [&](const Grant& g) { return g.path == path; });
  host.state.grants.push_back(std::move(grant));
  host.changed = true;
  host.out = "processed file: " + path + "\nSuccessfully processed 1 files; Failed processing 0 files\n";
  return 0;
}

}  // namespace karvelo::winhost
