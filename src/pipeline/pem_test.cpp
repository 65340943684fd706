#include "pipeline/pem.h"

#include <gtest/gtest.h>

#include "pipeline/roots.h"

namespace lumeno {
namespace {

TEST(Base64Decode, StandardAlphabetWithPadding) {
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  EXPECT_EQ(text(*base64_decode("")), "");
  EXPECT_EQ(text(*base64_decode("Zg==")), "f");
  EXPECT_EQ(text(*base64_decode("Zm8=")), "fo");
  EXPECT_EQ(text(*base64_decode("Zm9v")), "foo");
  EXPECT_EQ(text(*base64_decode("Zm9v\r\nYmFy")), "foobar");
  EXPECT_EQ(text(*base64_decode("+/+/")), "\xfb\xff\xbf");
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9*", "Zh=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad));
  }
}

TEST(PemCertificates, TakesEveryCertificateBlockAndNothingElse) {
  const std::string pem =
      "# comment\n-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n"
      "-----BEGIN PRIVATE KEY-----\nYmFy\n-----END PRIVATE KEY-----\n"
      "junk -----BEGIN CERTIFICATE-----\r\nYmFy\r\n-----END CERTIFICATE-----";
  auto certs = pem_certificates(pem);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(std::string((*certs)[0].begin(), (*certs)[0].end()), "foo");
  EXPECT_EQ(std::string((*certs)[1].begin(), (*certs)[1].end()), "bar");
  EXPECT_TRUE(pem_certificates("")->empty());
  EXPECT_FALSE(pem_certificates("-----BEGIN CERTIFICATE-----\nZm9v\n"));
  EXPECT_FALSE(pem_certificates("-----BEGIN CERTIFICATE-----\nZm9*\n-----END CERTIFICATE-----"));
  EXPECT_FALSE(pem_certificates("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----"));
}

TEST(BuiltInRoots, AreAWholePublicList) {
  auto certs = pem_certificates(built_in_roots_pem());
  ASSERT_TRUE(certs);
  EXPECT_GT(certs->size(), 100u);
  for (const Bytes& der : *certs) {
    ASSERT_GE(der.size(), 2u);
    EXPECT_EQ(der[0], 0x30);  // a DER SEQUENCE
  }
}

}  // namespace
}  // namespace lumeno
