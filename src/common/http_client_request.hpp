// Internal to the HTTP client (http_client.cpp and the http_client_* files
// beside it); callers include http_client.hpp.
//
// A request made ready on an easy handle from the pool: the address checked
// and shown without its password, the client's and the request's headers
// merged and checked, the body or form, the method, the time-outs, TLS, the
// proxy, and libcurl's callbacks pointed at the transfer.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/http_client.hpp"
#include "common/http_client_pool.hpp"
#include "common/url.hpp"

namespace lumivista::http::detail {

struct Transfer;

// Header names compare without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b);

// Error texts and responses show the address, but never a password in it.
std::string shown_address(url::Url u);

// CR or LF would end a header line (and so add a header, or end the
// request's head), NUL would cut the line where libcurl reads it: a name or
// value holding one refuses the whole request before anything is sent. The
// value is never shown, as it may be a key.
Status check_headers(const Headers& headers);

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Everything a request needs that must outlive curl_easy_perform.
struct Prepared {
  url::Url url;
  std::string url_text;  // as shown in error texts
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::string request_url, proxy, no_proxy;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Last, so that it goes back to the pool (and forgets the pointers above)
  // before they are freed.
  std::unique_ptr<CURL, PooledHandle> easy;
};

struct Settings {
  Method method = Method::Get;
  const Headers* headers = nullptr;
  const std::string* body = nullptr;
  const std::vector<FormPart>* form = nullptr;
  Millis timeout{0};
  Millis connect_timeout{0};
};

Result<std::unique_ptr<Prepared>> prepare(const ClientOptions& opts, const std::shared_ptr<HandlePool>& pool,
                                          std::string_view address, const Settings& s, Transfer& t);

// The address that answered (after redirects), as shown.
std::string effective_url(CURL* easy, const Prepared& p);

}  // namespace lumivista::http::detail
