// Request heads and chunked bodies as the server reads them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "http_server/parse.hpp"

namespace lumivista::http_server {
namespace {

// For each cut the search runs twice, as a server would after two reads: first over the bytes up
// to the cut, then over the whole text with the cut as the place to resume. The blank line itself
// may be split, so the resumed search has to look back before the cut. At the last cut only the
// final LF is new, and the CRLF CR before it was already seen.
TEST(HttpHead, FindsTheEndOfAHeadSplitAnywhere) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY";
  // The result is the offset just past the blank line, which here is where the 4 bytes of BODY
  // start.
  const size_t end = head.size() - 4;
  for (size_t cut = 0; cut < end; ++cut) {
    // A reader that saw `cut` bytes without an end searches on from there.
    EXPECT_FALSE(find_head_end(std::string_view(head).substr(0, cut))) << cut;
    EXPECT_EQ(find_head_end(head, cut), end) << cut;
  }
  // Bare LF ends lines too: 14 + 1 for the request line, 7 + 1 for the field and 1 for the empty
  // line make 24.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\nHost: a\n\n"), 24u);
  // Empty lines before the request line are not an end.
  EXPECT_FALSE(find_head_end("\r\n\r\nGET / HTTP/1.1\r\n"));
  // The skipped leading CRLF still counts in the offset: 2 + 14 + 2 + 2 = 20.
  EXPECT_EQ(find_head_end("\r\nGET / HTTP/1.1\r\n\r\n"), 20u);
}

TEST(HttpHead, ParsesWhatARequestMayBeAndRefusesTheRest) {
  struct Case {
    std::string head;
    int status;  // 0: parsed
  };
  const std::string long_target(kMaxRequestLineBytes, 'a');
  std::string many_fields = "GET / HTTP/1.1\r\n";
  // The <= adds one field more than the cap allows.
  for (size_t i = 0; i <= kMaxHeaderFields; ++i) many_fields += fmt::format("X-{}: 1\r\n", i);
  // The status tells the kinds of refusal apart: 400 for a malformed head, 501 for a transfer
  // coding the server doesn't decode, 505 for another major version. Two signs of where the body
  // ends are refused when they can disagree, while a Content-Length repeated with the same value
  // parses.
  const Case cases[] = {
      {"GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"\r\nGET / HTTP/1.0\r\n\r\n", 0},
      {"GET / HTTP/1.1\nHost: x\n\n", 0},
      {"get / HTTP/1.1\r\n\r\n", 0},  // a method is any token; the router decides
      {"GET /" + long_target + " HTTP/1.1\r\n\r\n", 414},
      {many_fields + "\r\n", 431},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.1 \r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\n\r\n", 400},
      {"GET ftp://host/ HTTP/1.1\r\n\r\n", 400},
      {"GET http:///a HTTP/1.1\r\n\r\n", 400},
      {"GET http://user@host/a HTTP/1.1\r\n\r\n", 400},
      {"GET host/a HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTX/1.1\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 80));
    auto parsed = parse_head(c.head);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<RequestHead>(parsed));
    } else {
      // ASSERT, since std::get on the next line throws if the head was parsed after all.
      ASSERT_TRUE(std::holds_alternative<HeadError>(parsed));
      EXPECT_EQ(std::get<HeadError>(parsed).status, c.status);
    }
  }
}

TEST(HttpHead, AnAbsoluteTargetGivesItsPathAndItsAuthorityAsHost) {
  struct Case {
    std::string target, path, host;
  };
  const Case cases[] = {
      {"http://kiosk.local:18099/albums/a1/f.txt", "/albums/a1/f.txt", "kiosk.local:18099"},
      {"HTTP://h/x?y=1", "/x?y=1", "h"},
      {"https://h", "/", "h"},
      {"http://h?q", "/?q", "h"},
  };
  for (const auto& c : cases) {
    // Both Host fields differ from the target's authority, which must replace the two of them and
    // leave a single field.
    auto parsed = parse_head("GET " + c.target + " HTTP/1.1\r\nHost: other\r\nHost: third\r\n\r\n");
    ASSERT_TRUE(std::holds_alternative<RequestHead>(parsed)) << c.target;
    const auto& head = std::get<RequestHead>(parsed);
    EXPECT_EQ(head.target, c.path) << c.target;
    EXPECT_EQ(head.headers.value("Host"), c.host) << c.target;
    EXPECT_EQ(head.headers.count("Host"), 1u) << c.target;
  }
}

TEST(HttpHead, FramingAndConnection) {
  // A refused head makes std::get throw, which fails the test. The text is gone once the lambda
  // returns, so the head can't be left pointing into it.
  auto head = [](std::string text) { return std::get<RequestHead>(parse_head(text)); };
  auto a = head("POST /x?y HTTP/1.1\r\nHost: h\r\ncontent-length:  12 \r\nX-Auth-Token: t1\r\nX-Auth-Token: t2\r\n\r\n");
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.target, "/x?y");
  EXPECT_EQ(a.framing, Framing::Length);
  EXPECT_EQ(a.content_length, 12u);
  EXPECT_TRUE(a.keep_alive);
  EXPECT_EQ(a.headers.value("x-auth-token"), "t1");
  EXPECT_EQ(a.headers.count("X-Auth-Token"), 2u);

