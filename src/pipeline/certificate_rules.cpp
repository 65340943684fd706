#include "pipeline/certificate_rules.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/text.h"

namespace lumeno {
namespace {

// Appends the bytes of dotted-decimal IPv4 text to `out`; false when it is not one.
bool append_ipv4(std::string_view s, Bytes& out) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = s.find('.');
    if ((part < 3) == (dot == std::string_view::npos))
      return false;  // three dots exactly
    const std::optional<std::uint32_t> value = parse_decimal(s.substr(0, dot), 3);
    if (!value || *value > 255)
      return false;
    out.push_back(static_cast<std::uint8_t>(*value));
    s.remove_prefix(part < 3 ? dot + 1 : s.size());
  }
  return true;
}

// Appends the 16-bit groups of "h:h:...:h" (possibly empty; the last group may be an IPv4 tail
// when `ipv4_tail`) to `out`; false on anything else.
bool append_groups(std::string_view s, bool ipv4_tail, Bytes& out) {
  while (!s.empty()) {
    const std::size_t colon = s.find(':');
    const std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && ipv4_tail && group.find('.') != std::string_view::npos)
      return append_ipv4(group, out);
    if (group.empty() || group.size() > 4)
      return false;
    std::uint32_t value = 0;
    for (char c : group) {
      const int digit = hex_digit_value(c);
      if (digit < 0)
        return false;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    if (colon == std::string_view::npos)
      return true;
    s.remove_prefix(colon + 1);
    if (s.empty())
      return false;  // a trailing single colon
  }
  return true;
}

std::optional<Bytes> parse_ipv6(std::string_view s) {
  const std::size_t gap = s.find("::");
  Bytes head;
  if (gap == std::string_view::npos) {
    if (!append_groups(s, true, head) || head.size() != 16)
      return std::nullopt;
    return head;
  }
  Bytes tail;
  if (s.find("::", gap + 1) != std::string_view::npos ||
      !append_groups(s.substr(0, gap), false, head) ||
      !append_groups(s.substr(gap + 2), true, tail) || head.size() + tail.size() > 14)
    return std::nullopt;  // "::" stands for one group of zeros or more
  Bytes out(16, 0);
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(tail.begin(), tail.end(), out.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return out;
}

// A host name as compared: A-Z folded and one trailing dot dropped.
std::string comparable_name(std::string_view name) {
  if (name.ends_with('.'))
    name.remove_suffix(1);
  return ascii_lower(name);
}

bool dns_name_matches(std::string_view entry, const std::string& host) {
  const std::string pattern = comparable_name(entry);
  if (pattern.empty() || host.empty() || pattern.find('\0') != std::string::npos)
    return false;
  if (!pattern.starts_with("*."))
    return pattern == host;
  // "*.<rest>": one whole left-most label, never over a single-label suffix such as "*.com".
  const std::string_view rest = std::string_view(pattern).substr(2);
  const std::size_t first_dot = host.find('.');
  return rest.find('.') != std::string_view::npos && rest.find('*') == std::string_view::npos &&
         !rest.starts_with('.') && !rest.ends_with('.') &&
         rest.find("..") == std::string_view::npos && first_dot != std::string::npos &&
         first_dot > 0 && std::string_view(host).substr(first_dot + 1) == rest;
}

// A minimal DER reader: one tag-length-value element at the front of `in`, which it leaves
// behind. Single-byte tags and definite lengths only, as DER requires.
struct DerElement {
  std::uint8_t tag = 0;
  ByteView content;
};
std::optional<DerElement> read_der(ByteView& in) {
  if (in.size() < 2 || (in[0] & 0x1F) == 0x1F)
    return std::nullopt;
  DerElement element{in[0], {}};
  std::size_t length = in[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0 || count > 4 || in.size() < 2 + count)
      return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i)
      length = (length << 8) | in[2 + i];
    header += count;
  }
  if (in.size() - header < length)
    return std::nullopt;
  element.content = in.subspan(header, length);
  in = in.subspan(header + length);
  return element;
}

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kObjectId = 0x06;

