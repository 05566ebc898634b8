// Authenticode on POSIX: `osslsigncode verify` checks the signature over the content and the chain to
// the trusted roots; the signer's certificate, taken from the same signature, must name the publisher.
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>

#include "platform/process.h"
#include "platform/signature.h"
#include "platform/system.h"

namespace karvelo {
namespace fs = std::filesystem;
namespace {

constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// osslsigncode does not read SSL_CERT_FILE itself, so the roots are handed to it.
std::string trusted_roots() {
  const auto file = env_path("SSL_CERT_FILE");
  return file && !file->empty() ? file->string() : SYSTEM_CA_BUNDLE;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string verification_reason(const CommandResult& r) {
  if (contains(r.output, "Unrecognized file type") || contains(r.output, "unsupported input file type"))
    return "o arquivo baixado não é um pacote assinado";
  if (contains(r.output, "has no signature") || contains(r.output, "No signature found"))
    return "o pacote não tem assinatura digital";
  if (contains(r.output, "MISMATCH")) return "a assinatura não confere com o conteúdo do pacote";
  if (contains(r.output, "unable to get local issuer certificate") || contains(r.output, "certificate verify error") ||
      contains(r.output, "self-signed certificate") || contains(r.output, "certificate has expired"))
    return "a assinatura do pacote não leva a um certificado raiz confiável";
  return "a assinatura do pacote não é válida";
}

struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

std::string entry_text(X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (n < 0) return {};
  std::string s(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

// True when the name holds exactly one entry of `nid` and that entry is `publisher`, byte for byte.
bool single_entry_is(X509_NAME* name, int nid, std::string_view publisher) {
  int count = 0;
  bool equal = false;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0;) {
    ++count;
    equal = entry_text(X509_NAME_get_entry(name, i)) == publisher;
  }
  return count == 1 && equal;
}

// The signer's certificate subject of the package's signature: its CN or its O must be the publisher.
Result<void> check_publisher(const fs::path& package, std::string_view publisher) {
  const auto tmp = temp_folder();
  if (!tmp) return Failure{"não foi possível verificar o assinante: " + tmp.error()};
  std::string templ = (tmp.value() / "karvelo-signature-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return Failure{"não foi possível verificar o assinante"};
  TempFolder folder{templ};
  const fs::path der = folder.path / "signature.der";

  const auto extracted =
      run_command("osslsigncode", {"extract-signature", "-in", path_text(package), "-out", der.string()});
  if (!extracted.ok) return Failure{"não foi possível ler a assinatura do pacote"};

  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(der.c_str(), "rb"), &std::fclose);
  if (!file) return Failure{"não foi possível ler a assinatura do pacote"};
  std::unique_ptr<PKCS7, void (*)(PKCS7*)> p7(d2i_PKCS7_fp(file.get(), nullptr), &PKCS7_free);
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return Failure{"não foi possível ler a assinatura do pacote"};
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1)
    return Failure{"a assinatura do pacote não tem um único assinante"};
  // The same look-up (issuer and serial of the signer info) that the verification used.
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  if (signers == nullptr || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return Failure{"a assinatura do pacote não traz o certificado do assinante"};
  }
  X509_NAME* subject = X509_get_subject_name(sk_X509_value(signers, 0));
  const bool named = subject != nullptr && (single_entry_is(subject, NID_commonName, publisher) ||
                                            single_entry_is(subject, NID_organizationName, publisher));
  sk_X509_free(signers);
  if (!named) return Failure{"o pacote não foi assinado por " + std::string(publisher)};
  return {};
}

}  // namespace

Result<void> verify_package_signature(const fs::path& package, std::string_view publisher) {
  const auto verified = run_command("osslsigncode", {"verify", "-in", path_text(package), "-CAfile", trusted_roots()});
  if (!verified.ok) return Failure{verification_reason(verified)};
  return check_publisher(package, publisher);
}

Result<void> verify_package_signature(const HeldFile& package, std::string_view publisher) {
  return verify_package_signature(package.path(), publisher);
}

}  // namespace karvelo
