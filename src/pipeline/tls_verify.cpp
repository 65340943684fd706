#include "pipeline/tls_verify.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/utf.h"
#include "pipeline/certificate_rules.h"
#include "pipeline/pem.h"
#include "pipeline/roots.h"

namespace lumeno {
namespace {

using win::unique_cert_chain;
using win::unique_cert_chain_engine;
using win::unique_local_memory;

[[nodiscard]] Result<> add_pem(HCERTSTORE store, std::string_view pem) {
  const std::vector<Bytes> certs = LUMENO_TRY(pem_certificates(pem));
  for (const Bytes& der : certs) {
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_USE_EXISTING, nullptr))
      return fail("undecodable root certificate");
  }
  return {};
}

ByteView view(const CRYPT_DATA_BLOB& blob) {
  return {blob.pbData, blob.cbData};
}

// The structure CryptoAPI decodes the DER bytes `data` into as `type`; null when it cannot.
template <class T>
unique_local_memory<T> decode(LPCSTR type, const BYTE* data, DWORD size) {
  T* decoded = nullptr;
  DWORD decoded_size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, type, data, size, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                           &decoded, &decoded_size))
    return {};
  return unique_local_memory<T>(decoded);
}

// The extension `oid` of `cert` decoded as `type`: null when absent or undecodable; `present`
// tells the two apart.
template <class T>
unique_local_memory<T> decode_extension(PCCERT_CONTEXT cert,
                                        LPCSTR oid,
                                        LPCSTR type,
                                        bool& present) {
  const CERT_EXTENSION* ext =
      CertFindExtension(oid, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  present = ext != nullptr;
  if (!ext)
    return {};
  return decode<T>(type, ext->Value.pbData, ext->Value.cbData);
}

// Both signature algorithm fields (the signed one and the one the signature is checked with).
bool signature_strong(PCCERT_CONTEXT cert) {
  const CRYPT_ALGORITHM_IDENTIFIER& inner = cert->pCertInfo->SignatureAlgorithm;
  if (!inner.pszObjId || !signature_algorithm_allowed(inner.pszObjId, view(inner.Parameters)))
    return false;
  const auto outer =
      decode<CERT_SIGNED_CONTENT_INFO>(X509_CERT, cert->pbCertEncoded, cert->cbCertEncoded);
  return outer && outer.get()->SignatureAlgorithm.pszObjId &&
         signature_algorithm_allowed(outer.get()->SignatureAlgorithm.pszObjId,
                                     view(outer.get()->SignatureAlgorithm.Parameters));
}

bool key_strong(PCCERT_CONTEXT cert) {
  const CERT_PUBLIC_KEY_INFO& key = cert->pCertInfo->SubjectPublicKeyInfo;
  return key.Algorithm.pszObjId && key.PublicKey.cUnusedBits == 0 &&
         public_key_allowed(key.Algorithm.pszObjId, view(key.Algorithm.Parameters),
                            {key.PublicKey.pbData, key.PublicKey.cbData});
}

// No extended key usage extension, or one that names server authentication or any purpose.
bool usage_allows_server(PCCERT_CONTEXT cert) {
  bool present = false;
  const auto usage = decode_extension<CERT_ENHKEY_USAGE>(cert, szOID_ENHANCED_KEY_USAGE,
                                                         X509_ENHANCED_KEY_USAGE, present);
  if (!present)
    return true;
  if (!usage)
    return false;
  const std::span<LPSTR> ids(usage.get()->rgpszUsageIdentifier, usage.get()->cUsageIdentifier);
  return std::ranges::any_of(ids, [](LPCSTR id) {
    return std::strcmp(id, szOID_PKIX_KP_SERVER_AUTH) == 0 ||
           std::strcmp(id, szOID_ANY_ENHANCED_KEY_USAGE) == 0;
  });
}

// The leaf's subjectAltName entries, read from the extension's own bytes so that every name keeps
// its full length (CryptoAPI's decoded form ends a name at an embedded NUL).
bool names_host(PCCERT_CONTEXT leaf, std::wstring_view host) {
  const CERT_EXTENSION* ext = CertFindExtension(
      szOID_SUBJECT_ALT_NAME2, leaf->pCertInfo->cExtension, leaf->pCertInfo->rgExtension);
  const std::optional<std::string> host_text = utf16_to_utf8(host);
  if (!ext || !host_text)
    return false;
  const auto names = parse_subject_alt_names(view(ext->Value));
  return names && certificate_names_host(*names, *host_text);
}

// A leaf that is a CA certificate (basicConstraints cA TRUE, or a value we cannot read) is no
// server certificate.
bool is_ca(PCCERT_CONTEXT cert) {
  const CERT_EXTENSION* ext = CertFindExtension(
      szOID_BASIC_CONSTRAINTS2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  return ext && basic_constraints_ca(view(ext->Value)).value_or(true);
}

// Whether `cert` is byte for byte one of the certificates of `roots`.
bool is_our_root(HCERTSTORE roots, PCCERT_CONTEXT cert) {
  const ByteView wanted(cert->pbCertEncoded, cert->cbCertEncoded);
  PCCERT_CONTEXT root = nullptr;
  while ((root = CertEnumCertificatesInStore(roots, root)) != nullptr) {
    if (std::ranges::equal(ByteView(root->pbCertEncoded, root->cbCertEncoded), wanted)) {
      const unique_cert_context found(root);  // the enumeration stops here: ours to free
      return true;
    }
  }
  return false;
}

// An engine whose only trust anchors are `roots` (hExclusiveRoot, Windows 7 and later, so every
// Windows this program runs on); null when none can be made, and then nothing is trusted. The
// structure's size names its version: Windows 8 added dwExclusiveFlags (unused here) after the
// Windows 7 fields; Wine 8 takes only the Windows 7 size.
unique_cert_chain_engine exclusive_engine(HCERTSTORE roots) {
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  config.hExclusiveRoot = roots;
  unique_cert_chain_engine engine;
  for (const DWORD size :
       {DWORD{sizeof(config)}, DWORD{offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags)}}) {
    config.cbSize = size;
    if (CertCreateCertificateChainEngine(&config, engine.put()))
      return engine;
  }
  return {};
}

}  // namespace

