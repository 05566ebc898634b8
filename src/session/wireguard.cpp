#include "session/wireguard.h"

#include <optional>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "platform/secure.h"
#include "platform/signature.h"
#include "platform/system.h"
#include "session/files.h"
#include "session/http.h"
#include "util/upper.h"

namespace karvelo {

namespace fs = std::filesystem;

namespace {

const fs::path WIREGUARD_SUBPATH = fs::path("WireGuard") / "wireguard.exe";

std::string architecture_message(const std::string& arch) {
  return "Este computador (" + arch + ") não é 64 bits Intel/AMD. Instale o WireGuard manualmente em " +
         std::string(WIREGUARD_INSTALL_PAGE) + " e abra o programa de novo.";
}

std::string installation_message(const std::string& msiexec_output) {
  return "Não foi possível instalar o WireGuard (" + msiexec_output + "). Instale manualmente em " +
         std::string(WIREGUARD_INSTALL_PAGE) + " e abra o programa de novo.";
}

std::string download_failure(const std::string& why) { return "Falha ao baixar o WireGuard: " + why; }

// The body is on disk (or the download failed) once this returns; the agent lives no longer.
Result<NewFile, DownloadFailure> download_package(const std::string& url, const fs::path& package,
                                               std::chrono::milliseconds timeout) {
  HttpAgent agent = download_agent(timeout);
  return agent.download(url, package);
}

}  // namespace

std::optional<fs::path> find_wireguard_exe() {
  std::vector<fs::path> candidates;
  for (const char* variable : {"ProgramFiles", "ProgramW6432"})
    if (const auto folder = env_path(variable)) candidates.push_back(*folder / WIREGUARD_SUBPATH);
  candidates.push_back(default_wireguard_exe());
  for (const auto& candidate : candidates) {
    // Links are followed, a folder counts, and attributes that cannot be read count as absent.
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

fs::path wg_exe_path(const fs::path& wireguard_exe) {
  fs::path wg = wireguard_exe;
  wg.replace_filename("wg.exe");
  return wg;
}

Result<fs::path> ensure_wireguard(const std::string& base_url, std::chrono::milliseconds download_timeout) {
  const std::string url = base_url + "/baixar/wireguard.msi";
  if (auto found = find_wireguard_exe()) return *found;

  const std::string arch = to_upper_unicode(env_text("PROCESSOR_ARCHITECTURE").value_or(""));
  if (arch != "AMD64") return Failure{architecture_message(arch)};

  // From its download to the end of msiexec the package lies in the program's own folder, taken
  // back before the download: in a folder that the user controls (the temporary one) another
  // process could put other bytes under its name after the check.
  const auto folder = package_folder();
  if (!folder) return Failure{folder.error()};
  std::error_code ec;
  fs::create_directories(folder.value(), ec);
  if (ec) return Failure{error_text(ec)};
  if (auto secured = secure_folder(folder.value()); !secured) return Failure{secured.error()};
  const fs::path package = folder.value() / std::string(PACKAGE_FILE_NAME);

  write_log("baixando " + url);
  auto downloaded = download_package(url, package, download_timeout);
  if (!downloaded) {
    // A file that could not be created is reported in the system's words alone.
    if (downloaded.failure().kind == DownloadFailure::Kind::Create) return Failure{downloaded.error()};
    return Failure{download_failure(downloaded.error())};
  }

  // Written, closed, and held open for reading from the check to the end of msiexec: what the
  // check reads is what msiexec installs.
  auto reopened = std::move(downloaded).value().hold();
  if (!reopened) {
    fs::remove(package, ec);
    return Failure{download_failure(reopened.error())};
  }
  std::optional<HeldFile> held(std::move(reopened).value());
  if (const auto signature = verify_package_signature(*held, WIREGUARD_PUBLISHER); !signature) {
    held.reset();
    fs::remove(package, ec);
    return Failure{download_failure(signature.error())};
  }

  const CommandResult installed =
      run_command("msiexec", {"/i", path_text(package), "/qn", "/norestart", "DO_NOT_LAUNCH=1"});
  held.reset();
  fs::remove(package, ec);
  write_log(std::string("msiexec ok=") + bool_text(installed.ok) + " " + installed.output);

  // Only the second search decides: msiexec's exit code is merely logged.
  if (auto found = find_wireguard_exe()) return *found;
  return Failure{installation_message(installed.output)};
}

}  // namespace karvelo
