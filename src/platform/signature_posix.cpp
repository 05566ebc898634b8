#include "platform/signature.h"

namespace karvelo {

std::optional<std::string> verify_package_signature(const std::filesystem::path&, std::string_view) {
  return std::string("verificação de assinatura indisponível");
}

}  // namespace karvelo
