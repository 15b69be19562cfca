// The request readers: bodies under a limit, strict JSON, free JSON members,
// query strings and multipart forms.
#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>

#include "web_admin/request_readers.hpp"
#include "web_admin/reply_support.hpp"

namespace lumivista::web_admin {
namespace {

using test::request;

// A body that arrives a few bytes at a time, optionally failing at the end.
class TrickleBody : public BodySource {
 public:
  // The announced length is independent of the real size, so a test can promise more than arrives.
  // Passing nullopt stands for a chunked body, and an empty failure means the body ends normally.
  TrickleBody(std::string bytes, size_t piece, std::optional<uint64_t> announced, std::string failure = {})
      : bytes_(std::move(bytes)), piece_(piece), announced_(announced), failure_(std::move(failure)) {}
  // Hands out the smallest of the caller's room, the piece size and what is left. Zero marks the
  // end, and a failure comes only after all bytes are delivered: "abc" in pieces of 2 gives 2,
  // then 1, then the error.
  Result<size_t> read(char* out, size_t n) override {
    if (pos_ == bytes_.size()) {
      if (!failure_.empty()) return fail(failure_);
      return size_t{0};
    }
    size_t take = std::min({n, piece_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, take, out);
    pos_ += take;
    read_ += take;
    return take;
  }
  std::optional<uint64_t> announced_length() const override { return announced_; }
  size_t bytes_read() const { return read_; }

 private:
  std::string bytes_;
  size_t piece_;
  std::optional<uint64_t> announced_;
  std::string failure_;
  size_t pos_ = 0, read_ = 0;
};

// The source sits behind a shared pointer and keeps its position, so copies of the request share
// it and the body can be read only once. Build a new request for each read.
Request streamed(std::string bytes, size_t piece, std::optional<uint64_t> announced, std::string failure = {}) {
  Request r = request("POST", "/x");
  r.body_source = std::make_shared<TrickleBody>(std::move(bytes), piece, announced, std::move(failure));
  return r;
}

TEST(RequestReaders, BodiesAreReadUpToTheirLimit) {
  using O = BodyRead::Outcome;
  // The limit is inclusive: six bytes pass a limit of 6 and fail a limit of 5, whether or not the
  // length was announced.
  EXPECT_EQ(read_body(streamed("abcdef", 2, 6), 6).bytes, "abcdef");
  EXPECT_EQ(read_body(streamed("abcdef", 2, 6), 5).outcome, O::TooLarge);
  EXPECT_EQ(read_body(streamed("abcdef", 2, std::nullopt), 5).outcome, O::TooLarge);  // chunked
  // Six bytes are announced but the source fails after three. That is within the limit of 10, so
  // the outcome is Failed, with the source's own text as the error.
  auto failed = read_body(streamed("abc", 2, 6, "timed out"), 10);
  EXPECT_EQ(failed.outcome, O::Failed);
  EXPECT_EQ(failed.error, "timed out");
  EXPECT_EQ(read_body(request("POST", "/x", {}, "in memory"), 20).bytes, "in memory");

  // An announced length over the limit is refused before anything is read.
  Request big = streamed(std::string(100, 'x'), 10, 100);
  EXPECT_EQ(read_body(big, 50).outcome, O::TooLarge);
  // The cast is valid because streamed() always installs a TrickleBody.
  EXPECT_EQ(static_cast<TrickleBody&>(*big.body_source).bytes_read(), 0u);
  // A chunked body is cut off just past the limit.
  Request chunked = streamed(std::string(1000, 'x'), 10, std::nullopt);
  EXPECT_EQ(read_body(chunked, 50).outcome, O::TooLarge);
  // Five pieces of 10 reach the limit of 50 exactly and the sixth crosses it, so at most 60 bytes
  // are taken from the source.
  EXPECT_LE(static_cast<TrickleBody&>(*chunked.body_source).bytes_read(), 60u);
}

TEST(RequestReaders, JsonContentTypes) {
  // Case and parameters don't matter, and a +json suffix counts as JSON.
  for (const char* yes : {"application/json", "Application/JSON; charset=utf-8", "application/vnd.api+json"}) {
    EXPECT_TRUE(is_json_content_type(yes)) << yes;
  }
  // Neither a json subtype outside application nor a mere prefix such as jsonx is enough.
  for (const char* no : {"", "text/plain", "text/json", "application/jsonx", "application/x-www-form-urlencoded"}) {
    EXPECT_FALSE(is_json_content_type(no)) << no;
  }
}

TEST(RequestReaders, StrictJsonDocumentsAndFreeMembers) {
  auto doc = parse_json_document(R"( {"pin": "1234", "n": 5, "on": true, "list": [1, {"a": null}]} )");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(json_string(*doc, "pin"), "1234");
  EXPECT_EQ(json_bool(*doc, "on"), true);
  // A member of the wrong kind counts as absent.
  EXPECT_EQ(json_string(*doc, "n"), std::nullopt);
  EXPECT_EQ(json_bool(*doc, "pin"), std::nullopt);
  EXPECT_EQ(json_string(*doc, "missing"), std::nullopt);
  // A document that isn't an object has no members, so the lookup finds nothing instead of
  // failing.
  EXPECT_EQ(json_string(*parse_json_document(R"(["pin"])"), "pin"), std::nullopt);

  struct Bad {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the last character read. In the first text the second "pin"
  // fills columns 14 to 18, so the error lands on its closing quote. Duplicates are refused at any
  // depth, as the second text shows.
  const Bad bad[] = {
      {R"({"pin": "1", "pin": "2"})", "duplicate field `pin` at line 1 column 18"},
      {R"({"a": {"b": 1, "b": 2}})", "duplicate field `b` at line 1 column 18"},
      {R"({"pin": "1"} x)", "trailing characters at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
  };
  for (const auto& b : bad) {
    auto r = parse_json_document(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().to_string(), b.error) << b.text;
  }
}

TEST(RequestReaders, QueryStrings) {
  const std::array<std::string_view, 2> fields{"ext", "filename"};
  // Plus becomes a space and %2B a plus. The repeated unlisted field, the empty piece between the
  // two ampersands and the bare x are all ignored.
  auto q = read_query("ext=PNG&filename=a+b%2Bc.png&other=1&other=2&&x", fields);
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_EQ(*q, (std::map<std::string, std::string>{{"ext", "PNG"}, {"filename", "a b+c.png"}}));
  EXPECT_TRUE(read_query("", fields)->empty());
  // A listed field without an equals sign is present with an empty value, not absent.
  EXPECT_EQ(read_query("ext", fields)->at("ext"), "");

  EXPECT_EQ(read_query("ext=png&ext=jpg", fields).error().to_string(), "duplicate field `ext`");
  EXPECT_EQ(read_query("ext=%zz", fields).error().to_string(), "invalid value for field `ext`");
  // The escape is well formed, but the byte 0xFF can't occur in UTF-8.
  EXPECT_EQ(read_query("ext=%ff", fields).error().to_string(), "invalid value for field `ext`");
  // Only listed fields are validated, so a bad escape elsewhere does no harm.
  EXPECT_TRUE(read_query("other=%zz", fields));
}

TEST(RequestReaders, MultipartBoundaries) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
  // An empty boundary counts as none.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(multipart_boundary("application/json"), std::nullopt);
}

// The first part's data holds a line that starts with two dashes and ends with a line break of its
// own. Only the last line break before a delimiter belongs to that delimiter, so the data must
// keep the earlier one. The preamble and epilogue must not show up in any part.
std::string form(std::string_view boundary) {
  return fmt::format(
      "preamble\r\n"
      "--{0}\r\n"
      "Content-Disposition: form-data; name=\"image\"; filename=\"capture.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n"
      "\r\n"
      "\xff\xd8 binary\r\n--not-the-boundary\r\n\r\n"
      "--{0}\r\n"
      "Content-Disposition: form-data; name=\"style_id\"\r\n"
      "\r\n"
      "cartoon\r\n"
      "--{0}--\r\n"
      "epilogue",
      boundary);
}

struct ReadPart {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

// Collects parts until next_part() succeeds with an empty value, which marks the closing
// delimiter. An error at either step drops the parts gathered so far. Data has to be read before
// moving on, because the next call to next_part() skips whatever is left.
Result<std::vector<ReadPart>> read_all(MultipartReader& reader) {
  std::vector<ReadPart> out;
  for (;;) {
    auto part = reader.next_part();
    if (!part) return fail(part.error());
    if (!*part) return out;
    auto data = reader.read_data();
    if (!data) return fail(data.error());
    out.push_back({(*part)->name, (*part)->filename, std::move(*data)});
  }
}

TEST(RequestReaders, MultipartFormsReadPartByPart) {
  const std::string body = form("XyZ");
  // Single bytes split every delimiter across reads, pieces of 7 cut it at shifting places, and
  // 1000 exceeds the whole form.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}}) {
    SCOPED_TRACE(piece);
    Request req = streamed(body, piece, body.size());
    MultipartReader reader(req, "XyZ");
    auto parts = read_all(reader);
    ASSERT_TRUE(parts) << parts.error().to_string();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "image");
    EXPECT_EQ((*parts)[0].filename, "capture.jpg");
    EXPECT_EQ((*parts)[0].data, "\xff\xd8 binary\r\n--not-the-boundary\r\n");
    EXPECT_EQ((*parts)[1].name, "style_id");
    EXPECT_EQ((*parts)[1].filename, std::nullopt);
    EXPECT_EQ((*parts)[1].data, "cartoon");
  }

  // A part left unread is skipped by the next one.
  Request mem = request("POST", "/x", {}, body);
  MultipartReader skip(mem, "XyZ");
  ASSERT_TRUE(skip.next_part().value());
  auto second = skip.next_part();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->name, "style_id");
}

TEST(RequestReaders, BrokenOrOversizedFormsFailWhereTheyBreak) {
  const std::string body = form("XyZ");
  // The limit falls inside the first part's data: its read fails.
  Request big = streamed(body, 5, body.size());
  // With this boundary the first part's headers end after 115 bytes and its data runs to byte 146.
  // A limit of 130 therefore lets next_part() succeed and stops read_data().
  MultipartReader limited(big, "XyZ", 130);
  ASSERT_TRUE(limited.next_part().value());
  auto data = limited.read_data();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().to_string(), "length limit exceeded");
  // The failure lasts: the reader doesn't resume at a later part.
  EXPECT_FALSE(limited.next_part());

  // Cut off before the closing delimiter: the first part reads, then the
  // form fails.
  Request cut = request("POST", "/x", {}, body.substr(0, body.find("cartoon")));
  MultipartReader short_form(cut, "XyZ");
  ASSERT_TRUE(short_form.next_part().value());
  EXPECT_TRUE(short_form.read_data());
  ASSERT_TRUE(short_form.next_part().value());
  EXPECT_FALSE(short_form.read_data());

  // No delimiter at all, or a part without its disposition.
  Request none = request("POST", "/x", {}, "no form here");
  MultipartReader empty(none, "XyZ");
  // This must be an error and not the empty value that marks a normal end, or a malformed body
  // would pass for a form without parts.
  EXPECT_FALSE(empty.next_part());
  // The delimiters are complete here, so the missing Content-Disposition is the only cause of
  // failure.
  Request bare = request("POST", "/x", {}, "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--");
  MultipartReader undisposed(bare, "XyZ");
  EXPECT_FALSE(undisposed.next_part());
}

}  // namespace
}  // namespace lumivista::web_admin
