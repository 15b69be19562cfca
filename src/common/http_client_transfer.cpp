// One transfer's callbacks, body cap and temporary file, and its run.
#include "common/http_client_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "common/http_client_redirect.hpp"
#include "common/http_client_request.hpp"
#include "common/text.hpp"

namespace lumivista::http::detail {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

void discard_temp(Transfer& t) {
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  if (!t.temp.empty()) ::unlink(t.temp.c_str());
  t.temp.clear();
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

}  // namespace lumivista::http::detail
