#pragma once
// Authenticode verification of a downloaded package before anything runs it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace karvelo {

// Nothing when the package carries a valid signature over its content, its chain leads to a trusted
// root and the signer's certificate names `publisher`; otherwise a short reason.
std::optional<std::string> verify_package_signature(const std::filesystem::path& package,
                                                    std::string_view publisher);

}  // namespace karvelo
