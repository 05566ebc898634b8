// The package check through the system's Authenticode verification, with test packages signed
// under a test root that the test trusts for its own duration (the current user's root store; Wine
// takes it silently, where Windows would ask the user first).
#include "win_support.h"

#include <wincrypt.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "platform/signature.h"

namespace karvelo::wintest {
namespace {

using test::failure_of;

namespace fs = std::filesystem;

constexpr std::string_view kPublisher = "WireGuard LLC";

fs::path packages() { return program_folder() / L"packages"; }

// Trusts the test root while it lives.
class TrustedTestRoot {
 public:
  TrustedTestRoot() {
    const std::string pem = read_bytes(packages() / L"root.pem");
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
      return;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr))
      return;
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store_ == nullptr) return;
    if (CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                         &added_))
      // Written through now: the verification reads the store anew.
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  ~TrustedTestRoot() {
    if (added_ != nullptr) {
      CertDeleteCertificateFromStore(added_);  // frees the context too
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  TrustedTestRoot(const TrustedTestRoot&) = delete;
  TrustedTestRoot& operator=(const TrustedTestRoot&) = delete;
  bool ok() const { return added_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

TEST(PackageSignature, Table) {
  TempFolder dir;
  write_bytes(dir / L"page.html", "<html><body>Bem-vindo</body></html>");
  write_bytes(dir / L"empty.msi", "");
  std::string tampered = read_bytes(packages() / L"wireguard.msi");
  ASSERT_FALSE(tampered.empty());
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x5A);
  write_bytes(dir / L"tampered.msi", tampered);

  TrustedTestRoot root;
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
