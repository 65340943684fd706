/*
 * Table-driven tests of parsing and redirect resolution, using address strings only and no
 * connection. Accepted addresses are compared field by field, and redirects as one string that
 * requested() puts together. Two further tables list input for which the result must be empty.
 */
#include "pipeline/https_url.h"

#include <gtest/gtest.h>

namespace lumeno {
namespace {

// The address with its query, as requested.
std::string requested(const HttpsUrl& url) {
  // text leaves the query out, so it is taken from target; without this a wrong query in a
  // redirect result would go unnoticed.
  const std::size_t query = url.target.find('?');
  return query == std::string::npos ? url.text : url.text + url.target.substr(query);
}

// Each row gives the input and the four fields expected from it. The rows cover case folding,
// default and empty ports, brackets, dot segments, encoding, backslashes and outer spaces.
TEST(ParseHttpsUrl, AcceptsAbsoluteHttpsAddresses) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* target;
    // Differs from target in more than the host: it must lack the query, as in the row with a
    // signature and a token.
    const char* shown;
  } cases[] = {
      {"https://localhost:8443/releases/Lumeno_0.2.10_portable.zip", "localhost", 8443,
       "/releases/Lumeno_0.2.10_portable.zip",
       "https://localhost:8443/releases/Lumeno_0.2.10_portable.zip"},
      {"https://Example.COM/a?b=c#frag", "example.com", 443, "/a?b=c", "https://example.com/a"},
      {"https://h/get?X-Signature=s&token=t#frag", "h", 443, "/get?X-Signature=s&token=t",
       "https://h/get"},
      {"HTTPS://example.com:443", "example.com", 443, "/", "https://example.com/"},
      {"https://example.com:/x", "example.com", 443, "/x", "https://example.com/x"},
      {"https://[::1]:9/x", "::1", 9, "/x", "https://[::1]:9/x"},
      {"https://h/a/./b/../c", "h", 443, "/a/c", "https://h/a/c"},
      {"https://h/a b\x01\xd0\xaf", "h", 443, "/a%20b%01%D0%AF", "https://h/a%20b%01%D0%AF"},
      {"https://h\\a\\b?x\\y", "h", 443, "/a/b?x\\y", "https://h/a/b"},
      {"  https://h/x  ", "h", 443, "/x", "https://h/x"},
  };
  for (const auto& c : cases) {
    // Adds the input to any failure message in this round, since the line number is the same for
    // all rows.
    SCOPED_TRACE(c.text);
    auto url = parse_https_url(c.text);
    // Stops the whole test on an empty result, because the checks below dereference url.
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->text, c.shown);
  }
}

TEST(ParseHttpsUrl, RefusesEverythingElse) {
  for (const char* text : {"http://localhost/x", "ftp://h/x", "https:/h/x", "https:h", "https://",
                           "https:///x", "https://user:pw@h/x", "https://h:0/x",
                           "https://h:65536/x", "https://h:8x/x", "https://h%41/x", "https://[zz]/",
                           "https://[::1/", "localhost:8443/x", "/releases/x", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_https_url(text));
  }
}

// The base has a directory, a file name, a port and a query, so each row shows which of these a
// reference keeps and which it replaces.
TEST(ResolveRedirect, ResolvesReferencesAgainstTheRequestedAddress) {
  const auto base = parse_https_url("https://localhost:8443/faults/redirect?n=3");
  ASSERT_TRUE(base);
  struct Case {
    const char* location;
    const char* result;
  } cases[] = {
      {"redirect?n=2", "https://localhost:8443/faults/redirect?n=2"},
      {"/releases/x.zip", "https://localhost:8443/releases/x.zip"},
      {"../releases/x.zip", "https://localhost:8443/releases/x.zip"},
      {"?n=1", "https://localhost:8443/faults/redirect?n=1"},
      {"", "https://localhost:8443/faults/redirect?n=3"},
      {"#top", "https://localhost:8443/faults/redirect?n=3"},
      {"//other:9443/y", "https://other:9443/y"},
      {"https://other/z?q", "https://other/z?q"},
      {"HTTPS://Other:443/z", "https://other/z"},
      {"\\\\other\\z", "https://other/z"},
      // Bytes of a Location as the server sent them are percent-encoded once; escapes stay.
      {"/a/\xc3\xa9?q=\xc3\xa9", "https://localhost:8443/a/%C3%A9?q=%C3%A9"},
      {"/a/%C3%A9", "https://localhost:8443/a/%C3%A9"},
  };
  // Every row resolves against the same base; results are not chained from one row to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto url = resolve_redirect(*base, c.location);
    ASSERT_TRUE(url);
    EXPECT_EQ(requested(*url), c.result);
    // The expected text is the result up to its '?'. Without one, find returns npos and substr
    // keeps the whole string.
    EXPECT_EQ(url->text, std::string(c.result).substr(0, std::string(c.result).find('?')));
  }
}

// The base is valid, so each refusal comes from the location. A bad reference must give nothing
// rather than fall back to the base.
TEST(ResolveRedirect, NeverLeavesHttps) {
  const auto base = parse_https_url("https://localhost:8443/a/b");
  ASSERT_TRUE(base);
  for (const char* location : {"http://localhost:8443/a", "ftp://h/", "javascript:alert(1)",
                               "https://[zz]/", "https://u@h/", "//u:p@h/", "https://h:99999/"}) {
    SCOPED_TRACE(location);
    EXPECT_FALSE(resolve_redirect(*base, location));
  }
}

}  // namespace
}  // namespace lumeno
