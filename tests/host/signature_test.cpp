// The package check: a valid chain to a trusted root and the expected publisher in the signer's certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "package_server.h"
#include "platform/signature.h"
#include "session/wireguard.h"
#include "support/outcome.h"

namespace karvelo::test {
namespace {

namespace fs = std::filesystem;

// Feeds package files to verify_package_signature and compares the text of its failure, or nothing
// when it accepts, with what each file should give. One test works under the root certificate kept
// beside the test packages and goes from good to foreign, damaged and non-package files; the other
// takes SSL_CERT_FILE away, so that a package accepted before is refused for its root alone.
TEST(PackageSignature, Table) {
  TempDir dir;
  write_file(dir / "page.html", "<html><body>Bem-vindo</body></html>");
  write_file(dir / "empty.msi", "");
  std::string tampered = read_file(package_dir() / "wireguard.msi");
  // Changes one byte in the middle and keeps the length. XOR with a nonzero value can't leave the
  // byte as it was, so the content surely differs.
  tampered[tampered.size() / 2] ^= 0x5A;
  write_file(dir / "tampered.msi", tampered);

  TrustedPackageRoot roots(package_dir() / "root.pem");
  struct Case {
    fs::path file;
    std::optional<std::string> reason;  // nothing: accepted
  };
  const Case cases[] = {
      {package_dir() / "wireguard.msi", std::nullopt},
      {package_dir() / "other-publisher.msi", "o pacote não foi assinado por WireGuard LLC"},
      // Names WireGuard LLC only in another field or inside a longer name.
      {package_dir() / "lookalike.msi", "o pacote não foi assinado por WireGuard LLC"},
      {package_dir() / "untrusted.msi", "a assinatura do pacote não leva a um certificado raiz confiável"},
      {package_dir() / "unsigned.msi", "o pacote não tem assinatura digital"},
      {dir / "page.html", "o arquivo baixado não é um pacote assinado"},
      {dir / "empty.msi", "o arquivo baixado não é um pacote assinado"},
      {dir / "tampered.msi", "a assinatura não confere com o conteúdo do pacote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    if (under_wine() && c.file.filename() == "tampered.msi") {
      std::printf("  (not checked under Wine: tampered.msi; Wine does not recompute a package's digest)\n");
      continue;
    }
    // Compares two optionals, so a row fails on a wrong reason as well as on an unexpected
    // acceptance or refusal.
    EXPECT_EQ(failure_of(verify_package_signature(c.file, WIREGUARD_PUBLISHER)), c.reason);
  }
  // Accepted under its own publisher's name, so the refusal in the table comes from the name and
  // not from the chain or the digest.
  EXPECT_EQ(failure_of(verify_package_signature(package_dir() / "other-publisher.msi", "Other Software Ltd")), std::nullopt);
  // The beginning of the publisher's name is not enough: "WireGuard" must not match "WireGuard
  // LLC".
  EXPECT_NE(failure_of(verify_package_signature(package_dir() / "wireguard.msi", "WireGuard")), std::nullopt);
  EXPECT_NE(failure_of(verify_package_signature(dir / "missing.msi", WIREGUARD_PUBLISHER)), std::nullopt);
}

TEST(PackageSignature, WithoutSslCertFileTheSystemBundleDoesNotTrustTheTestRoot) {
#ifdef _WIN32
  GTEST_SKIP() << "SSL_CERT_FILE means nothing on Windows: the system's store decides, and the Windows platform "
                  "tests show a root it does not hold refused";
#endif
  ScopedEnv roots("SSL_CERT_FILE", std::nullopt);
  EXPECT_EQ(failure_of(verify_package_signature(package_dir() / "wireguard.msi", WIREGUARD_PUBLISHER)),
            "a assinatura do pacote não leva a um certificado raiz confiável");
}

}  // namespace
}  // namespace karvelo::test
