#include "pipeline/tls_verify.h"

#include <string>

#include "pipeline/pem.h"
#include "pipeline/roots.h"

#include <winhttp.h>

namespace lumeno {
namespace {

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

// Whether `cert` is one of our roots: same subject name and same public key, so a root
// re-issued with its key (or met as a cross-signed intermediate) counts as the root.
bool is_trusted_root(HCERTSTORE roots, PCCERT_CONTEXT cert) {
  PCCERT_CONTEXT found = nullptr;
  while ((found = CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_PUBLIC_KEY,
                                             &cert->pCertInfo->SubjectPublicKeyInfo, found)) !=
         nullptr) {
    if (CertCompareCertificateName(X509_ASN_ENCODING, &found->pCertInfo->Subject,
                                   &cert->pCertInfo->Subject)) {
      CertFreeCertificateContext(found);
      return true;
    }
  }
  return false;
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

bool server_certificate_trusted(HCERTSTORE roots, PCCERT_CONTEXT leaf, std::wstring_view host) {
  // The chain may use our roots and what the server sent; the engine's own stores may supply
  // intermediates too, but trust is decided below, by our roots only.
  unique_cert_store candidates(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!candidates || !CertAddStoreToCollection(candidates.get(), roots, 0, 0))
    return false;
  if (leaf->hCertStore != nullptr &&
      !CertAddStoreToCollection(candidates.get(), leaf->hCertStore, 0, 0))
    return false;

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  win::unique_cert_chain chain;
  if (!CertGetCertificateChain(nullptr, leaf, nullptr, candidates.get(), &para,
                               CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, chain.put()))
    return false;
  if (chain.get()->cChain == 0)
    return false;
  // Our roots are not in the Windows store, so "untrusted root" is expected; any other fault
  // (expired, bad signature, wrong usage, partial chain) refuses the certificate.
  if ((chain.get()->TrustStatus.dwErrorStatus & ~DWORD{CERT_TRUST_IS_UNTRUSTED_ROOT}) != 0)
    return false;
  const CERT_SIMPLE_CHAIN* simple = chain.get()->rgpChain[0];
  bool anchored = false;
  for (DWORD i = 0; i < simple->cElement && !anchored; ++i)
    anchored = is_trusted_root(roots, simple->rgpElement[i]->pCertContext);
  if (!anchored)
    return false;

  std::wstring name(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;  // the root was checked above
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) &&
         status.dwError == 0;
}

}  // namespace lumeno
