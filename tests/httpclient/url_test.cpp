/*
 * Table-driven tests pin three URL helpers: parsing an absolute URL, resolving a reference against
 * a base URL, and splitting a host:port string. Each table case turns either the parsed fields or
 * the error text into one string. That string is compared with the expected line, so a changed
 * field or message shows up as a single mismatch that names the input.
 */
#include <gtest/gtest.h>

#include "httpclient/url.h"

namespace quorlan::httpclient {
namespace {

TEST(ParseUrl, Forms) {
  struct Case {
    const char* in;
    const char* want;  // "scheme host port target HostHeader" or "error <text>"
  } cases[] = {
      {"http://example.test", "http example.test 80 / example.test"},
      {"HTTPS://Example.TEST:8443/a/b?x=1#frag", "https example.test 8443 /a/b?x=1 example.test:8443"},
      {"http://127.0.0.1:9090?q", "http 127.0.0.1 9090 /?q 127.0.0.1:9090"},
      {"https://[::1]:443/p", "https ::1 443 /p [::1]"},
      {"http://[::1]:8080/", "http ::1 8080 / [::1]:8080"},
      {"ftp://example.test/", "error Protocol \"ftp\" not supported"},
      {"http://user:pw@example.test/", "error URL with user information is not supported"},
      {"http://example.test/a b", "error URL malformed"},
      {"http://example.test/a\r\nX: y", "error URL malformed"},
      {"http://example.test:0/", "error URL malformed: bad port"},
      {"http://example.test:65536/", "error URL malformed: bad port"},
      {"http://[zz]/", "error URL malformed"},
      {"example.test/x", "error URL malformed"},
      {"http:///x", "error URL malformed"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    // Joining all five fields into one string makes any change in lowercasing, default port,
    // target or Host header show in one comparison. The Host header drops a default port, as
    // "[::1]" for https on 443 shows, and keeps any other port, as ":8080" shows. IPv6 hosts are
    // held without brackets, but the header puts them back.
    std::string got = u ? u->scheme + " " + u->host + " " + std::to_string(u->port) + " " + u->target + " " +
                              u->HostHeader()
                        : "error " + u.error().what();
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(ResolveReference, Locations) {
  // The base has the path /a/b/c and a query. Relative references can therefore exercise
  // dot-segment removal, query-only replacement and scheme-relative forms against it.
  auto base = ParseUrl("https://h.test:8443/a/b/c?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;  // origin + target, or "error <text>"
  } cases[] = {
      {"d", "https://h.test:8443 /a/b/d"},
      {"./d?x", "https://h.test:8443 /a/b/d?x"},
      {"../d", "https://h.test:8443 /a/d"},
      {"../../../../d", "https://h.test:8443 /d"},
      {"/x/y", "https://h.test:8443 /x/y"},
      {"?z", "https://h.test:8443 /a/b/c?z"},
      {"//other.test/p", "https://other.test:443 /p"},
      {"http://other.test:81/p#f", "http://other.test:81 /p"},
      {"ftp://other.test/", "error Redirect to unsupported protocol \"ftp\""},
      {"javascript:alert(1)", "error Redirect to unsupported protocol \"javascript\""},
      {"/a b", "error Location malformed"},
  };
  for (const auto& c : cases) {
    // The cases show these rules. A fragment is dropped. Surplus "../" stops at "/". A
    // scheme-relative reference takes the base scheme and its default port 443. A scheme other
    // than http or https fails with its name quoted.
    auto u = ResolveReference(*base, c.ref);
    std::string got = u ? u->Origin() + " " + u->target : "error " + u.error().what();
    EXPECT_EQ(got, c.want) << c.ref;
  }
}

TEST(SplitHostPort, Forms) {
  std::string host;
  uint16_t port = 0;
  EXPECT_TRUE(SplitHostPort("127.0.0.1:53", host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 53);
  EXPECT_TRUE(SplitHostPort("[2001:db8::1]:443", host, port));
  EXPECT_EQ(host, "2001:db8::1");
  // An unbracketed IPv6 literal with a trailing port is rejected; only the bracketed form
  // separates a port from an IPv6 address.
  EXPECT_FALSE(SplitHostPort("2001:db8::1:443", host, port));
  EXPECT_FALSE(SplitHostPort("host", host, port));
  // A missing or non-numeric port makes the split fail.
  EXPECT_FALSE(SplitHostPort("host:x", host, port));
}

}  // namespace
}  // namespace quorlan::httpclient
