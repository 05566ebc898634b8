// Fuzz target for the answer reader: any body must give a record or a failure that names its place,
// never a crash, a leak or undefined behaviour; and every record it gives must read back the same
// when written out again, in the object form and in the array form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/records.h"

namespace {

using namespace karvelo;

std::string json_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void require(bool condition) {
  if (!condition) std::abort();
}

template <class Record>
void check_failure(const Result<Record>& result) {
  if (!result.ok()) require(result.error().find(" at line ") != std::string::npos);
}

void round_trip(const Resgate& r) {
  const std::string object = "{\"restante_seg\":" + std::to_string(r.restante_seg) + ",\"permitidos\":" +
                             json_text(r.permitidos) + ",\"endpoint\":" + json_text(r.endpoint) +
                             ",\"servidor_chave\":" + json_text(r.servidor_chave) + ",\"endereco\":" +
                             json_text(r.endereco) + ",\"cliente\":" + json_text(r.cliente) + ",\"token\":" +
                             json_text(r.token) + "}";
  const std::string array = "[" + json_text(r.token) + "," + json_text(r.cliente) + "," + json_text(r.endereco) + "," +
                            json_text(r.servidor_chave) + "," + json_text(r.endpoint) + "," + json_text(r.permitidos) + "," +
                            std::to_string(r.restante_seg) + "]";
  for (const std::string& body : {object, array}) {
    const auto again = parse_resgate(body);
    require(again.ok() && again.value() == r);
  }
}

void round_trip(const EstadoSessao& e) {
  const std::string body = std::string("{\"ativa\":") + (e.ativa ? "true" : "false") +
                           ",\"restante_seg\":" + std::to_string(e.restante_seg) + "}";
  const auto again = parse_estado_sessao(body);
  require(again.ok() && again.value() == e);
}

void round_trip(const Erro& e) {
  for (const std::string& body : {"{\"erro\":" + json_text(e.erro) + "}", "[" + json_text(e.erro) + "]"}) {
    const auto again = parse_erro(body);
    require(again.ok() && again.value() == e);
  }
}

template <class Record>
void check(const Result<Record>& result) {
  check_failure(result);
  if (result.ok()) round_trip(result.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check(parse_resgate(body));
  check(parse_estado_sessao(body));
  check(parse_erro(body));
  // Nothing that starts with a byte-order mark is ever read.
  const std::string marked = "\xEF\xBB\xBF" + std::string(body);
  require(!parse_erro(marked).ok());
  return 0;
}
