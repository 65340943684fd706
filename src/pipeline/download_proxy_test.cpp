/*
 * Runs the proxy rules on made-up environments and host lists, with no real variable read. env_of
 * turns a map into the lookup that proxy_from_environment expects; parse_proxy and
 * no_proxy_matches are called directly. The tables pair each input with its expected outcome,
 * including inputs that must be refused or must not match.
 */
#include "pipeline/download_proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace lumeno {
namespace {

// Tells a variable that is missing (nothing) from one that is set but empty (""), the difference
// the blank-value case relies on. Names are compared with their case, so HTTPS_PROXY and
// https_proxy can hold different values in one map.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the lookup owns its data and stays valid after env_of
  // returns.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end())
      return std::nullopt;
    return it->second;
  };
}

TEST(ProxyFromEnvironment, HttpsProxyThenAllProxy) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<std::string> host;  // nothing: direct
    std::uint16_t port;
    std::string no_proxy;
  } cases[] = {
      {"nothing set", {}, std::nullopt, 0, ""},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://proxy.lan:3128"}}, "proxy.lan", 3128, ""},
      {"https_proxy", {{"https_proxy", "proxy.lan:8080"}}, "proxy.lan", 8080, ""},
      {"upper first", {{"HTTPS_PROXY", "a:1"}, {"https_proxy", "b:2"}}, "a", 1, ""},
      {"ALL_PROXY", {{"ALL_PROXY", "http://all:9"}}, "all", 9, ""},
      {"all_proxy", {{"all_proxy", "all2"}}, "all2", 80, ""},
      {"HTTPS wins over ALL", {{"ALL_PROXY", "all:9"}, {"https_proxy", "h:7"}}, "h", 7, ""},
      {"empty counts as unset", {{"HTTPS_PROXY", ""}, {"ALL_PROXY", "all:9"}}, "all", 9, ""},
      {"NO_PROXY kept",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "localhost,.lan"}},
       "p",
       1,
       "localhost,.lan"},
      {"no_proxy kept", {{"HTTPS_PROXY", "p:1"}, {"no_proxy", "x"}}, "p", 1, "x"},
      {"HTTP_PROXY is not ours", {{"HTTP_PROXY", "p:1"}}, std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = proxy_from_environment(env_of(c.vars));
    // A direct connection is a success holding an empty optional, not an error, so success is
    // checked first and the presence of a proxy after it.
    ASSERT_TRUE(settings);
    // Must stop the test on a mismatch, since the block below dereferences the optional whenever a
    // host is expected.
    ASSERT_EQ(settings->has_value(), c.host.has_value());
    if (c.host) {
      EXPECT_EQ((*settings)->proxy.host, *c.host);
      EXPECT_EQ((*settings)->proxy.port, c.port);
      EXPECT_EQ((*settings)->no_proxy, c.no_proxy);
    }
  }
}

TEST(ProxyFromEnvironment, AnUnusableProxyIsABuilderError) {
  // The values fail at different steps: the first two at the scheme, "p/path" at text after the
  // slash, ":8080" at the empty host, "[::1" at the missing bracket, and the others at the port,
  // where 0 is refused as well.
  for (const char* value : {"socks5://p:1080", "https://p:443", "http://p:0", "http://p:99999",
                            "http://p/path", "http://:8080", "p:port", "http://[::1"}) {
    SCOPED_TRACE(value);
    auto settings = proxy_from_environment(env_of({{"HTTPS_PROXY", value}}));
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().message, "builder error");
  }
}

TEST(ParseProxy, TakesCredentialsAndIpv6) {
  // The encoded '@' and ':' must not act as separators: the user info ends at the real '@', splits
  // at the real ':', and only then becomes "us@er" and "p:ss". The host loses its brackets and the
  // trailing slash is dropped.
  auto p = parse_proxy("http://us%40er:p%3Ass@[::1]:3128/");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (HttpProxy{"::1", 3128, "us@er", "p:ss"}));
  // The scheme is matched without regard to case and the host is stored in lower case; with no
  // port given, 80 stays.
  p = parse_proxy("HTTP://Proxy.LAN");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (HttpProxy{"proxy.lan", 80, "", ""}));
}

TEST(NoProxyMatches, DomainsAddressesRangesAndPorts) {
  struct Case {
    const char* list;
    const char* host;
    std::uint16_t port;
    bool match;
  } cases[] = {
      {"", "localhost", 443, false},
      {"*", "anything.example", 443, true},
      {"localhost", "localhost", 443, true},
      {"LOCALHOST", "localhost", 443, true},
      {"localhost", "notlocalhost", 443, false},
      {"example.com", "example.com", 443, true},
      {"example.com", "dl.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {".example.com", "example.com", 443, true},
      {".example.com", "dl.example.com", 443, true},
      {"*.example.com", "dl.example.com", 443, true},
      {" a.org , example.com ", "dl.example.com", 443, true},
      {"example.com.", "dl.example.com", 443, true},
      {"example.com", "dl.example.com.", 443, true},
      {"example.com.", "example.com.", 443, true},
      {"127.0.0.1", "127.0.0.1", 443, true},
      {"127.0.0.1", "127.0.0.2", 443, false},
      {"127.0.0.0/8", "127.1.2.3", 443, true},
      {"10.0.0.0/8", "127.1.2.3", 443, false},
      {"0.0.0.0/0", "8.8.8.8", 443, true},
      {"[::1]", "::1", 443, true},
      {"::1", "::1", 443, true},
      {"0:0:0:0:0:0:0:1", "::1", 443, true},
      {"::1", "::2", 443, false},
      {"2001:DB8::1", "2001:db8:0:0::1", 443, true},
      {"::ffff:127.0.0.1", "::ffff:7f00:1", 443, true},
      {"fd00::/8", "fd12:3456::1", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"[::1]:8443", "::1", 8443, true},
      {"[::1]:8443", "::1", 443, false},
      {"localhost:8443", "localhost", 8443, true},
      {"localhost:8443", "localhost", 443, false},
      {"example.com:443", "dl.example.com", 443, true},
      {"127.0.0.1:8443", "127.0.0.1", 8443, true},
      {"127.0.0.1:8443", "127.0.0.1", 9443, false},
      {"localhost:x", "localhost", 443, false},
      {"1::2::3", "1::2::3", 443, false},
      {",,", "localhost", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(no_proxy_matches(c.list, c.host, c.port), c.match);
  }
}

}  // namespace
}  // namespace lumeno
