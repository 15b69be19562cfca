// A request's easy handle made ready, and the addresses as shown.
#include "common/http_client_request.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/http_client_errors.hpp"
#include "common/http_client_proxy.hpp"
#include "common/http_client_transfer.hpp"
#include "common/text.hpp"

namespace lumivista::http::detail {

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// matter as well: tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Works on its own copy, so the caller's address keeps its password. Userinfo "ann:pw" becomes
// "ann:***"; without a colon it is shown whole.
std::string shown_address(url::Url u) {
  if (size_t colon = u.userinfo.find(':'); colon != std::string::npos) u.userinfo = u.userinfo.substr(0, colon) + ":***";
  return u.serialize();
}

Status check_headers(const Headers& headers) {
  // The explicit lengths keep the NUL in each set; built from the bare literal, the view would end
  // before it.
  constexpr std::string_view kLineEnds("\r\n\0", 3);
  constexpr std::string_view kNotInName(":\r\n\0", 4);
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of(kNotInName) != std::string::npos) {
      return fail(builder_error(fmt::format("invalid header name (empty, or holding a colon, CR, LF or NUL): {}",
                                            text::json_escape(name))));
    }
    if (value.find_first_of(kLineEnds) != std::string::npos) {
      return fail(builder_error(
          fmt::format("invalid header value (holding CR, LF or NUL) of {}", text::json_escape(name))));
    }
  }
  return ok();
}

// Checks everything that can refuse the request before taking a handle. The handle keeps pointers
// into the result, the transfer and the settings' body, so all three must outlive the transfer and
// stay where they are.
Result<std::unique_ptr<Prepared>> prepare(const ClientOptions& opts, const std::shared_ptr<HandlePool>& pool,
                                          std::string_view address, const Settings& s, Transfer& t) {
  auto p = std::make_unique<Prepared>();
  auto parsed = url::parse(address);
  if (!parsed) return fail(builder_error(parsed.error().to_string()));
  p->url = std::move(*parsed);
  p->url_text = shown_address(p->url);
  if (!p->url.is_http()) return fail(builder_error("URL scheme is not allowed", &p->url_text));
  if (global_init() != CURLE_OK) return fail(builder_error("libcurl could not be initialised"));

  Headers merged;
  for (const auto& h : opts.default_headers) {
    // A request header replaces the default of the same name: default "Accept: a" with request
    // "accept: b" sends only the second. Repeats within the request's own list all stay.
    bool overridden = std::any_of(s.headers->begin(), s.headers->end(),
                                  [&](const auto& r) { return iequals(r.first, h.first); });
    if (!overridden) merged.push_back(h);
  }
  merged.insert(merged.end(), s.headers->begin(), s.headers->end());
  // Run on the merged list, so the client's defaults are checked too.
  if (auto r = check_headers(merged); !r) return fail(r.error());

  // From here on an early return hands the handle back to the pool through its deleter.
  p->easy = std::unique_ptr<CURL, PooledHandle>(pool->take(), PooledHandle{pool});
  if (!p->easy) return fail(builder_error("libcurl could not create a handle"));
  CURL* c = p->easy.get();
  p->request_url = p->url.without_fragment();
  // Starting point for redirect checks; redirect_allowed moves it on with each redirect it lets
  // through.
  t.current_url = p->request_url;
  curl_easy_setopt(c, CURLOPT_URL, p->request_url.c_str());
  // libcurl writes into this buffer during the transfer, which is one reason the struct lives on
  // the heap and is never moved.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, p->errbuf);
  // Keeps libcurl from using signals for time-outs, which is unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl itself refuses plain http after https as well.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, p->url.scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, opts.max_redirects);
  // The parser above has already resolved dot segments; the path goes out as it stands.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  if (s.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  }
  p->proxy = proxy_for(p->url.scheme);
  p->no_proxy = no_proxy_hosts();
  curl_easy_setopt(c, CURLOPT_PROXY, p->proxy.c_str());  // "" = direct, whatever libcurl would read
  curl_easy_setopt(c, CURLOPT_NOPROXY, p->no_proxy.c_str());
  // Otherwise a proxy's "200" to CONNECT would reach header_cb and pass for the final answer's
  // head.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  bool has_form = s.form && !s.form->empty();
  bool has_body = s.body != nullptr;
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  // In libcurl's list "X-A:" removes a header, while "X-A;" sends it with an empty value.
  for (const auto& [name, value] : merged) add(value.empty() ? name + ";" : name + ": " + value);
  if (has_body || has_form) add("Expect:");  // no 100-continue round trip
  bool has_type = std::any_of(merged.begin(), merged.end(), [](const auto& h) { return iequals(h.first, "Content-Type"); });
  // A form is left out because libcurl writes its multipart type itself, with the boundary.
  if ((has_body || s.method == Method::Post || s.method == Method::Put) && !has_form && !has_type) {
    add("Content-Type:");  // libcurl would otherwise claim a urlencoded form
  }
  p->header_list.reset(list);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  // When both a form and a raw body are set, the form is sent and the body ignored.
  if (has_form) {
    p->mime.reset(curl_mime_init(c));
    for (const auto& part : *s.form) {
      curl_mimepart* mp = curl_mime_addpart(p->mime.get());
      curl_mime_name(mp, part.name.c_str());
      curl_mime_data(mp, part.data.data(), part.data.size());
      if (part.filename) curl_mime_filename(mp, part.filename->c_str());
      if (part.content_type) curl_mime_type(mp, part.content_type->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, p->mime.get());
  } else if (has_body || s.method == Method::Post || s.method == Method::Put) {
    // libcurl does not copy POSTFIELDS, so the empty body must be static to outlive this function.
    static const std::string kEmpty;
    const std::string& body = has_body ? *s.body : kEmpty;
    // With the size given, a body holding NUL bytes goes out whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // CUSTOMREQUEST changes only the method word; how the body is sent was settled above. A GET with
  // a body needs it because POSTFIELDS or MIMEPOST turned the request into a POST.
  switch (s.method) {
    case Method::Get:
      if (has_body || has_form) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
      break;
    case Method::Post:
      break;
    case Method::Put:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Delete:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  return p;
}

// Falls back to the address first asked for when libcurl reports none or it does not parse.
std::string effective_url(CURL* easy, const Prepared& p) {
  char* u = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &u);
  if (!u) return p.url_text;
  auto parsed = url::parse(u);
  return parsed ? shown_address(*parsed) : p.url_text;
}

}  // namespace lumivista::http::detail
