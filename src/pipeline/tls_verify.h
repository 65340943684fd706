// Server certificate checks of the download. WinHTTP's own check runs against the Windows
// store, which we do not trust; so WinHTTP is told to accept an unknown root and every
// connection is then verified here: the chain must lead to one of our roots (built-in bundle
// plus the release's extra roots) and the leaf must be valid for the host name.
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

// True when `leaf`, with the intermediates the server sent (its hCertStore), chains to a
// certificate of `roots` (same subject and public key), the chain has no other fault (time,
// signature, usage: server authentication), and the SSL policy accepts it for `host`.
// Certificates are never fetched from the network while building the chain.
bool server_certificate_trusted(HCERTSTORE roots, PCCERT_CONTEXT leaf, std::wstring_view host);

}  // namespace lumeno
