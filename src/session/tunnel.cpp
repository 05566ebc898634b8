#include "session/tunnel.h"

#include <algorithm>
#include <thread>

#include "platform/process.h"
#include "platform/secure.h"
#include "platform/system.h"
#include "session/files.h"
#include "session/state.h"

namespace karvelo {

namespace fs = std::filesystem;

namespace {

// A control character in a server value would reach the file WireGuard reads: a line break adds
// configuration lines of the server's choosing, a NUL or another control may end or bend the value.
bool has_control_character(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C1 controls, U+0080 to U+009F, are the two bytes C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < value.size()) {
      const auto d = static_cast<unsigned char>(value[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

Result<void> refuse_control_characters(const Resgate& r) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"endereco", &r.endereco}, {"servidor_chave", &r.servidor_chave}, {"endpoint", &r.endpoint},
      {"permitidos", &r.permitidos}};
  for (const auto& [name, value] : fields)
    if (has_control_character(*value))
      return Failure{"O servidor enviou um valor inválido para o túnel (" + std::string(name) + ")."};
  return {};
}

void wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

}  // namespace

TunnelConfig tunnel_config_text(std::string_view secret_base64, const Resgate& resgate) {
  TunnelConfig text;
  text += "[Interface]\nPrivateKey = ";
  text += secret_base64;
  text += "\nAddress = " + resgate.endereco;
  text += "\n\n[Peer]\nPublicKey = " + resgate.servidor_chave;
  text += "\nEndpoint = " + resgate.endpoint;
  text += "\nAllowedIPs = " + resgate.permitidos;
  text += "\nPersistentKeepalive = " + std::to_string(PERSISTENT_KEEPALIVE) + "\n";
  return text;
}

Result<void> write_tunnel_config(const TunnelConfig& config) {
  const fs::path folder = data_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Failure{error_text(ec)};

  // Taken back before anything is written: a folder that another account made beforehand (and may
  // still own, or may have left open to everybody) would let it replace the file before the tunnel
  // reads it. A link in its place is refused.
  if (auto secured = secure_folder(folder); !secured)
    return Failure{"Não foi possível gravar a configuração: " + secured.error()};

  // Locked down before the file exists, so the file inherits the restriction; the outcome is not examined.
  (void)run_command("icacls", {path_text(folder), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                               "*S-1-5-32-544:(OI)(CI)F"});

  if (auto written = write_private_file(config_path(), config); !written)
    return Failure{"Não foi possível gravar a configuração: " + written.error()};
  return {};
}

Result<void> install_tunnel_service(const fs::path& wireguard_exe, const fs::path& config_file,
                                    const Timings& timings) {
  const CommandResult installed =
      run_command(path_text(wireguard_exe), {"/installtunnelservice", path_text(config_file)});
  write_log(std::string("installtunnelservice ok=") + bool_text(installed.ok) + " " + installed.output);
  if (!installed.ok) return Failure{"O WireGuard não aceitou o túnel: " + installed.output};

  const Instant deadline = Clock::now() + timings.tunnel_start_timeout;
  while (true) {
    const CommandResult query = run_command("sc", {"query", std::string(TUNNEL_SERVICE_NAME)});
    // RUNNING is tested before the time, so a late but successful query still counts.
    if (query.ok && query.output.find("RUNNING") != std::string::npos) break;
    if (Clock::now() > deadline) return Failure{"O túnel não subiu em 30 segundos."};
    std::this_thread::sleep_for(timings.service_poll_interval);
  }

  (void)run_command("sc", {"config", std::string(TUNNEL_SERVICE_NAME), "start=", "demand"});
  return {};
}

Result<void> bring_up_tunnel(const fs::path& wireguard_exe, const KeyPair& keys, const Resgate& resgate,
                             const Timings& timings) {
  if (auto accepted = refuse_control_characters(resgate); !accepted) return accepted;
  std::string secret = key_base64(keys.secret);
  TunnelConfig config = tunnel_config_text(secret, resgate);
  wipe(secret);
  auto written = write_tunnel_config(config);
  wipe(config);
  if (!written) return written;
  return install_tunnel_service(wireguard_exe, config_path(), timings);
}

}  // namespace karvelo
