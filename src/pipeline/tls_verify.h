// Server certificate checks of the download. WinHTTP's own check runs against the Windows
// store, which we do not trust; so WinHTTP is told to accept an unknown root and every
// connection is then verified here, by rules of our own that are the same on every Windows
// version: the chain ends in one of our roots (built-in bundle plus the release's extra roots),
// the host is among the leaf's subjectAltName entries, and every certificate below the root has
// a SHA-2 signature, a strong enough key and, if it limits its extended key usage, server
// authentication among them (certificate_rules.h holds the portable part).
#pragma once

#include <string_view>

#include "core/result.h"
#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"

#include <wincrypt.h>

namespace lumeno {

using win::unique_cert_context;
using win::unique_cert_store;

// A memory store holding the built-in roots and the certificates of `extra_roots_pem`.
// Fails (with a developer message; the download shows "builder error") when the extra PEM text
// is malformed or a certificate cannot be decoded.
[[nodiscard]] Result<unique_cert_store> load_trusted_roots(std::string_view extra_roots_pem);

// The first rule a server certificate breaks, in the order they are checked.
enum class CertificateFault {
  None,       // trusted
  Chain,      // no single chain could be built from the leaf
  Signature,  // a certificate below the root is signed with MD5, SHA-1 or an unknown algorithm
  Key,        // a certificate below the root has an RSA key under 2048 bits or a weak curve
  Usage,      // a certificate below the root limits its extended key usage without serverAuth
  CaLeaf,     // the leaf is a CA certificate (basicConstraints cA TRUE)
  HostName,   // no subjectAltName entry of the leaf names the host (compared by full length)
  Root,       // the top of the chain is not one of our roots
  Engine,     // the chain engine reports a fault: time, signature, usage, constraints
};

// A short English text of `fault` for the support log ("certificate signed with a weak hash").
std::string_view certificate_fault_text(CertificateFault fault);

// Checks `leaf`, with the certificates the server sent (its hCertStore), for `host` (as
// requested: a name or an IP address, IPv6 without brackets). The chain is built with an engine
// that trusts only `roots` (hExclusiveRoot); where none can be made nothing is trusted. Its top
// element must be one of `roots` byte for byte. Certificates are never fetched from the network
// while building the chain.
CertificateFault server_certificate_fault(HCERTSTORE roots,
                                          PCCERT_CONTEXT leaf,
                                          std::wstring_view host);

// server_certificate_fault(...) == CertificateFault::None.
bool server_certificate_trusted(HCERTSTORE roots, PCCERT_CONTEXT leaf, std::wstring_view host);

}  // namespace lumeno