  EXPECT_EQ(head("POST / HTTP/1.1\r\n\r\n").framing, Framing::None);
  // A length of zero is the same as no body, so nothing is waited for.
  EXPECT_EQ(head("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n").framing, Framing::None);
  EXPECT_EQ(head("POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n").framing, Framing::Chunked);
  // Close wins over keep-alive in the same list; HTTP/1.0 closes unless it asks to stay open.
  EXPECT_FALSE(head("GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n").keep_alive);
  EXPECT_FALSE(head("GET / HTTP/1.0\r\n\r\n").keep_alive);
  EXPECT_TRUE(head("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n").keep_alive);
  EXPECT_TRUE(head("POST / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n").expect_continue);
}

// Advances by what feed reports as consumed, which may be less than the piece offered. A feed must
// therefore consume something or end in done or failed, or the loop would not finish.
std::string decode_in_pieces(std::string_view body, size_t piece, ChunkedDecoder& d, size_t* used_total = nullptr) {
  std::string out;
  size_t used = 0;
  while (used < body.size() && !d.done() && !d.failed()) {
    used += d.feed(body.substr(used, std::min(piece, body.size() - used)), out);
  }
  if (used_total) *used_total = used;
  return out;
}

TEST(HttpChunked, DecodesSplitAnywhereAndStopsAtTheEnd) {
  // The extension after the semicolon and the trailer field must not show up in the decoded text.
  const std::string body = "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  for (size_t piece = 1; piece <= body.size(); ++piece) {
    ChunkedDecoder d;
    size_t used = 0;
    EXPECT_EQ(decode_in_pieces(body, piece, d, &used), "hello, world") << piece;
    EXPECT_TRUE(d.done());
    EXPECT_EQ(used, body.size() - 4) << "the next request's bytes are left alone";
  }
  ChunkedDecoder lf;
  EXPECT_EQ(decode_in_pieces("3\nabc\n0\n\n", 2, lf), "abc");
  EXPECT_TRUE(lf.done());
}

TEST(HttpChunked, RefusesBrokenBodies) {
  const char* broken[] = {
      "x\r\n",                  // not a size
      "\r\n",                   // no size
      "3\r\nabcX\r\n",          // data longer than its size
      "11111111111111111\r\n",  // size past 64 bits
      "3\rX\n",                 // a CR not followed by LF
  };
  for (const char* b : broken) {
    ChunkedDecoder d;
    decode_in_pieces(b, 1, d);
    EXPECT_TRUE(d.failed()) << b;
  }
  // Incomplete is not broken: more may come.
  ChunkedDecoder open;
  decode_in_pieces("3\r\nab", 1, open);
  EXPECT_FALSE(open.failed());
  EXPECT_FALSE(open.done());
  // A chunk that would take the body past its cap stops it at its size
  // line, before any of its data.
  ChunkedDecoder capped(10);
  // 4 + 6 is 10, which still fits; the 7 in the next case makes 11.
  decode_in_pieces("4\r\nabcd\r\n6\r\n", 1, capped);
  EXPECT_FALSE(capped.over_cap()) << "exactly the cap";
  ChunkedDecoder over(10);
  std::string held = decode_in_pieces("4\r\nabcd\r\n7\r\n", 1, over);
  EXPECT_TRUE(over.over_cap());
  EXPECT_EQ(held, "abcd");
  // Sixteen hex digits still fit in 64 bits, so it is the cap that has to stop this size, not the
  // overflow check.
  ChunkedDecoder huge(2'097'152);
  decode_in_pieces("ffffffffffffffff\r\n", 3, huge);
  EXPECT_TRUE(huge.over_cap());
  // A size line without end is cut off.
  ChunkedDecoder endless;
  decode_in_pieces("1" + std::string(5000, ' '), 100, endless);
  EXPECT_TRUE(endless.failed());
}

}  // namespace
}  // namespace lumivista::http_server
