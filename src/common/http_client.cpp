// The client's public calls: the reason phrases, header lookup, the form
// parts and requests, and Client, which sends a request or downloads a file
// with the pieces in http_client_{pool,request,transfer,redirect,errors,proxy}.
#include "common/http_client.hpp"

#include <fmt/format.h>

#include "common/http_client_errors.hpp"
#include "common/http_client_pool.hpp"
#include "common/http_client_request.hpp"
#include "common/http_client_transfer.hpp"

namespace lumivista::http {

namespace fs = std::filesystem;

namespace {

struct Phrase {
  int code;
  std::string_view text;
};

// Searched from front to back by reason_phrase, so the order has no effect on the result. A code
// without an entry, such as 306, has no phrase.
constexpr Phrase kPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
    {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
    {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
    {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};

}  // namespace

std::optional<std::string_view> reason_phrase(int status) {
  for (const auto& p : kPhrases) {
    if (p.code == status) return p.text;
  }
  return std::nullopt;
}

// 404 gives "404 Not Found"; a code outside the table, such as 299, gives "299 <unknown status
// code>", so the text after the number is never empty.
std::string status_line(int status) {
  return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

// When a header is repeated, the first entry in the list wins and later ones are not seen. The
// value is returned as a copy, so it stays valid after `headers` is gone.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (detail::iequals(n, name)) return v;
  }
  return std::nullopt;
}

// A text part leaves both the file name and the content type unset, where a file part sets both.
FormPart FormPart::text(std::string name, std::string value) {
  return FormPart{std::move(name), std::move(value), std::nullopt, std::nullopt};
}

FormPart FormPart::file(std::string name, std::string bytes, std::string filename, std::string content_type) {
  return FormPart{std::move(name), std::move(bytes), std::move(filename), std::move(content_type)};
}

// Only 400 to 499 and 500 to 599 are errors. Everything else is ok, so a 304 or a redirect that
// was not followed passes here, and a caller that needs a 2xx must check `status` itself.
Status Response::error_for_status() const {
  if (status >= 400 && status <= 499) {
    return fail("HTTP status client error ({}) for url ({})", status_line(), url);
  }
  if (status >= 500 && status <= 599) {
    return fail("HTTP status server error ({}) for url ({})", status_line(), url);
  }
  return ok();
}

// Checks nothing itself; build does that before it comes here. The options are const behind a
// shared pointer, so they cannot change through it while a request reads them.
Client::Client(ClientOptions options)
    : options_(std::make_shared<const ClientOptions>(std::move(options))), pool_(std::make_shared<HandlePool>()) {}

// When build refuses, the result is a default Client and `timeout` is dropped: -5 ms gives a
// client with the default options, not an error. Callers that must know of the failure use build.
Client Client::with_timeout(Millis timeout) {
  ClientOptions options;
  options.timeout = timeout;
  auto built = build(std::move(options));
  return built ? std::move(*built) : Client();
}

Result<Client> Client::build(ClientOptions options) {
  // Zero passes all three checks; only negative values are refused.
  if (options.timeout.count() < 0 || options.connect_timeout.count() < 0 || options.max_redirects < 0) {
    return fail(detail::builder_error("negative time-out or redirect limit"));
  }
  if (auto r = detail::check_headers(options.default_headers); !r) return fail(r.error());
  // libcurl must be initialised before a handle is used, so no Client leaves build unless this
  // succeeded.
  if (detail::global_init() != CURLE_OK) return fail(detail::builder_error("libcurl could not be initialised"));
  return Client(std::move(options));
}

// Fills a Transfer with the rules for the answer and a Settings with what to send, prepares a
// handle, runs it and sorts the outcome. A failure before the final head is the call's own error;
// one after it is stored in the response's body. So a caller must check both the result and
// `body`.
Result<Response> Client::send(const Request& request) const {
  const ClientOptions& opts = *options_;
  detail::Transfer t;
  t.follow_redirects = opts.follow_redirects;
  t.redirect_rule = &opts.redirect_rule;
  // Values set on the request win over the client's options; the same holds for both time-outs
  // below.
  t.cap = request.max_body_bytes.value_or(opts.max_body_bytes);
  t.skip_error_body = !request.read_error_body;
  detail::Settings s;
  s.method = request.method;
  // Settings points into `request` and copies neither headers, body nor form, so `request` must
  // stay unchanged until run has returned.
  s.headers = &request.headers;
  s.body = request.body ? &*request.body : nullptr;
  s.form = &request.form;
  s.timeout = request.timeout.value_or(opts.timeout);
  s.connect_timeout = request.connect_timeout.value_or(opts.connect_timeout);
  auto prepared = detail::prepare(opts, pool_, request.url, s, t);
  if (!prepared) return fail(prepared.error());
  detail::Prepared& p = **prepared;

  detail::Deadline hit;
  // The same limit is passed for the head and for reading, unlike in download_to_file, where the
  // two can differ.
  CURLcode code = detail::run(p.easy.get(), t, s.timeout, s.timeout, hit);
  auto error = detail::classify(p, t, code, hit, s.timeout, s.timeout);
  // Once the final head has arrived, its status and headers are still worth giving, so a body that
  // then fails or is cut off does not hide them.
  if (error && !t.final_head) return fail(std::move(*error));

  Response r;
  r.status = t.status;
  // Moved out only after classify has looked at the transfer.
  r.headers = std::move(t.headers);
  r.url = detail::effective_url(p.easy.get(), p);
  r.body_over_cap = t.too_large;
  if (error) {
    r.body = fail(std::move(*error));
  } else {
    r.body = std::move(t.body);
  }
  return r;
}

Result<Response> Client::get(std::string_view url, Headers headers) const {
  Request r;
  r.url = std::string(url);
  r.headers = std::move(headers);
  return send(r);
}

// Content-Type is appended after the caller's headers. If the caller gave one too, both stay in
// the list and the caller's comes first.
Request Request::json(Method method, std::string_view url, std::string json, Headers headers) {
  Request r;
  r.method = method;
  r.url = std::string(url);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(json);
  return r;
}

Result<Response> Client::post_json(std::string_view url, std::string json, Headers headers) const {
  return send(Request::json(Method::Post, url, std::move(json), std::move(headers)));
}

Result<Response> Client::put_json(std::string_view url, std::string json, Headers headers) const {
  return send(Request::json(Method::Put, url, std::move(json), std::move(headers)));
}

// The parts go in `form` and `body` stays unset, so send passes a null body pointer.
Result<Response> Client::post_form(std::string_view url, std::vector<FormPart> parts, Headers headers) const {
  Request r;
  r.method = Method::Post;
  r.url = std::string(url);
  r.headers = std::move(headers);
  r.form = std::move(parts);
  return send(r);
}

Result<Response> Client::del(std::string_view url, Headers headers) const {
  Request r;
  r.method = Method::Delete;
  r.url = std::string(url);
  r.headers = std::move(headers);
  return send(r);
}

// Runs the same steps as send, but with a target path for the transfer to write to. An ok result
// does not mean that a file was written: an answer stopped on its status also returns ok, with
// status and headers, so callers must check `written`.
Result<DownloadResult> Client::download_to_file(std::string_view url, const fs::path& target,
                                                const DownloadOptions& options) const {
  const ClientOptions& opts = *options_;
  detail::Transfer t;
  t.follow_redirects = opts.follow_redirects;
  t.redirect_rule = &opts.redirect_rule;
  t.cap = options.max_bytes.value_or(opts.max_download_bytes);
  t.download = true;
  t.target = target;
  Millis head_timeout = options.timeout.value_or(opts.timeout);
  // Falls back to the head's limit, including one set for this call: with a timeout of 5 s and no
  // read_timeout, both are 5 s; with a read_timeout of 60 s, they are 5 s and 60 s.
  Millis read_timeout = options.read_timeout.value_or(head_timeout);
  detail::Settings s;
  s.headers = &options.headers;
  s.connect_timeout = opts.connect_timeout;  // no whole-request limit: deadlines are kept by run()
  auto prepared = detail::prepare(opts, pool_, url, s, t);
  if (!prepared) return fail(prepared.error());
  detail::Prepared& p = **prepared;

  detail::Deadline hit;
  CURLcode code = detail::run(p.easy.get(), t, head_timeout, read_timeout, hit);
  auto error = detail::classify(p, t, code, hit, head_timeout, read_timeout);
  // Any error ends the call here, even after the head has arrived, because part of a file is of no
  // use to the caller. send would give the status and headers in that case.
  if (error) {
    detail::discard_temp(t);
    return fail(std::move(*error));
  }
  DownloadResult r;
  r.status = t.status;
  r.headers = std::move(t.headers);
  // Returns before finish_download, so the target is not replaced by an answer whose status ended
  // the transfer.
  if (t.stopped_on_status) return r;
  if (t.fd < 0) {
    // A 2xx answer whose head never reached the callback as final (should
    // not happen); nothing was written.
    return r;
  }
  // `written` is set only after this succeeds; a failure to finish the file is the call's error
  // even though all bytes were received.
  if (auto fin = detail::finish_download(t); !fin) return fail(fin.error());
  r.bytes = t.received;
  r.written = true;
  return r;
}

}  // namespace lumivista::http
