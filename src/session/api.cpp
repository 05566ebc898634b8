/*
 * Builds the JSON requests for the support server, sends them through the caller's HttpAgent and
 * turns the answers into records. Redemption gives the user a message on failure, while the poll
 * reduces every failure to an empty result and the closing notice reports nothing.
 */
#include "session/api.h"

#include "platform/system.h"
#include "session/files.h"

namespace karvelo {
namespace {

// A JSON string with the standard escapes; other bytes go through unchanged.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
          out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_member(std::string& out, std::string_view key, std::string_view value, bool last) {
  out += "  ";
  append_json_string(out, key);
  out += ": ";
  append_json_string(out, value);
  out += last ? "\n" : ",\n";
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string base_url() {
  // Callers append paths that begin with "/", so a trailing slash left here would double it in the
  // request URL.
  std::string url = env_text("KARVELO_URL").value_or(std::string(DEFAULT_BASE_URL));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string pedido_resgate_json(std::string_view codigo, std::string_view chave_publica) {
  std::string out = "{\n";
  // The order of these calls is the byte order the wire form promises, and only the final member
  // may pass true, or the commas come out wrong.
  append_member(out, "chave_publica", chave_publica, false);
  append_member(out, "codigo", codigo, true);
  out += "}";
  return out;
}

std::string pedido_sessao_json(std::string_view token) {
  std::string out = "{\n";
  append_member(out, "token", token, true);
  out += "}";
  return out;
}

Result<Resgate> redeem_code(HttpAgent& agent, const std::string& base_url, const std::string& code,
                            const KeyPair& keys) {
  std::string body;
  {
    const std::string public_key = key_base64(keys.public_key);
    body = pedido_resgate_json(code, public_key);
  }
  auto sent = agent.post_json(base_url + "/api/resgatar", body);
  if (!sent)
    return Failure{"Sem comunicação com o servidor do suporte (" + sent.error() + "). Verifique a internet."};
  const HttpAnswer& answer = sent.value();
  if (!is_success(answer.status)) {
    // A refusal may carry the server's own explanation; when none can be read, the status text
    // stands in, as in "Erro 404 Not Found no servidor."
    auto erro = read_erro(answer);
    std::string message = erro ? std::move(erro.value().erro) : "Erro " + answer.status_text + " no servidor.";
    // Only the logged copy is escaped; the user gets the message as it came. It must be logged
    // before the return moves it away.
    write_log("codigo recusado: " + log_text(message));
    return Failure{std::move(message)};
  }
  auto resgate = read_resgate(answer);
  if (!resgate) return Failure{"Resposta inválida do servidor: " + resgate.error()};
  return std::move(resgate).value();
}

std::optional<EstadoSessao> poll_session(HttpAgent& agent, const std::string& base_url, const std::string& token) {
  auto sent = agent.post_json(base_url + "/api/sessao", pedido_sessao_json(token));
  // No answer and a refusal look the same to the caller, so an empty result does not prove that
  // the session has ended.
  if (!sent || !is_success(sent.value().status)) return std::nullopt;
  auto estado = read_estado_sessao(sent.value());
  if (!estado) return std::nullopt;
  return estado.value();
}

void end_session(HttpAgent& agent, const std::string& base_url, const std::string& token) {
  agent.post_json_until_head(base_url + "/api/sessao/encerrar", pedido_sessao_json(token));
}

}  // namespace karvelo
