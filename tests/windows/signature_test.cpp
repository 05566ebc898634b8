// The package check through the system's Authenticode verification, with test packages signed
// under a test root that the test trusts for its own duration (the current user's root store; Wine
// takes it silently, where Windows would ask the user first).
#include "win_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../support/outcome.h"
#include "platform/signature.h"

namespace karvelo::wintest {
namespace {

using test::failure_of;

namespace fs = std::filesystem;

constexpr std::string_view kPublisher = "WireGuard LLC";

fs::path packages() { return program_folder() / L"packages"; }

TEST(PackageSignature, Table) {
  TempFolder dir;
  write_bytes(dir / L"page.html", "<html><body>Bem-vindo</body></html>");
  write_bytes(dir / L"empty.msi", "");
  std::string tampered = read_bytes(packages() / L"wireguard.msi");
  ASSERT_FALSE(tampered.empty());
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x5A);
  write_bytes(dir / L"tampered.msi", tampered);

  TrustedRoot root(packages() / L"root.pem");
  ASSERT_TRUE(root.ok());
  struct Case {
    fs::path file;
    std::optional<std::string> reason;  // nothing: accepted
    bool wine_checks = true;            // false: Wine does not make this check
  };
  const Case cases[] = {
      {packages() / L"wireguard.msi", std::nullopt},
      {packages() / L"other-publisher.msi", "o pacote não foi assinado por WireGuard LLC"},
      // Names WireGuard LLC only in another field or inside a longer name.
      {packages() / L"lookalike.msi", "o pacote não foi assinado por WireGuard LLC"},
      // The right publisher under a root nobody trusts.
      {packages() / L"untrusted.msi", "a assinatura do pacote não leva a um certificado raiz confiável"},
      {packages() / L"unsigned.msi", "o pacote não tem assinatura digital"},
      {dir / L"page.html", "o arquivo baixado não é um pacote assinado"},
      // Wine does not recompute the digest of a package.
      {dir / L"tampered.msi", "a assinatura não confere com o conteúdo do pacote", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    if (under_wine() && !c.wine_checks) {
      std::printf("  (not checked under Wine: %s)\n", c.file.filename().string().c_str());
      continue;
    }
    EXPECT_EQ(failure_of(verify_package_signature(c.file, kPublisher)), c.reason);
  }
  EXPECT_EQ(failure_of(verify_package_signature(packages() / L"other-publisher.msi", "Other Software Ltd")), std::nullopt);
  EXPECT_NE(failure_of(verify_package_signature(packages() / L"wireguard.msi", "WireGuard")), std::nullopt);
  EXPECT_NE(failure_of(verify_package_signature(dir / L"empty.msi", kPublisher)), std::nullopt);
  EXPECT_NE(failure_of(verify_package_signature(dir / L"missing.msi", kPublisher)), std::nullopt);
}

}  // namespace
}  // namespace karvelo::wintest
