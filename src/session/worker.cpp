#include "session/worker.h"

#include <exception>

#include "platform/system.h"
#include "session/api.h"
#include "session/files.h"
#include "session/firewall.h"
#include "session/http.h"
#include "session/keys.h"
#include "session/removal.h"
#include "session/tunnel.h"
#include "session/watch.h"
#include "session/wireguard.h"

namespace karvelo {

void worker_entry(WorkerArgs args) {
  try {
    connect_worker(args.code, args.state, args.stop_flag, args.ctx, args.timings);
  } catch (...) {
    // An exception that left the thread would end the program without unwinding, and the secret
    // key would never be wiped. Caught here, the attempt's frames are unwound first; then the
    // program ends as it would have, rather than leave a tunnel up under a window that no longer
    // answers the stop button.
    std::terminate();
  }
}

void connect_worker(const std::string& code, const StateHandle& state, const StopFlag& stop_flag,
                    const RepaintHandle& ctx, const Timings& timings) {
  const std::string url = base_url();
  write_log("inicio da conexao (" + url + ")");
  set_phase(state, *ctx, Working{"Verificando o WireGuard..."});

  auto wireguard = ensure_wireguard(url, timings.download_timeout);
  if (!wireguard) {
    set_phase(state, *ctx, CodeEntry{wireguard.error()});
    return;
  }

  set_phase(state, *ctx, Working{"Validando o código..."});
  // The pair's destructor wipes the secret on every way out from here on, unwinding included. A
  // random source that fails ends the attempt before anything reaches the server.
  auto drawn = make_key_pair();
  if (!drawn) {
    set_phase(state, *ctx, CodeEntry{"Não foi possível gerar a chave da conexão: " + drawn.error()});
    return;
  }
  const KeyPair& keys = drawn.value();
  HttpAgent agent = api_agent(timings.api_timeout);

  auto redeemed = redeem_code(agent, url, code, keys);
  if (!redeemed) {
    set_phase(state, *ctx, CodeEntry{redeemed.error()});
    return;
  }
  const Resgate& resgate = redeemed.value();

  set_phase(state, *ctx, Working{"Ligando a conexão segura..."});
  const std::string remote_ip = firewall_remote_ip(resgate.permitidos);

  if (auto tunnel = bring_up_tunnel(wireguard.value(), keys, resgate, timings); !tunnel) {
    // Whatever of the tunnel exists goes before the user sees the failure.
    remove_tunnel();
    end_session(agent, url, resgate.token);
    set_phase(state, *ctx, CodeEntry{tunnel.error()});
    return;
  }

  open_firewall(remote_ip);
  write_log("conectado como " + log_text(resgate.cliente) + " (" + log_text(resgate.endereco) + "), " +
            std::to_string(resgate.restante_seg) + " s");

  state->write({.phase = Connected{},
                .computer_name = resgate.cliente,
                .deadline = saturating_deadline(Clock::now(), resgate.restante_seg),
                .handshake_recent = false},
               *ctx);

  watch_session({state, stop_flag, ctx, agent, url, resgate.token, timings});
}

}  // namespace karvelo
