// Authenticode on Windows: WinVerifyTrust checks the signature over the content and the chain to a
// trusted root; the signer's certificate from the same verification must name the publisher.
#include "platform/win32.h"
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <cstring>

#include "platform/signature.h"
#include "platform/wide.h"

namespace karvelo {
namespace fs = std::filesystem;
namespace {

std::string verification_reason(LONG status, DWORD last_error) {
  switch (static_cast<HRESULT>(status)) {
    case TRUST_E_NOSIGNATURE:
      // The same answer covers a file of a kind that cannot carry a signature at all.
      if (last_error == static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
          last_error == static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN))
        return "o arquivo baixado não é um pacote assinado";
      return "o pacote não tem assinatura digital";
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return "o arquivo baixado não é um pacote assinado";
    case TRUST_E_BAD_DIGEST:
      return "a assinatura não confere com o conteúdo do pacote";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_EXPIRED:
    case TRUST_E_EXPLICIT_DISTRUST:
      return "a assinatura do pacote não leva a um certificado raiz confiável";
    case CERT_E_REVOKED:
      return "o certificado do assinante foi revogado";
    case CERT_E_REVOCATION_FAILURE:
      return "não foi possível verificar se o certificado do assinante foi revogado";
    default:
      return "a assinatura do pacote não é válida";
  }
}

bool is_text_value(DWORD type) {
  switch (type) {
    case CERT_RDN_PRINTABLE_STRING:
    case CERT_RDN_UTF8_STRING:
    case CERT_RDN_BMP_STRING:
    case CERT_RDN_UNIVERSAL_STRING:
    case CERT_RDN_TELETEX_STRING:
    case CERT_RDN_IA5_STRING:
    case CERT_RDN_VISIBLE_STRING:
    case CERT_RDN_NUMERIC_STRING:
      return true;
    default:
      return false;
  }
}

// True when the name holds exactly one attribute `oid` and its text is `publisher`, byte for byte.
bool single_entry_is(const CERT_NAME_INFO& name, const char* oid, std::string_view publisher) {
  int count = 0;
  bool equal = false;
  for (DWORD i = 0; i < name.cRDN; ++i) {
    const CERT_RDN& rdn = name.rgRDN[i];
    for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[j];
      if (attr.pszObjId == nullptr || std::strcmp(attr.pszObjId, oid) != 0) continue;
      ++count;
      // Decoded as a Unicode name, a text value holds UTF-16; some systems count its terminator.
      std::wstring_view value(reinterpret_cast<const wchar_t*>(attr.Value.pbData), attr.Value.cbData / sizeof(wchar_t));
      if (!value.empty() && value.back() == L'\0') value.remove_suffix(1);
      equal = is_text_value(attr.dwValueType) && utf8_from_wide(value) == publisher;
    }
  }
  return count == 1 && equal;
}

// Once the verification has passed: the signer's chain must really end in a trusted root (a
// verification that passes on a partial chain is not taken at its word), and its certificate must
// name the publisher.
Result<void> check_signer(HANDLE state, std::string_view publisher) {
  CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(state);
  if (data == nullptr) return Failure{"não foi possível verificar o assinante"};
  if (data->csSigners != 1) return Failure{"a assinatura do pacote não tem um único assinante"};
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
  if (signer == nullptr || signer->pChainContext == nullptr)
    return Failure{"a assinatura do pacote não leva a um certificado raiz confiável"};
  const DWORD chain_errors = signer->pChainContext->TrustStatus.dwErrorStatus;
  if ((chain_errors & CERT_TRUST_IS_REVOKED) != 0) return Failure{"o certificado do assinante foi revogado"};
  constexpr DWORD untrusted = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT |
                              CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC |
                              CERT_TRUST_IS_EXPLICIT_DISTRUST;
  if ((chain_errors & untrusted) != 0)
    return Failure{"a assinatura do pacote não leva a um certificado raiz confiável"};
  CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0);
  if (cert == nullptr || cert->pCert == nullptr || cert->pCert->pCertInfo == nullptr)
    return Failure{"a assinatura do pacote não traz o certificado do assinante"};

  const CERT_NAME_BLOB& subject = cert->pCert->pCertInfo->Subject;
  CERT_NAME_INFO* name = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_UNICODE_NAME, subject.pbData, subject.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &name, &size))
    return Failure{"não foi possível ler o nome do assinante"};
  const bool named =
      single_entry_is(*name, szOID_COMMON_NAME, publisher) || single_entry_is(*name, szOID_ORGANIZATION_NAME, publisher);
  LocalFree(name);
  if (!named) return Failure{"o pacote não foi assinado por " + std::string(publisher)};
  return {};
}

}  // namespace

namespace {

Result<void> verify(const fs::path& package, HANDLE held, std::string_view publisher) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = package.c_str();
  file.hFile = held;  // when given, the bytes are read through it, not by the name

  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  // Revocation as the system's Authenticode policy has it (what installers get): a revoked signer is
  // refused, revocation servers that cannot be reached do not refuse the package. Like the HTTPS
  // calls, the check must not hang on servers that no time-out or proxy setting of ours steers.
  trust.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &file;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const HWND no_user = static_cast<HWND>(INVALID_HANDLE_VALUE);
  const LONG status = WinVerifyTrust(no_user, &action, &trust);
  const DWORD last_error = GetLastError();

  Result<void> verified;
  if (status != ERROR_SUCCESS) {
    verified = Failure{verification_reason(status, last_error)};
  } else {
    verified = check_signer(trust.hWVTStateData, publisher);
  }
  // The state holds the file and the chain until it is closed.
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(no_user, &action, &trust);
  return verified;
}

}  // namespace

Result<void> verify_package_signature(const fs::path& package, std::string_view publisher) {
  return verify(package, nullptr, publisher);
}

Result<void> verify_package_signature(const HeldFile& package, std::string_view publisher) {
  return verify(package.path(), reinterpret_cast<HANDLE>(package.native()), publisher);
}

}  // namespace karvelo