Result<unique_cert_store> load_trusted_roots(std::string_view extra_roots_pem) {
  unique_cert_store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store)
    return fail("no memory store");
  LUMENO_RETURN_IF_ERROR(add_pem(store.get(), built_in_roots_pem()));
  LUMENO_RETURN_IF_ERROR(add_pem(store.get(), extra_roots_pem));
  return store;
}

std::string_view certificate_fault_text(CertificateFault fault) {
  switch (fault) {
    case CertificateFault::None:
      return "certificate trusted";
    case CertificateFault::Chain:
      return "no certificate chain";
    case CertificateFault::Signature:
      return "certificate signed with MD5, SHA-1 or an unknown algorithm";
    case CertificateFault::Key:
      return "certificate key too weak";
    case CertificateFault::Usage:
      return "certificate not for server authentication";
    case CertificateFault::CaLeaf:
      return "server certificate is a CA certificate";
    case CertificateFault::HostName:
      return "certificate names another host";
    case CertificateFault::Root:
      return "certificate chain does not end in a trusted root";
    case CertificateFault::Engine:
      return "certificate chain invalid (time, signature, usage or constraints)";
  }
  return "certificate refused";
}

CertificateFault server_certificate_fault(HCERTSTORE roots,
                                          PCCERT_CONTEXT leaf,
                                          std::wstring_view host) {
  // Issuers come from our roots and what the server sent (the engine's own stores may supply
  // intermediates too); trust is decided by our roots only.
  unique_cert_store candidates(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!candidates || !CertAddStoreToCollection(candidates.get(), roots, 0, 0))
    return CertificateFault::Chain;
  if (leaf->hCertStore != nullptr &&
      !CertAddStoreToCollection(candidates.get(), leaf->hCertStore, 0, 0))
    return CertificateFault::Chain;

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const unique_cert_chain_engine engine = exclusive_engine(roots);
  if (!engine)
    return CertificateFault::Chain;
  unique_cert_chain chain;
  if (!CertGetCertificateChain(
          engine.get(), leaf, nullptr, candidates.get(), &para,
          CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE, nullptr,
          chain.put()) ||
      chain.get()->cChain != 1 || chain.get()->rgpChain[0]->cElement == 0)
    return CertificateFault::Chain;
  const CERT_SIMPLE_CHAIN& simple = *chain.get()->rgpChain[0];
  const std::span<PCERT_CHAIN_ELEMENT> elements(simple.rgpElement, simple.cElement);

  // Our own rules, for every certificate below the top of the chain.
  const auto below_top = elements.first(elements.size() - 1);
  const auto all_below = [&](bool (*rule)(PCCERT_CONTEXT)) {
    return std::ranges::all_of(below_top,
                               [&](const CERT_CHAIN_ELEMENT* e) { return rule(e->pCertContext); });
  };
  if (!all_below(signature_strong))
    return CertificateFault::Signature;
  if (!all_below(key_strong))
    return CertificateFault::Key;
  if (!all_below(usage_allows_server))
    return CertificateFault::Usage;
  if (is_ca(leaf))
    return CertificateFault::CaLeaf;
  if (!names_host(leaf, host))
    return CertificateFault::HostName;
  // The top itself is the anchor: one of our roots, whatever engine built the chain.
  if (!is_our_root(roots, elements.back()->pCertContext))
    return CertificateFault::Root;
  // The engine trusts our roots alone, so any fault it reports counts.
  const DWORD errors = simple.TrustStatus.dwErrorStatus | chain.get()->TrustStatus.dwErrorStatus;
  return errors == 0 ? CertificateFault::None : CertificateFault::Engine;
}

bool server_certificate_trusted(HCERTSTORE roots, PCCERT_CONTEXT leaf, std::wstring_view host) {
  return server_certificate_fault(roots, leaf, host) == CertificateFault::None;
}

}  // namespace lumeno
