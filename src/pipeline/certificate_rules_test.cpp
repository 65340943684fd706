/*
 * Runs the certificate rules against tables of inputs and expected answers: IP address text, host
 * matching, DER extension values, signature algorithms and public keys. DER is written as hex and
 * turned into bytes by one helper, while another builds RSA keys of a given size. Where a rule can
 * refuse its input as malformed, the expected value is an optional and an empty one stands for
 * that refusal, which is distinct from a valid "no". The subjectAltName test also passes its
 * parsed names on to the host match, so the two are checked together. The tests share no state and
 * can run in any order.
 */
#include "pipeline/certificate_rules.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/text.h"

namespace lumeno {
namespace {

// Takes two digits a step, so "7f" gives 7 * 16 + 15 = 127. The text must be hex digits without
// spaces, because a digit value is used unchecked, and an odd last digit is dropped.
Bytes bytes_of(std::string_view hex) {
  Bytes out;
  // The bound is written as i + 1 < size because size() - 1 would wrap round for empty text.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(
        static_cast<std::uint8_t>(hex_digit_value(hex[i]) * 16 + hex_digit_value(hex[i + 1])));
  return out;
}

// Refusal matters as much as parsing here: certificate_names_host treats whatever does not parse
// as an address as a host name.
TEST(ParseIpAddress, AcceptsIpv4AndIpv6TextOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> hex;
  };
  const Case cases[] = {
      {"127.0.0.1", "7f000001"},
      {"0.0.0.0", "00000000"},
      {"255.255.255.255", "ffffffff"},
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"localhost", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
      {"::1", "00000000000000000000000000000001"},
      {"[::1]", "00000000000000000000000000000001"},
      {"::", "00000000000000000000000000000000"},
      {"fe80::1:2", "fe800000000000000000000000010002"},
      {"2001:DB8:0:0:0:0:0:1", "20010db8000000000000000000000001"},
      {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
      {"::ffff:192.0.2.1", "00000000000000000000ffffc0000201"},
      {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1::2::3", std::nullopt},
      {":::1", std::nullopt},
      {":1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:", std::nullopt},
      {"12345::1", std::nullopt},
      {"::g", std::nullopt},
      {"1.2.3.4::", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[::1", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Bytes> address = parse_ip_address(c.text);
    // Must be an ASSERT: if one side were empty, the comparison below would read an empty
    // optional. A failure here ends the whole test, so later rows are not run.
    ASSERT_EQ(address.has_value(), c.hex.has_value());
    if (address) {
      EXPECT_EQ(hex_lower(*address), *c.hex);
    }
  }
}

// An address host and a name host take separate paths, so the table also crosses them: an address
// written as a dNSName entry, and a name against an iPAddress entry, must both fail.
TEST(CertificateNamesHost, MatchesSubjectAltNamesOnly) {
  const Bytes loopback4{127, 0, 0, 1};
  Bytes loopback6(16, 0);
  loopback6[15] = 1;
  struct Case {
    const char* why;
    CertificateNames names;
    std::string_view host;
    bool matches;
  };
  // Each row gives the dNSName entries, then the iPAddress entries. "localhost.." loses one dot
  // and stays "localhost.", so it differs. For "a.b.example.test" the text after the first dot is
  // "b.example.test", not the wildcard's "example.test". "*.com." is folded to "*.com" first, and
  // "com" has no dot, so it is too short a suffix. In "*.*.test" the rest still holds a star.
  const Case cases[] = {
      {"exact name", {{"localhost"}, {}}, "localhost", true},
      {"host in upper case", {{"localhost"}, {}}, "LOCALHOST", true},
      {"entry in upper case", {{"Example.COM"}, {}}, "example.com", true},
      {"trailing dot on the host", {{"localhost"}, {}}, "localhost.", true},
      {"trailing dot on the entry", {{"example.com."}, {}}, "example.com", true},
      {"only one trailing dot dropped", {{"localhost"}, {}}, "localhost..", false},
      {"another name", {{"wrong.example"}, {}}, "localhost", false},
      {"a longer name is not a suffix match", {{"example.com"}, {}}, "www.example.com", false},
      {"second entry", {{"a.test", "b.test"}, {}}, "b.test", true},
      {"no names at all", {{}, {}}, "localhost", false},
      {"wildcard, one label", {{"*.example.test"}, {}}, "a.example.test", true},
      {"wildcard, mixed case and dot", {{"*.example.test"}, {}}, "A.Example.Test.", true},
      {"wildcard, two labels deep", {{"*.example.test"}, {}}, "a.b.example.test", false},
      {"wildcard, the bare suffix", {{"*.example.test"}, {}}, "example.test", false},
      {"wildcard, empty label", {{"*.example.test"}, {}}, ".example.test", false},
      {"wildcard over a single-label suffix", {{"*.com"}, {}}, "evil.com", false},
      {"wildcard over a single label with a dot", {{"*.com."}, {}}, "evil.com", false},
      {"wildcard alone", {{"*"}, {}}, "localhost", false},
      {"partial-label wildcard", {{"a*.example.test"}, {}}, "ab.example.test", false},
      {"wildcard not left-most", {{"a.*.example.test"}, {}}, "a.b.example.test", false},
      {"second wildcard", {{"*.*.test"}, {}}, "a.b.test", false},
      {"IPv4 by address entry", {{}, {loopback4}}, "127.0.0.1", true},
      {"IPv6 by address entry", {{}, {loopback6}}, "::1", true},
      {"IPv6 in brackets", {{}, {loopback6}}, "[::1]", true},
      {"IPv6 written long", {{}, {loopback6}}, "0:0:0:0:0:0:0:1", true},
      {"IPv4 host, other address", {{}, {{127, 0, 0, 2}}}, "127.0.0.1", false},
      {"IPv4 host against an IPv6 entry", {{}, {loopback6}}, "127.0.0.1", false},
      {"IP host never by a name entry", {{"127.0.0.1"}, {}}, "127.0.0.1", false},
      {"IP host never by a wildcard", {{"*.0.0.1"}, {}}, "127.0.0.1", false},
      {"name never by an address entry", {{}, {loopback4}}, "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(certificate_names_host(c.names, c.host), c.matches);
  }
}

// An entry's length comes from its DER header, so a NUL inside a name must survive parsing for the
// host match to see it and refuse the entry.
TEST(ParseSubjectAltNames, KeepsEachNameWholeAndRefusesOneWithANul) {
  // GeneralNames: SEQUENCE of [2] dNSName / [7] iPAddress / others (skipped).
  struct Case {
    const char* why;
    std::string_view der;  // hex
    // Empty when the whole value must be refused; an empty vector means a well-formed value
    // without dNSName entries.
    std::optional<std::vector<std::string>> dns;
    std::size_t ip_count;
  };
  // In the first row 30 0b opens a SEQUENCE of 11 bytes and 82 09 a name of 9, "localhost". The
  // cut entry claims 0x10 = 16 bytes where 9 remain. The name with the NUL is 0x17 = 23 bytes
  // long, and the expected string is given that length because a plain literal would end at the
  // NUL.
  const Case cases[] = {
      {"one name", "300b82096c6f63616c686f7374", std::vector<std::string>{"localhost"}, 0},
      {"a name and an address",
       "3011820"
       "96c6f63616c686f73748704"
       "7f000001",
       std::vector<std::string>{"localhost"}, 1},
      {"a URI skipped", "3010860e68747470733a2f2f612e74657374", std::vector<std::string>{}, 0},
      {"a name with a NUL inside", "301982176c6f63616c686f7374002e6576696c2e6578616d706c65",
       std::vector<std::string>{std::string("localhost\0.evil.example", 23)}, 0},
      {"not a SEQUENCE", "310b82096c6f63616c686f7374", std::nullopt, 0},
      {"an entry cut short", "300b82106c6f63616c686f7374", std::nullopt, 0},
      {"bytes after it", "300b82096c6f63616c686f737400", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes der = bytes_of(c.der);
    const auto names = parse_subject_alt_names(der);
    ASSERT_EQ(names.has_value(), c.dns.has_value());
    if (!names)
      continue;
    EXPECT_EQ(names->dns, *c.dns);
    EXPECT_EQ(names->ip.size(), c.ip_count);
  }
  // The name with the NUL names neither the part before it nor the whole text.
  const auto nul =
      parse_subject_alt_names(bytes_of("301982176c6f63616c686f7374002e6576696c2e6578616d706c65"));
  // The parsed names own copies of their bytes, so they stay valid after the temporary buffer they
  // were read from is gone.
  ASSERT_TRUE(nul);
  EXPECT_FALSE(certificate_names_host(*nul, "localhost"));
  EXPECT_FALSE(certificate_names_host(*nul, "evil.example"));
  EXPECT_FALSE(certificate_names_host({{std::string("*.\0test", 8)}, {}}, "a.test"));
}

// Three answers are told apart: TRUE, FALSE (written out or by default) and malformed. Comparing
// optionals keeps a malformed value from passing as FALSE.
TEST(BasicConstraintsCa, TrueOnlyWhenTheFieldSaysSo) {
  struct Case {
    const char* why;
    std::string_view der;
    std::optional<bool> ca;
  };
  // "3003020101" starts with an INTEGER, so the cA field was left out and counts as FALSE.
  // "30050101ff" announces 5 bytes but holds 3.
  const Case cases[] = {
      {"empty: cA FALSE by default", "3000", false},
      {"cA TRUE", "30030101ff", true},
      {"cA TRUE with a path length", "30060101ff020100", true},
      {"cA FALSE written out", "3003010100", false},
      {"a path length alone", "3003020101", false},
      {"not a SEQUENCE", "0101ff", std::nullopt},
      {"a boolean of two bytes", "30040102ffff", std::nullopt},
      {"cut short", "30050101ff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(basic_constraints_ca(bytes_of(c.der)), c.ca);
  }
}

// For RSASSA-PSS the OID does not tell the hash, so the same OID appears with different parameters
// and different answers. For the other algorithms the OID alone decides.
TEST(SignatureAlgorithmAllowed, Sha2OnlyInEveryForm) {
  // RSASSA-PSS parameters as OpenSSL writes them: SHA-256 with MGF1-SHA-256, and SHA-1 by
  // default (only the salt length is given).
  const Bytes pss_sha256 = bytes_of(
      "3035a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d0609608648016503"
      "0402010500a204020200de");
  // Only the [0] hash field is given: a0 0f wraps the AlgorithmIdentifier, whose 9-byte OID ends
  // in 03 for SHA-512.
  const Bytes pss_sha512 = bytes_of("3011a00f300d06096086480165030402030500");
  // The first field has tag a2, not a0, so no hash is named and the SHA-1 default applies.
  const Bytes pss_sha1 = bytes_of("3006a204020200ea");
  // Here the hash field is present but names SHA-1, so the refusal comes from the OID comparison
  // instead.
  const Bytes pss_sha1_named = bytes_of("300da00b300906052b0e03021a0500");
  const Bytes null_params = bytes_of("0500");
  struct Case {
    std::string_view oid;
    Bytes parameters;
    bool allowed;
  };
  const Case cases[] = {
      {"1.2.840.113549.1.1.11", null_params, true},  // sha256WithRSAEncryption
      {"1.2.840.113549.1.1.12", null_params, true},
      {"1.2.840.113549.1.1.13", null_params, true},
      {"1.2.840.10045.4.3.2", {}, true},  // ecdsa-with-SHA256
      {"1.2.840.10045.4.3.3", {}, true},
      {"1.2.840.10045.4.3.4", {}, true},
      {"1.2.840.113549.1.1.10", pss_sha256, true},
      {"1.2.840.113549.1.1.10", pss_sha512, true},
      {"1.2.840.113549.1.1.10", pss_sha1, false},
      {"1.2.840.113549.1.1.10", pss_sha1_named, false},
      {"1.2.840.113549.1.1.10", {}, false},
      {"1.2.840.113549.1.1.10", bytes_of("3035a00f"), false},  // cut short
      {"1.2.840.113549.1.1.4", null_params, false},            // md5WithRSAEncryption
      {"1.2.840.113549.1.1.5", null_params, false},            // sha1WithRSAEncryption
      {"1.2.840.113549.1.1.2", null_params, false},            // md2WithRSAEncryption
      {"1.3.14.3.2.29", null_params, false},                   // sha1WithRSASignature (OIW)
      {"1.2.840.10045.4.1", {}, false},                        // ecdsa-with-SHA1
      {"1.2.840.10040.4.3", {}, false},                        // dsa-with-sha1
      {"1.2.840.113549.1.1.14", null_params, false},           // sha224WithRSAEncryption
      {"", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.oid) + " " + hex_lower(c.parameters));
    EXPECT_EQ(signature_algorithm_allowed(c.oid, c.parameters), c.allowed);
  }
}

// An RSAPublicKey (modulus with its sign byte, exponent 65537) of `bits` bits.
Bytes rsa_key(std::size_t bits) {
  // Use multiples of 8: the division rounds down, so 2047 would give a 2040-bit modulus. For 2048
  // the size is 257 bytes.
  const std::size_t size = bits / 8 + 1;  // a 0x00 byte keeps the modulus positive
  // 0xC5 has its top bit set, so the modulus has exactly the requested number of significant bits.
  Bytes modulus(size, 0xC5);
  modulus[0] = 0;
  // The length is written as 0x82 and two bytes, 01 01 for 257. Using this form at every size
  // keeps the header at 4 bytes, which the fixed index in the test below relies on.
  Bytes integer{0x02, 0x82, static_cast<std::uint8_t>(size >> 8),
                static_cast<std::uint8_t>(size & 0xFF)};
  integer.insert(integer.end(), modulus.begin(), modulus.end());
  integer.insert(integer.end(), {0x02, 0x03, 0x01, 0x00, 0x01});
  // Written last because it needs the finished length: 4 + 257 + 5 = 266 bytes, 01 0a, for a
  // 2048-bit key.
  Bytes out{0x30, 0x82, static_cast<std::uint8_t>(integer.size() >> 8),
            static_cast<std::uint8_t>(integer.size() & 0xFF)};
  out.insert(out.end(), integer.begin(), integer.end());
  return out;
}

// RSA is judged by the modulus inside the key, EC by the curve OID in the parameters.
TEST(PublicKeyAllowed, RsaFrom2048AndNamedCurvesFrom256) {
  const Bytes null_params = bytes_of("0500");
  const Bytes ec_point(65, 0x04);
  struct Case {
    const char* why;
    std::string_view oid;
    Bytes parameters;
    Bytes key;
    bool allowed;
  };
  Bytes rsa_2047 = rsa_key(2048);
  // Index 9 follows two 4-byte headers and the sign byte. 0x7F has 7 significant bits, so the
  // count is 255 * 8 + 7 = 2047, one below the limit.
  rsa_2047[9] = 0x7F;  // top bit of the modulus cleared: 2047 bits
  const Bytes rsa_2048 = rsa_key(2048);
  // The outer header still announces 266 bytes, so the read fails and the key counts as 0 bits.
  const Bytes rsa_cut(rsa_2048.begin(), rsa_2048.begin() + 100);
  // The curve with trailing bytes holds the P-256 OID followed by 05 00; the OID matches, but the
  // parameters must be used up. Explicit parameters start with a SEQUENCE tag where an OID is
  // required.
  const Case cases[] = {
      {"RSA 2048", "1.2.840.113549.1.1.1", null_params, rsa_2048, true},
      {"RSA 4096", "1.2.840.113549.1.1.1", null_params, rsa_key(4096), true},
      {"RSA 2047", "1.2.840.113549.1.1.1", null_params, rsa_2047, false},
      {"RSA 1024", "1.2.840.113549.1.1.1", null_params, rsa_key(1024), false},
      {"RSA 512", "1.2.840.113549.1.1.1", null_params, rsa_key(512), false},
      {"RSA key cut short", "1.2.840.113549.1.1.1", null_params, rsa_cut, false},
      {"RSA key empty", "1.2.840.113549.1.1.1", null_params, {}, false},
      {"P-256", "1.2.840.10045.2.1", bytes_of("06082a8648ce3d030107"), ec_point, true},
      {"P-384", "1.2.840.10045.2.1", bytes_of("06052b81040022"), ec_point, true},
      {"P-521", "1.2.840.10045.2.1", bytes_of("06052b81040023"), ec_point, true},
      {"P-192", "1.2.840.10045.2.1", bytes_of("06082a8648ce3d030101"), ec_point, false},
      {"P-224", "1.2.840.10045.2.1", bytes_of("06052b81040021"), ec_point, false},
      {"secp256k1", "1.2.840.10045.2.1", bytes_of("06052b8104000a"), ec_point, false},
      {"curve with trailing bytes", "1.2.840.10045.2.1", bytes_of("06082a8648ce3d0301070500"),
       ec_point, false},
      {"explicit curve parameters", "1.2.840.10045.2.1", bytes_of("3003020101"), ec_point, false},
      {"DSA", "1.2.840.10040.4.1", {}, {}, false},
      {"Ed25519", "1.3.101.112", {}, ec_point, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(public_key_allowed(c.oid, c.parameters, c.key), c.allowed);
  }
}

}  // namespace
}  // namespace lumeno
