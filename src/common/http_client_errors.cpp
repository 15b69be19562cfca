// The texts of the client's error classes, and which one a transfer's end is.
#include "common/http_client_errors.hpp"

#include <fmt/format.h>

#include "common/http_client_request.hpp"

namespace lumivista::http::detail {

namespace {

Error body_error(std::string cause) {
  Error e(std::move(cause));
  e.add_context("error decoding response body");
  return e;
}

}  // namespace

Error builder_error(std::string cause, const std::string* url_text) {
  Error e(std::move(cause));
  e.add_context(url_text ? fmt::format("builder error for url ({})", *url_text) : std::string("builder error"));
  return e;
}

// Tests run from the most specific sign to the least, because a callback that stops a transfer on
// purpose also leaves libcurl with an error code. The flags in the transfer tell those stops
// apart, so they must be read before the code is trusted.
std::optional<Error> classify(const Prepared& p, const Transfer& t, CURLcode code, Deadline hit,
                              Millis head_timeout, Millis read_timeout) {
  if (hit == Deadline::Head) {
    Error e(fmt::format("Operation timed out after {} milliseconds with 0 bytes received", head_timeout.count()));
    e.add_context(fmt::format("error sending request for url ({})", p.url_text));
    return e;
  }
  if (hit == Deadline::Read) {
    return body_error(fmt::format("no data received for {} milliseconds", read_timeout.count()));
  }
  if (t.refused_redirect) {
    Error e(fmt::format("redirect to {} refused", *t.refused_redirect));
    e.add_context(fmt::format("error following redirect for url ({})", p.url_text));
    return e;
  }
  // A skipped error body ends with a failing code too, yet its status and headers are a usable
  // answer.
  if (code == CURLE_OK || t.stopped_on_status) return std::nullopt;
  // A local file failure keeps its own text, with no request or body context added.
  if (t.file_error) return *t.file_error;
  if (t.too_large) return body_error(fmt::format("response body exceeds the limit of {} bytes", t.cap));
  // The buffer stays empty when libcurl has no detail to give; the code's generic text then stands
  // in.
  std::string cause = p.errbuf[0] ? std::string(p.errbuf) : std::string(curl_easy_strerror(code));
  if (t.final_head) return body_error(cause);
  // With no redirect followed yet, a bad scheme or address can only be the caller's own, so it
  // becomes a builder error below.
  bool redirect_failure = code == CURLE_TOO_MANY_REDIRECTS ||
                          (t.redirect_heads > 0 && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT));
  Error e(cause);
  if (redirect_failure) {
    e.add_context(fmt::format("error following redirect for url ({})", p.url_text));
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
    e.add_context(fmt::format("builder error for url ({})", p.url_text));
  } else {
    e.add_context(fmt::format("error sending request for url ({})", p.url_text));
  }
  return e;
}

}  // namespace lumivista::http::detail
