// The server certificate check called directly with generated chains, one a rule
// (tests/fixtures/make-cert-rules-pki.sh). Through WinHTTP, its own checks would hide ours.
#include "pipeline/tls_verify.h"

#include <gtest/gtest.h>

#include <string>

#include "core/utf.h"
#include "pipeline/pem.h"
#include "support/test_files.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

std::wstring fixture(std::string_view name) {
  return testing::env_dir("LUMENO_BINARY_DIR") + L"\\fixtures\\cert-rules\\" + utf8_to_utf16(name);
}

// A leaf as WinHTTP hands it over: its hCertStore holds what the server sent with it.
struct ServerChain {
  unique_cert_store store;
  unique_cert_context leaf;
};

ServerChain server_chain(std::string_view row) {
  ServerChain chain;
  const std::string pem = testing::read_file(fixture("chains\\" + std::string(row) + ".pem"));
  const auto certs = pem_certificates(pem);
  EXPECT_TRUE(certs && !certs->empty()) << row;
  chain.store.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!certs || certs->empty() || !chain.store)
    return chain;
  for (std::size_t i = 0; i < certs->size(); ++i) {
    const Bytes& der = (*certs)[i];
    PCCERT_CONTEXT added = nullptr;
    EXPECT_TRUE(CertAddEncodedCertificateToStore(chain.store.get(), X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_ALWAYS, i == 0 ? &added : nullptr))
        << row;
    if (i == 0)
      chain.leaf.reset(added);
  }
  return chain;
}

unique_cert_store trusted_roots() {
  auto roots = load_trusted_roots(testing::read_file(fixture("root.pem")));
  EXPECT_TRUE(roots.has_value());
  return roots ? std::move(*roots) : unique_cert_store{};
}

struct Row {
  const char* chain;
  std::wstring_view host;
  CertificateFault fault;
};

void expect_rows(std::span<const Row> rows) {
  const unique_cert_store roots = trusted_roots();
  ASSERT_TRUE(roots);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.chain) + " for " + utf16_to_utf8_lossy(row.host));
    const ServerChain chain = server_chain(row.chain);
    ASSERT_TRUE(chain.leaf);
    const CertificateFault fault =
        server_certificate_fault(roots.get(), chain.leaf.get(), row.host);
    EXPECT_EQ(fault, row.fault) << certificate_fault_text(fault);
    EXPECT_EQ(server_certificate_trusted(roots.get(), chain.leaf.get(), row.host),
              row.fault == CertificateFault::None);
  }
}

TEST(ServerCertificate, AcceptsWhatBrowsersAccept) {
  const Row rows[] = {
      {"plain", L"localhost", CertificateFault::None},
      {"plain", L"LOCALHOST", CertificateFault::None},
      {"plain", L"localhost.", CertificateFault::None},
      {"plain", L"127.0.0.1", CertificateFault::None},
      {"plain", L"::1", CertificateFault::None},
      {"via-inter", L"localhost", CertificateFault::None},
      {"via-inter-and-root", L"localhost", CertificateFault::None},
      {"wildcard", L"a.example.test", CertificateFault::None},
      {"wildcard", L"Www.Example.Test", CertificateFault::None},
      {"ec-p256", L"localhost", CertificateFault::None},
      {"server-auth-inter", L"localhost", CertificateFault::None},
  };
  expect_rows(rows);
}

TEST(ServerCertificate, RefusesEachBrokenRule) {
  const Row rows[] = {
      // The host: subjectAltName entries only, wildcards over one label of a two-label suffix.
      {"cn-only", L"localhost", CertificateFault::HostName},
      {"wrong-host", L"localhost", CertificateFault::HostName},
      {"plain", L"127.0.0.2", CertificateFault::HostName},
      {"wildcard", L"a.b.example.test", CertificateFault::HostName},
      {"wildcard", L"example.test", CertificateFault::HostName},
      {"star-com", L"evil.com", CertificateFault::HostName},
      {"ip-as-dns", L"127.0.0.1", CertificateFault::HostName},
      // A name is compared whole: one holding a NUL names no host.
      {"nul-name", L"localhost", CertificateFault::HostName},
      {"nul-name", L"evil.example", CertificateFault::HostName},
      // A CA certificate is no server certificate.
      {"ca-leaf", L"localhost", CertificateFault::CaLeaf},
      // Signatures below the root.
      {"sha1-leaf", L"localhost", CertificateFault::Signature},
      {"md5-leaf", L"localhost", CertificateFault::Signature},
      {"pss-sha1-leaf", L"localhost", CertificateFault::Signature},
      {"sha1-inter", L"localhost", CertificateFault::Signature},
      // Keys below the root.
      {"rsa1024-leaf", L"localhost", CertificateFault::Key},
      {"rsa1024-inter", L"localhost", CertificateFault::Key},
      {"ec-p192", L"localhost", CertificateFault::Key},
      // Extended key usage: an intermediate's limits hold for everything below it.
      {"client-auth-inter", L"localhost", CertificateFault::Usage},
      {"client-auth-leaf", L"localhost", CertificateFault::Usage},
      // Time and trust.
      {"expired", L"localhost", CertificateFault::Engine},
      {"untrusted", L"localhost", CertificateFault::Root},
  };
  expect_rows(rows);
}

// The server sends, besides an expired leaf of our root, a certificate with our root's name
// and public key: issued by a foreign root, or self-issued and signed with another key. Either
// the engine builds the chain through the real root (and reports the expired leaf) or through
// the impostor (which is not one of our roots byte for byte); it is never trusted.
TEST(ServerCertificate, AnImpostorOfOurRootAnchorsNothing) {
  const unique_cert_store roots = trusted_roots();
  ASSERT_TRUE(roots);
  for (const char* row : {"expired-impostor-issued", "expired-impostor-self"}) {
    SCOPED_TRACE(row);
    const ServerChain chain = server_chain(row);
    ASSERT_TRUE(chain.leaf);
    const CertificateFault fault =
        server_certificate_fault(roots.get(), chain.leaf.get(), L"localhost");
    EXPECT_TRUE(fault == CertificateFault::Engine || fault == CertificateFault::Root)
        << certificate_fault_text(fault);
  }
}

}  // namespace
}  // namespace lumeno
