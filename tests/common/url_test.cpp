/*
 * Pins down both directions of URL handling: building text by percent-encoding, query building and
 * plain joining, and taking text apart with parse(). parse() gives either a URL split into
 * normalised parts or an error, and serialize() puts the parts together again, so the tables can
 * compare one string per input. A successful parse says nothing about the scheme being http;
 * is_http() has to be asked separately.
 */
#include "common/url.hpp"

#include <gtest/gtest.h>

namespace lumivista::url {
namespace {

// Encoding works on UTF-8 bytes: ç is C3 A7 and becomes %C3%A7. The percent sign is encoded too,
// as %25, so text that is already encoded changes again if it goes through a second time.
TEST(UrlEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(encode_query_value("a b/ç&x=~._-?#%+"), "a%20b%2F%C3%A7%26x%3D~._-%3F%23%25%2B");
  EXPECT_EQ(encode_path_segment("../J 1"), "..%2FJ%201");
  EXPECT_EQ(build_query({{"album_id", "A 1&b"}, {"since", "2024-01-01T00:00:00Z"}}),
            "album_id=A%201%26b&since=2024-01-01T00%3A00%3A00Z");
  EXPECT_EQ(build_query({}), "");
}

TEST(UrlJoin, IsPlainConcatenationSoATrailingSlashDoubles) {
  EXPECT_EQ(join("http://h/api", "/print/job/J1/status"), "http://h/api/print/job/J1/status");
  EXPECT_EQ(join("http://h/api/", "/print/job/J1/status"), "http://h/api//print/job/J1/status");
}

// The second member is the expected serialised URL in one table and the expected error text in the
// table of refusals.
struct ParseCase {
  const char* input;
  const char* serialized;
};

TEST(UrlParse, NormalisesAsABrowserDoes) {
  const ParseCase cases[] = {
      {"http://h/api//print/job/J1/status", "http://h/api//print/job/J1/status"},
      {"http://h/api/print/job//status", "http://h/api/print/job//status"},
      {"HTTP://Example.COM:80/x", "http://example.com/x"},
      {"https://h:443", "https://h/"},
      {"https://h:8443", "https://h:8443/"},
      {"http://h:/x", "http://h/x"},
      {"http://h", "http://h/"},
      {"http://h?x", "http://h/?x"},
      {"http://h/a b/\xC3\xBC?q=\"x y\"&r='<>#f g", "http://h/a%20b/%C3%BC?q=%22x%20y%22&r=%27%3C%3E#f%20g"},
      {"http://h/{a}`|^[]", "http://h/%7Ba%7D%60|^[]"},
      {"http://h/%zz%2F", "http://h/%zz%2F"},
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e%2E/b/.", "http://h/b/"},
      {"http://h/a/..", "http://h/"},
      {"http://h/../../x", "http://h/x"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:h/x", "http://h/x"},
      {"  http://h/x\t\n ", "http://h/x"},
      {"http://h/x\ty", "http://h/xy"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1./", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://us er:p@ss@h/", "http://us%20er:p%40ss@h/"},
      {"http://h/print/job/a?b#c/status", "http://h/print/job/a?b#c/status"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input << ": " << u.error().full();
    EXPECT_EQ(u->serialize(), c.serialized) << c.input;
  }
}

TEST(UrlParse, SplitsTheParts) {
  auto u = parse("https://Host.example:8443/print/job/a?b=1#c/status");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->is_http());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "host.example");
  EXPECT_EQ(u->effective_port(), 8443);
  EXPECT_EQ(u->path, "/print/job/a");
  EXPECT_EQ(u->query, "b=1");
  EXPECT_EQ(u->fragment, "c/status");
  // The fragment is left out of the request target, so everything from the # on, /status included,
  // is not part of what is requested.
  EXPECT_EQ(u->request_target(), "/print/job/a?b=1");
  EXPECT_EQ(u->without_fragment(), "https://host.example:8443/print/job/a?b=1");
  EXPECT_EQ(parse("http://h/")->effective_port(), 80);
}

TEST(UrlParse, OtherSchemesAreReadButNotHttp) {
  for (const char* text : {"ftp://h/x", "file:///etc/passwd", "FILE:///x", "javascript:alert(1)", "gopher://h:70/"}) {
    auto u = parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_FALSE(u->is_http()) << text;
  }
  EXPECT_EQ(parse("FTP://h/x")->serialize(), "ftp://h/x");
}

TEST(UrlParse, RefusesWhatDoesNotParse) {
  // A host made of numbers is held to the IPv4 rules and not taken as a name: 256 exceeds a byte,
  // and 1.2.3.4.5 has one part too many. 1http counts as relative because a scheme must begin with
  // a letter.
  const ParseCase cases[] = {
      {"", "relative URL without a base"},
      {"/print/job/1", "relative URL without a base"},
      {"h/x", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"http://", "empty host"},
      {"http:///", "empty host"},
      {"http://u@/x", "empty host"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://ho st/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://h%2Fx/", "invalid domain character"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::g]/", "invalid IPv6 address"},
      {"http://h\xFF/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_FALSE(u) << c.input << " gave " << u->serialize();
    EXPECT_EQ(u.error().to_string(), c.serialized) << c.input;
  }
}

}  // namespace
}  // namespace lumivista::url
