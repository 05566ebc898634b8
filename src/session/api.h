#pragma once
// The support server's calls: redemption of the code, session poll, end-of-session notice.
#include <optional>
#include <string>
#include <string_view>

#include "session/http.h"
#include "session/keys.h"
#include "session/records.h"
#include "util/result.h"

namespace karvelo {

// A host under a reserved top-level domain, so that a build never reaches a stranger's server by accident.
inline constexpr std::string_view DEFAULT_BASE_URL = "https://suporte.karvelo.example";

// KARVELO_URL (or the default when unset or not text) with every trailing "/" removed.
std::string base_url();

// The wire forms: pretty-printed, members in ascending byte order of their keys.
std::string pedido_resgate_json(std::string_view codigo, std::string_view chave_publica);
std::string pedido_sessao_json(std::string_view token);

// A Resgate, or the message for the user. Logs "codigo recusado: {}" for a refusal.
Result<Resgate> redeem_code(HttpAgent& agent, const std::string& base_url, const std::string& code,
                            const KeyPair& keys);

// The session's state, or nothing for any failure.
std::optional<EstadoSessao> poll_session(HttpAgent& agent, const std::string& base_url,
                                         const std::string& token);

// Tells the server the session is over; the outcome is ignored.
void end_session(HttpAgent& agent, const std::string& base_url, const std::string& token);

}  // namespace karvelo