bool equal(ByteView a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

// DER contents of the OIDs of SHA-256, SHA-384 and SHA-512.
constexpr std::array<std::array<std::uint8_t, 9>, 3> kSha2{{
    {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01},
    {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02},
    {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03},
}};

// RSASSA-PSS-params: SEQUENCE { [0] hashAlgorithm AlgorithmIdentifier DEFAULT sha1, ... }.
bool pss_hash_is_sha2(ByteView parameters) {
  const auto params = read_der(parameters);
  if (!params || params->tag != kSequence)
    return false;
  ByteView fields = params->content;
  const auto hash_field = read_der(fields);
  if (!hash_field || hash_field->tag != 0xA0)
    return false;  // no hash named: SHA-1
  ByteView field = hash_field->content;
  const auto algorithm = read_der(field);
  if (!algorithm || algorithm->tag != kSequence)
    return false;
  ByteView identifier = algorithm->content;
  const auto oid = read_der(identifier);
  return oid && oid->tag == kObjectId &&
         std::ranges::any_of(kSha2, [&](const auto& sha2) { return equal(oid->content, sha2); });
}

// The number of significant bits of the DER INTEGER content `n` (a positive modulus).
std::size_t integer_bits(ByteView n) {
  while (!n.empty() && n.front() == 0)
    n = n.subspan(1);
  if (n.empty())
    return 0;
  std::size_t bits = (n.size() - 1) * 8;
  for (std::uint8_t top = n.front(); top != 0; top >>= 1)
    ++bits;
  return bits;
}

// RSAPublicKey: SEQUENCE { modulus INTEGER, publicExponent INTEGER }.
std::size_t rsa_modulus_bits(ByteView key) {
  const auto sequence = read_der(key);
  if (!sequence || sequence->tag != kSequence)
    return 0;
  ByteView fields = sequence->content;
  const auto modulus = read_der(fields);
  return modulus && modulus->tag == kInteger ? integer_bits(modulus->content) : 0;
}

}  // namespace

std::optional<Bytes> parse_ip_address(std::string_view text) {
  if (text.starts_with('[') && text.ends_with(']') && text.size() > 2)
    return parse_ipv6(text.substr(1, text.size() - 2));
  if (text.find(':') != std::string_view::npos)
    return parse_ipv6(text);
  Bytes out;
  if (!append_ipv4(text, out))
    return std::nullopt;
  return out;
}

bool certificate_names_host(const CertificateNames& names, std::string_view host) {
  if (const std::optional<Bytes> address = parse_ip_address(host))
    return std::ranges::find(names.ip, *address) != names.ip.end();
  const std::string name = comparable_name(host);
  return std::ranges::any_of(
      names.dns, [&](const std::string& entry) { return dns_name_matches(entry, name); });
}

std::optional<CertificateNames> parse_subject_alt_names(ByteView der) {
  const auto sequence = read_der(der);
  if (!sequence || sequence->tag != kSequence || !der.empty())
    return std::nullopt;
  CertificateNames names;
  ByteView entries = sequence->content;
  while (!entries.empty()) {
    const auto entry = read_der(entries);
    if (!entry)
      return std::nullopt;
    if (entry->tag == 0x82)  // [2] IMPLICIT IA5String dNSName
      names.dns.emplace_back(entry->content.begin(), entry->content.end());
    else if (entry->tag == 0x87)  // [7] IMPLICIT OCTET STRING iPAddress
      names.ip.emplace_back(entry->content.begin(), entry->content.end());
  }
  return names;
}

std::optional<bool> basic_constraints_ca(ByteView der) {
  // BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER OPTIONAL }
  const auto sequence = read_der(der);
  if (!sequence || sequence->tag != kSequence || !der.empty())
    return std::nullopt;
  ByteView fields = sequence->content;
  if (fields.empty())
    return false;
  const auto first = read_der(fields);
  if (!first)
    return std::nullopt;
  if (first->tag != 0x01)  // no cA field: FALSE
    return first->tag == kInteger ? std::optional<bool>(false) : std::nullopt;
  if (first->content.size() != 1)
    return std::nullopt;
  return first->content[0] != 0;
}

bool signature_algorithm_allowed(std::string_view oid, ByteView parameters) {
  static constexpr std::string_view kAllowed[] = {
      "1.2.840.113549.1.1.11",  // sha256WithRSAEncryption
      "1.2.840.113549.1.1.12",  // sha384WithRSAEncryption
      "1.2.840.113549.1.1.13",  // sha512WithRSAEncryption
      "1.2.840.10045.4.3.2",    // ecdsa-with-SHA256
      "1.2.840.10045.4.3.3",    // ecdsa-with-SHA384
      "1.2.840.10045.4.3.4",    // ecdsa-with-SHA512
  };
  if (oid == "1.2.840.113549.1.1.10")  // RSASSA-PSS: the hash is in the parameters
    return pss_hash_is_sha2(parameters);
  return std::ranges::find(kAllowed, oid) != std::end(kAllowed);
}

bool public_key_allowed(std::string_view oid, ByteView parameters, ByteView key) {
  if (oid == "1.2.840.113549.1.1.1")  // rsaEncryption
    return rsa_modulus_bits(key) >= 2048;
  if (oid != "1.2.840.10045.2.1")  // id-ecPublicKey, with the named curve as parameters
    return false;
  static constexpr std::array<std::uint8_t, 8> kP256{0x2A, 0x86, 0x48, 0xCE,
                                                     0x3D, 0x03, 0x01, 0x07};
  static constexpr std::array<std::uint8_t, 5> kP384{0x2B, 0x81, 0x04, 0x00, 0x22};
  static constexpr std::array<std::uint8_t, 5> kP521{0x2B, 0x81, 0x04, 0x00, 0x23};
  const auto curve = read_der(parameters);
  return curve && curve->tag == kObjectId && parameters.empty() &&
         (equal(curve->content, kP256) || equal(curve->content, kP384) ||
          equal(curve->content, kP521));
}

}  // namespace lumeno
