#include "common/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/url.hpp"

namespace lumivista::http {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Phrase {
  int code;
  std::string_view text;
};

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

// libcurl's global set-up is not thread-safe: done once, before any handle.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string env_either(const char* lower, const char* upper) {
  std::string v = env_text(lower);
  return v.empty() ? env_text(upper) : v;
}

// libcurl reads only the lower-case http_proxy (and its own no_proxy rules);
// the proxy is chosen here from the usual variables in both cases instead, so
// every program and test sees the same rules.
std::string proxy_for(std::string_view scheme) {
  std::string v = scheme == "https" ? env_either("https_proxy", "HTTPS_PROXY") : env_either("http_proxy", "HTTP_PROXY");
  return v.empty() ? env_either("all_proxy", "ALL_PROXY") : v;
}

}  // namespace

// Easy handles that finished a request, each with the connections it keeps
// open, so that the client's next request to the same server reuses one.
class HandlePool {
 public:
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    for (CURL* h : free_) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        CURL* h = free_.back();
        free_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // Clears every setting of the request; the open connections stay.
  void give(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < kKept) {
        free_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  static constexpr size_t kKept = 8;
  std::mutex mutex_;
  std::vector<CURL*> free_;
};

namespace {

struct PooledHandle {
  std::shared_ptr<HandlePool> pool;
  void operator()(CURL* c) const { pool->give(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// State of one transfer, filled by libcurl's callbacks.
struct Transfer {
  bool follow_redirects = false;
  const RedirectRule* redirect_rule = nullptr;
  std::string current_url;      // the address whose answer is arriving
  std::uint64_t cap = 0;
  bool download = false;
  bool skip_error_body = false;
  fs::path target;

  int status = 0;
  Headers headers;
  std::optional<std::string> location;
  bool final_head = false;      // the head of the answer we keep has arrived
  int redirect_heads = 0;       // heads of answers that libcurl followed
  std::optional<std::string> refused_redirect;  // where a refused redirect led
  bool too_large = false;
  bool stopped_on_status = false;
  std::string body;
  std::uint64_t received = 0;
  SteadyClock::time_point last_data{};

  // Download only.
  int fd = -1;
  fs::path temp;
  std::optional<Error> file_error;
};

Status open_temp(Transfer& t) {
  std::string tmpl = (t.target.parent_path() / (t.target.filename().string() + ".part-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    return fail(Error::from_errno(errno).add_context(fmt::format("could not create {}", tmpl)));
  }
  ::fchmod(fd, 0644);
  t.fd = fd;
  t.temp = tmpl;
  return ok();
}

void discard_temp(Transfer& t) {
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  if (!t.temp.empty()) ::unlink(t.temp.c_str());
  t.temp.clear();
}

// Called when the head of the answer that will be kept is complete.
bool on_final_head(Transfer& t) {
  t.final_head = true;
  t.last_data = SteadyClock::now();
  bool success = t.status >= 200 && t.status <= 299;
  if ((t.download || t.skip_error_body) && !success) {
    t.stopped_on_status = true;  // the body of another status is not read
    return false;
  }
  if (auto length = find_header(t.headers, "Content-Length")) {
    std::uint64_t n = std::strtoull(length->c_str(), nullptr, 10);
    if (n > t.cap) {
      t.too_large = true;
      return false;
    }
    // One allocation for the announced body instead of one per doubling.
    if (!t.download) t.body.reserve(static_cast<size_t>(n));
  }
  if (t.download) {
    if (auto r = open_temp(t); !r) {
      t.file_error = r.error();
      return false;
    }
  }
  return true;
}

std::string shown_address(url::Url u);

// The absolute address a Location value names, resolved against the address
// that answered the way libcurl resolves it when it follows.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) ==
          CURLUE_OK &&
      curl_url_get(h, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    out = text;
  }
  curl_free(text);
  curl_url_cleanup(h);
  return out;
}

// Whether the redirect to `location` may be followed; a refused one is
// remembered for the error text.
bool redirect_allowed(Transfer& t, const std::string& location) {
  auto target_text = resolve_location(t.current_url, location);
  auto from = url::parse(t.current_url);
  auto to = target_text ? url::parse(*target_text) : Result<url::Url>(Error("unreadable Location"));
  bool allowed = from && to && redirect_permitted(*from, *to) &&
                 (!t.redirect_rule || !*t.redirect_rule || (*t.redirect_rule)(*from, *to));
  if (!allowed) {
    t.refused_redirect = to ? shown_address(*to) : location;
    return false;
  }
  t.current_url = *target_text;
  return true;
}

size_t header_cb(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer: after a 1xx or a followed redirect, the earlier one is dropped.
    t.headers.clear();
    t.location.reset();
    t.status = 0;
    if (t.final_head) {
      // Not expected (libcurl hides proxy CONNECT answers), but never keep
      // body bytes of an earlier answer.
      t.final_head = false;
      t.body.clear();
      t.received = 0;
      discard_temp(t);
    }
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) t.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) {
    if (t.status < 200) return n;
    // libcurl follows every 3xx answer with a Location, 304 included.
    bool followed = t.follow_redirects && t.status >= 300 && t.status <= 399 && t.location;
    if (followed) {
      // Checked here, before libcurl sends the request to the new address.
      if (!redirect_allowed(t, *t.location)) return 0;
      ++t.redirect_heads;
      return n;
    }
    return on_final_head(t) ? n : 0;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(text::trim(trimmed.substr(0, colon)));
  std::string value(text::trim(trimmed.substr(colon + 1)));
  // The Location libcurl follows: the first non-empty one, its name right
  // before the colon.
  if (!t.location && !value.empty() && iequals(trimmed.substr(0, colon), "Location")) t.location = value;
  t.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t.final_head) return n;  // body of a redirect that is being followed
  if (t.received + n > t.cap) {
    t.too_large = true;
    return 0;
  }
  t.received += n;
  t.last_data = SteadyClock::now();
  if (!t.download) {
    t.body.append(data, n);
    return n;
  }
  const char* p = data;
  size_t left = n;
  while (left > 0) {
    ssize_t w = ::write(t.fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      t.file_error = Error::from_errno(errno).add_context(fmt::format("could not write {}", t.temp.string()));
      return 0;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return n;
}

// Error texts and responses show the address, but never a password in it.
std::string shown_address(url::Url u) {
  if (size_t colon = u.userinfo.find(':'); colon != std::string::npos) u.userinfo = u.userinfo.substr(0, colon) + ":***";
  return u.serialize();
}

Error builder_error(std::string cause, const std::string* url_text = nullptr) {
  Error e(std::move(cause));
  e.add_context(url_text ? fmt::format("builder error for url ({})", *url_text) : std::string("builder error"));
  return e;
}

Error body_error(std::string cause) {
  Error e(std::move(cause));
  e.add_context("error decoding response body");
  return e;
}

// CR or LF would end a header line (and so add a header, or end the
// request's head), NUL would cut the line where libcurl reads it: a name or
// value holding one refuses the whole request before anything is sent. The
// value is never shown, as it may be a key.
Status check_headers(const Headers& headers) {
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
    bool overridden = std::any_of(s.headers->begin(), s.headers->end(),
                                  [&](const auto& r) { return iequals(r.first, h.first); });
    if (!overridden) merged.push_back(h);
  }
  merged.insert(merged.end(), s.headers->begin(), s.headers->end());
  if (auto r = check_headers(merged); !r) return fail(r.error());

  p->easy = std::unique_ptr<CURL, PooledHandle>(pool->take(), PooledHandle{pool});
  if (!p->easy) return fail(builder_error("libcurl could not create a handle"));
  CURL* c = p->easy.get();
  p->request_url = p->url.without_fragment();
  t.current_url = p->request_url;
  curl_easy_setopt(c, CURLOPT_URL, p->request_url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, p->errbuf);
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
  p->no_proxy = env_either("no_proxy", "NO_PROXY");
  curl_easy_setopt(c, CURLOPT_PROXY, p->proxy.c_str());  // "" = direct, whatever libcurl would read
  curl_easy_setopt(c, CURLOPT_NOPROXY, p->no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  bool has_form = s.form && !s.form->empty();
  bool has_body = s.body != nullptr;
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& [name, value] : merged) add(value.empty() ? name + ";" : name + ": " + value);
  if (has_body || has_form) add("Expect:");  // no 100-continue round trip
  bool has_type = std::any_of(merged.begin(), merged.end(), [](const auto& h) { return iequals(h.first, "Content-Type"); });
  if ((has_body || s.method == Method::Post || s.method == Method::Put) && !has_form && !has_type) {
    add("Content-Type:");  // libcurl would otherwise claim a urlencoded form
  }
  p->header_list.reset(list);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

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
    static const std::string kEmpty;
    const std::string& body = has_body ? *s.body : kEmpty;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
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

enum class Deadline { None, Head, Read };

// Runs the transfer. Downloads drive libcurl's multi interface so that the
// head and each read have their own deadline; other requests use libcurl's
// whole-request time-out.
CURLcode run(CURL* easy, Transfer& t, Millis head_timeout, Millis read_timeout, Deadline& hit) {
  hit = Deadline::None;
  if (!t.download) return curl_easy_perform(easy);
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, easy);
  auto start = SteadyClock::now();
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      break;
    }
    std::optional<SteadyClock::time_point> deadline;
    if (!t.final_head && head_timeout.count() > 0) deadline = start + head_timeout;
    if (t.final_head && read_timeout.count() > 0) deadline = t.last_data + read_timeout;
    int wait_ms = 1000;
    if (deadline) {
      auto now = SteadyClock::now();
      if (now >= *deadline) {
        hit = t.final_head ? Deadline::Read : Deadline::Head;
        code = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      auto left = std::chrono::ceil<Millis>(*deadline - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return code;
}

// The error for a transfer that did not end well, or none when its outcome is
// a usable answer.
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
  if (code == CURLE_OK || t.stopped_on_status) return std::nullopt;
  if (t.file_error) return *t.file_error;
  if (t.too_large) return body_error(fmt::format("response body exceeds the limit of {} bytes", t.cap));
  std::string cause = p.errbuf[0] ? std::string(p.errbuf) : std::string(curl_easy_strerror(code));
  if (t.final_head) return body_error(cause);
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

std::string effective_url(CURL* easy, const Prepared& p) {
  char* u = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &u);
  if (!u) return p.url_text;
  auto parsed = url::parse(u);
  return parsed ? shown_address(*parsed) : p.url_text;
}

Status finish_download(Transfer& t) {
  if (::fsync(t.fd) != 0 || ::close(t.fd) != 0) {
    int err = errno;
    t.fd = -1;
    discard_temp(t);
    return fail(Error::from_errno(err).add_context(fmt::format("could not write {}", t.target.string())));
  }
  t.fd = -1;
  if (::rename(t.temp.c_str(), t.target.c_str()) != 0) {
    int err = errno;
    discard_temp(t);
    return fail(Error::from_errno(err).add_context(fmt::format("could not rename to {}", t.target.string())));
  }
  t.temp.clear();
  fs::path dir = t.target.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

}  // namespace

bool redirect_permitted(const url::Url& from, const url::Url& to) {
  if (!to.is_http()) return false;
  return !(from.scheme == "https" && to.scheme == "http");
}

std::optional<std::string_view> reason_phrase(int status) {
  for (const auto& p : kPhrases) {
    if (p.code == status) return p.text;
  }
  return std::nullopt;
}

std::string status_line(int status) {
  return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

FormPart FormPart::text(std::string name, std::string value) {
  return FormPart{std::move(name), std::move(value), std::nullopt, std::nullopt};
}

FormPart FormPart::file(std::string name, std::string bytes, std::string filename, std::string content_type) {
  return FormPart{std::move(name), std::move(bytes), std::move(filename), std::move(content_type)};
}

Status Response::error_for_status() const {
  if (status >= 400 && status <= 499) {
    return fail("HTTP status client error ({}) for url ({})", status_line(), url);
  }
  if (status >= 500 && status <= 599) {
    return fail("HTTP status server error ({}) for url ({})", status_line(), url);
  }
  return ok();
}

Client::Client(ClientOptions options)
    : options_(std::make_shared<const ClientOptions>(std::move(options))), pool_(std::make_shared<HandlePool>()) {}

Client Client::with_timeout(Millis timeout) {
  ClientOptions options;
  options.timeout = timeout;
  auto built = build(std::move(options));
  return built ? std::move(*built) : Client();
}

Result<Client> Client::build(ClientOptions options) {
  if (options.timeout.count() < 0 || options.connect_timeout.count() < 0 || options.max_redirects < 0) {
    return fail(builder_error("negative time-out or redirect limit"));
  }
  if (auto r = check_headers(options.default_headers); !r) return fail(r.error());
  if (global_init() != CURLE_OK) return fail(builder_error("libcurl could not be initialised"));
  return Client(std::move(options));
}

Result<Response> Client::send(const Request& request) const {
  const ClientOptions& opts = *options_;
  Transfer t;
  t.follow_redirects = opts.follow_redirects;
  t.redirect_rule = &opts.redirect_rule;
  t.cap = request.max_body_bytes.value_or(opts.max_body_bytes);
  t.skip_error_body = !request.read_error_body;
  Settings s;
  s.method = request.method;
  s.headers = &request.headers;
  s.body = request.body ? &*request.body : nullptr;
  s.form = &request.form;
  s.timeout = request.timeout.value_or(opts.timeout);
  s.connect_timeout = request.connect_timeout.value_or(opts.connect_timeout);
  auto prepared = prepare(opts, pool_, request.url, s, t);
  if (!prepared) return fail(prepared.error());
  Prepared& p = **prepared;

  Deadline hit;
  CURLcode code = run(p.easy.get(), t, s.timeout, s.timeout, hit);
  auto error = classify(p, t, code, hit, s.timeout, s.timeout);
  if (error && !t.final_head) return fail(std::move(*error));

  Response r;
  r.status = t.status;
  r.headers = std::move(t.headers);
  r.url = effective_url(p.easy.get(), p);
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

Result<DownloadResult> Client::download_to_file(std::string_view url, const fs::path& target,
                                                const DownloadOptions& options) const {
  const ClientOptions& opts = *options_;
  Transfer t;
  t.follow_redirects = opts.follow_redirects;
  t.redirect_rule = &opts.redirect_rule;
  t.cap = options.max_bytes.value_or(opts.max_download_bytes);
  t.download = true;
  t.target = target;
  Millis head_timeout = options.timeout.value_or(opts.timeout);
  Millis read_timeout = options.read_timeout.value_or(head_timeout);
  Settings s;
  s.headers = &options.headers;
  s.connect_timeout = opts.connect_timeout;  // no whole-request limit: deadlines are kept by run()
  auto prepared = prepare(opts, pool_, url, s, t);
  if (!prepared) return fail(prepared.error());
  Prepared& p = **prepared;

  Deadline hit;
  CURLcode code = run(p.easy.get(), t, head_timeout, read_timeout, hit);
  auto error = classify(p, t, code, hit, head_timeout, read_timeout);
  if (error) {
    discard_temp(t);
    return fail(std::move(*error));
  }
  DownloadResult r;
  r.status = t.status;
  r.headers = std::move(t.headers);
  if (t.stopped_on_status) return r;
  if (t.fd < 0) {
    // A 2xx answer whose head never reached the callback as final (should
    // not happen); nothing was written.
    return r;
  }
  if (auto fin = finish_download(t); !fin) return fail(fin.error());
  r.bytes = t.received;
  r.written = true;
  return r;
}

}  // namespace lumivista::http
