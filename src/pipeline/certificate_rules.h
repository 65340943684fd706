// The rules of the server certificate check that need no Windows: how a host matches the
// names a certificate carries, and which signatures and public keys are strong enough. The
// chain itself is built and checked in tls_verify.cpp. Portable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace lumeno {

// The 4 bytes of an IPv4 address in dotted decimal ("a.b.c.d", each part 0 to 255) or the 16
// bytes of an IPv6 address in its text form ("::" at most once, an IPv4 tail allowed; brackets
// around it allowed, a zone not). Nothing for any other text, host names included. The one
// reader of IP address text: the host check here and the proxy choice's NO_PROXY entries.
std::optional<Bytes> parse_ip_address(std::string_view text);

// The subjectAltName entries of a server certificate that hosts are matched against.
struct CertificateNames {
  std::vector<std::string> dns;  // dNSName entries as written
  std::vector<Bytes> ip;         // iPAddress entries (4 or 16 bytes)
};

// The entries of a subjectAltName extension's value (DER GeneralNames): dNSName and iPAddress
// entries with their full length, others skipped. Nothing when the value is malformed.
std::optional<CertificateNames> parse_subject_alt_names(ByteView der);

// Whether a basicConstraints extension's value (DER) says cA TRUE; nothing when malformed.
std::optional<bool> basic_constraints_ca(ByteView der);

// Whether `names` name `host` (as requested: any case, a trailing dot allowed). An IP address
// matches an equal iPAddress entry only. A host name matches a dNSName entry equal to it (A-Z
// folded, one trailing dot dropped on either side), or a wildcard entry "*.<rest>" when <rest>
// has two labels or more and the host is exactly one label more than <rest>. Names are compared
// by their full length; an entry holding a NUL byte names nothing. The subject's common name is
// never consulted.
bool certificate_names_host(const CertificateNames& names, std::string_view host);

// Whether a certificate's signature algorithm (OID text and its DER-encoded parameters) is one
// we accept: RSA PKCS #1 v1.5, RSASSA-PSS or ECDSA, each with SHA-256, SHA-384 or SHA-512.
// MD5, SHA-1 (also as RSASSA-PSS's default hash) and every other algorithm are refused.
bool signature_algorithm_allowed(std::string_view oid, ByteView parameters);

// Whether a subject public key (algorithm OID text, its DER-encoded parameters, the key's bit
// string) is strong enough: RSA with a modulus of 2048 bits or more, or EC on P-256, P-384 or
// P-521. Smaller keys, other curves and other key types are refused.
bool public_key_allowed(std::string_view oid, ByteView parameters, ByteView key);

}  // namespace lumeno
