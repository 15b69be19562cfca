// Blocking HTTP client on libcurl, shared by every program.
//
// One easy handle per request, so a client is safe to use from any number of
// threads at once; copies share the same settings and a pool of finished
// handles, whose open connections later requests reuse. Only http and https are
// spoken, also on redirects, a redirect never leads from https to plain http,
// and TLS is verified against the system roots.
//
// Error texts name the class of failure, which callers show as they are:
//   "builder error"                          unusable address or request
//   "builder error for url (<url>)"          address with a scheme other than http(s)
//   "error sending request for url (<url>)"  no connection, TLS failure, time-out
//                                            before the answer's head arrived
//   "error following redirect for url (<url>)"
//   "error decoding response body"           the body could not be read whole
//                                            (cut, time-out, over the size cap)
// The cause (libcurl's description) is the next line of the error chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/url.hpp"

namespace lumivista::http {

class HandlePool;

using Headers = std::vector<std::pair<std::string, std::string>>;
using Millis = std::chrono::milliseconds;

// The standard reason phrase of a status code, none for a code without one.
std::optional<std::string_view> reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_line(int status);

// Case-insensitive lookup of the first header with this name.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

enum class Method { Get, Post, Put, Delete };

// One part of a multipart/form-data body. Text parts carry no file name and
// no content type.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;

  static FormPart text(std::string name, std::string value);
  static FormPart file(std::string name, std::string bytes, std::string filename, std::string content_type);
};

struct Request {
  Method method = Method::Get;
  std::string url{};
  Headers headers{};                   // after the client's default headers
  std::optional<std::string> body{};   // raw body (set Content-Type in headers)
  std::vector<FormPart> form{};        // multipart body when not empty
  // Overrides of the client's settings for this request.
  std::optional<Millis> timeout{};
  std::optional<Millis> connect_timeout{};
  std::optional<std::uint64_t> max_body_bytes{};
  // False: the body of an answer outside 200-299 is not read (it stays empty).
  bool read_error_body = true;

  // A request with a JSON body and its content type.
  static Request json(Method method, std::string_view url, std::string json, Headers headers = {});
};

struct Response {
  int status = 0;
  Headers headers;    // of the final answer, in order
  std::string url;    // the address that answered (after redirects)
  // The whole body, or why it could not be read whole ("error decoding
  // response body" over the cause). The head above is valid either way.
  Result<std::string> body = std::string();
  // The body was longer than the cap (`body` then holds the error).
  bool body_over_cap = false;

  bool is_success() const { return status >= 200 && status <= 299; }
  std::string status_line() const { return http::status_line(status); }
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // "HTTP status client error (404 Not Found) for url (<url>)" for 4xx, the
  // same with "server error" for 5xx, success otherwise.
  Status error_for_status() const;
};

struct DownloadOptions {
  Headers headers{};
  std::optional<Millis> timeout{};     // until the answer's head arrives (default: the client's)
  std::optional<Millis> read_timeout{};  // longest wait for the next piece of the body (default: timeout)
  std::optional<std::uint64_t> max_bytes{};  // default: the client's download cap
};

struct DownloadResult {
  int status = 0;
  Headers headers;
  std::uint64_t bytes = 0;  // written to the target
  bool written = false;     // true only for a 2xx answer copied whole

  std::string status_line() const { return http::status_line(status); }
};

// Whether any client may follow a redirect from `from` to `to`: only to http
// or https, and never from https to plain http, where anyone on the way
// could answer in the server's place.
bool redirect_permitted(const url::Url& from, const url::Url& to);

// A caller's own rule for the redirects it follows, on top of the one above.
using RedirectRule = std::function<bool(const url::Url& from, const url::Url& to)>;

struct ClientOptions {
  Millis timeout{30000};         // whole request, head and body; 0 = none
  Millis connect_timeout{0};     // 0 = bounded by `timeout` only
  bool follow_redirects = false;
  long max_redirects = 10;
  std::uint64_t max_body_bytes = 64ull << 20;       // buffered bodies
  std::uint64_t max_download_bytes = 2ull << 30;    // streamed downloads
  Headers default_headers{};     // sent with every request
  // Asked for every redirect before its request is sent; a refused one ends
  // the request with "error following redirect for url (<url>)".
  RedirectRule redirect_rule{};
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Checks the settings and that libcurl is ready.
  static Result<Client> build(ClientOptions options);
  // A client for one call with a whole-request time-out, or one with the
  // default settings when that cannot be built.
  static Client with_timeout(Millis timeout);

  const ClientOptions& options() const { return *options_; }

  // Sends the request and reads the whole answer into memory. Any status is a
  // response; an error means no usable head arrived (see the top of the file).
  Result<Response> send(const Request& request) const;

  Result<Response> get(std::string_view url, Headers headers = {}) const;
  Result<Response> post_json(std::string_view url, std::string json, Headers headers = {}) const;
  Result<Response> put_json(std::string_view url, std::string json, Headers headers = {}) const;
  Result<Response> post_form(std::string_view url, std::vector<FormPart> parts, Headers headers = {}) const;
  Result<Response> del(std::string_view url, Headers headers = {}) const;

  // GETs `url` and streams a 2xx body into `target` through a temporary file
  // beside it, renamed over the target only once the body is complete; a cut
  // or failed transfer leaves neither file. Another status is returned as it
  // is, with nothing written and the body left unread.
  Result<DownloadResult> download_to_file(std::string_view url, const std::filesystem::path& target,
                                          const DownloadOptions& options = {}) const;

 private:
  std::shared_ptr<const ClientOptions> options_;
  std::shared_ptr<HandlePool> pool_;
};

}  // namespace lumivista::http
