#pragma once
// Authenticode verification of a downloaded package before anything runs it.
#include <filesystem>
#include <string_view>

#include "platform/secure.h"
#include "util/result.h"

namespace karvelo {

// Succeeds when the package carries a valid signature over its content, its chain leads to a trusted
// root and the signer's certificate names `publisher`; otherwise fails with a short reason.
Result<void> verify_package_signature(const std::filesystem::path& package, std::string_view publisher);

// The same for a held package, so that what is checked is what the installer then reads: on Windows
// through the handle; here by its path, which lies in the program's own folder.
Result<void> verify_package_signature(const HeldFile& package, std::string_view publisher);

}  // namespace karvelo
