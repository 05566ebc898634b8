#pragma once
// The support server's answer records and the strict reading of their JSON bodies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "session/http.h"
#include "util/result.h"

namespace karvelo {

struct Resgate {
  std::string token;
  std::string cliente;
  std::string endereco;
  std::string servidor_chave;
  std::string endpoint;
  std::string permitidos;
  std::uint64_t restante_seg = 0;
  bool operator==(const Resgate&) const = default;
};

struct EstadoSessao {
  bool ativa = false;
  std::uint64_t restante_seg = 0;
  bool operator==(const EstadoSessao&) const = default;
};

struct Erro {
  std::string erro;
  bool operator==(const Erro&) const = default;
};

// The JSON text of a body into a record; a failure names the problem with line and column.
Result<Resgate> parse_resgate(std::string_view body);
Result<EstadoSessao> parse_estado_sessao(std::string_view body);
Result<Erro> parse_erro(std::string_view body);

// An answer into a record: a body that could not be read fails with the client's text.
Result<Resgate> read_resgate(const HttpAnswer& answer);
Result<EstadoSessao> read_estado_sessao(const HttpAnswer& answer);
Result<Erro> read_erro(const HttpAnswer& answer);

}  // namespace karvelo
