#include "web_admin/server.hpp"

#include <sys/socket.h>

#include <httplib.h>

#include <cerrno>
#include <system_error>

#include "common/log.hpp"
#include "config/config.hpp"
#include "config/display_settings.hpp"
#include "web_admin/router.hpp"
#include "printer/scripts.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "lumivista::gui::web_admin";

std::string errno_text(int err) {
  return err == 0 ? std::string("bind failed") : std::error_code(err, std::generic_category()).message();
}

PrinterStore load_printer_store() {
  auto store = PrinterStore::load(printers_json_path());
  if (store) return std::move(*store);
  log::warn(kLog, "printers.json 로드 실패, 빈 스토어로 시작: {}", store.error().to_string());

  fs::path fallback = fallback_printers_path();
  // A folder that is not this user's own could hold a planted store.
  if (auto own = ensure_print_temp_dir(); !own) {
    log::warn(kLog, "{} 사용 불가, 빈 스토어로 시작: {}", fallback.parent_path().string(), own.error().to_string());
    return PrinterStore{fallback, {}};
  }
  auto fallback_store = PrinterStore::load(fallback);
  if (fallback_store) return std::move(*fallback_store);
  // Without any readable store, serve an empty one at the fallback path.
  log::warn(kLog, "{} 로드 실패, 빈 스토어로 시작: {}", fallback.string(), fallback_store.error().to_string());
  return PrinterStore{fallback, {}};
}

Request from_library(const httplib::Request& req) {
  Request out;
  out.method = req.method;
  out.target = req.target;
  for (const auto& [name, value] : req.headers) {
    // The library adds the peer's address as headers of its own.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT") continue;
    out.headers.add(name, value);
  }
  out.remote_addr = req.remote_addr;
  out.body = req.body;
  return out;
}

void write_reply(Reply reply, httplib::Response& res) {
  res.status = reply.status;
  std::string content_type = reply.headers.value("Content-Type");
  for (const auto& [name, value] : reply.headers.items()) {
    if (!same_header_name(name, "Content-Type") || !reply.stream) res.headers.emplace(name, value);
  }
  if (!reply.stream) {
    res.body = std::move(reply.body);
    return;
  }
  struct Sink : ReplySink {
    explicit Sink(httplib::DataSink& s) : sink(s) {}
    bool write(std::string_view bytes) override { return sink.write(bytes.data(), bytes.size()); }
    httplib::DataSink& sink;
  };
  auto stream = reply.stream;
  if (stream->length) {
    res.set_content_provider(static_cast<size_t>(*stream->length), content_type,
                             [stream](size_t, size_t, httplib::DataSink& sink) {
                               Sink s(sink);
                               return stream->produce(s);
                             });
  } else {
    res.set_chunked_content_provider(content_type, [stream](size_t, httplib::DataSink& sink) {
      Sink s(sink);
      bool ok = stream->produce(s);
      sink.done();
      return ok;
    });
  }
}

}  // namespace

fs::path fallback_printers_path() { return print_temp_dir_path() / "lv_empty_printers.json"; }

int ServerHandle::port() const {
  std::lock_guard l(mutex_);
  return port_;
}

bool ServerHandle::wait_until_listening(std::chrono::milliseconds timeout) const {
  std::unique_lock l(mutex_);
  changed_.wait_for(l, timeout, [&] { return port_ != 0 || finished_; });
  return port_ != 0 && !finished_;
}

void ServerHandle::stop() {
  std::unique_lock l(mutex_);
  stop_requested_ = true;
  // The library ignores a stop that comes before its accept loop runs, so
  // keep asking until serving has ended.
  while (server_ && !finished_) {
    if (server_->is_running()) server_->stop();
    changed_.wait_for(l, std::chrono::milliseconds(5));
  }
}

void serve_web_admin(ReloadFlag reload_flag, WatchedProcesses processes, uint16_t port,
                     const ServeOptions& options) {
  std::error_code ec;
  fs::path albums = data_dir() / "albums";
  fs::create_directories(albums, ec);

  auto store = std::make_shared<SharedPrinterStore>();
  store->store = load_printer_store();

  Config config = Config::load("config.toml");
  if (store->store.ensure_builtin_profiles(config)) {
    if (auto saved = store->store.save(); !saved) {
      log::warn(kLog, "builtin 프로파일 저장 실패: {}", saved.error().to_string());
    }
  }

  WebAdminState state{std::move(reload_flag), std::make_shared<TokenSet>(), std::move(store), std::move(processes)};
  auto router = std::make_shared<Router>(build_admin_router(std::move(state), albums.string()));

  log::info(kLog, "웹 관리 서버: http://{}:{}", options.host, port);

  httplib::Server server;
  // Without SO_REUSEPORT a second server on the same port is refused instead
  // of silently sharing it.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto dispatch = [router](const httplib::Request& req, httplib::Response& res) {
    // Byte ranges are the static folders' own business.
    const_cast<httplib::Request&>(req).ranges.clear();
    Request request = from_library(req);
    write_reply(router->handle(request), res);
  };
  // Every path reaches the router, which matches on the raw target itself.
  const std::string any = "[\\s\\S]*";
  server.Get(any, dispatch);
  server.Post(any, dispatch);
  server.Put(any, dispatch);
  server.Patch(any, dispatch);
  server.Delete(any, dispatch);
  server.Options(any, dispatch);

  errno = 0;
  int bound = 0;
  if (port == 0) {
    bound = server.bind_to_any_port(options.host);
  } else {
    bound = server.bind_to_port(options.host, port) ? port : -1;
  }
  if (bound <= 0) {
    int err = errno;
    log::warn(kLog, "웹 서버 포트 바인드 실패 ({}): {} — config.toml [admin] port 확인", port, errno_text(err));
    if (options.handle) {
      std::lock_guard l(options.handle->mutex_);
      options.handle->finished_ = true;
      options.handle->changed_.notify_all();
    }
    return;
  }

  if (options.handle) {
    std::lock_guard l(options.handle->mutex_);
    options.handle->server_ = &server;
    options.handle->port_ = bound;
    options.handle->changed_.notify_all();
  }
  bool stop_requested = false;
  if (options.handle) {
    std::lock_guard l(options.handle->mutex_);
    stop_requested = options.handle->stop_requested_;
  }
  if (!stop_requested) {
    errno = 0;
    if (!server.listen_after_bind()) log::warn(kLog, "웹 서버 오류: {}", errno_text(errno));
  }
  if (options.handle) {
    std::lock_guard l(options.handle->mutex_);
    options.handle->server_ = nullptr;
    options.handle->finished_ = true;
    options.handle->changed_.notify_all();
  }
}

void run_web_admin_server(ReloadFlag reload_flag, WatchedProcesses processes, uint16_t port) {
  serve_web_admin(std::move(reload_flag), std::move(processes), port);
}

}  // namespace lumivista::web_admin
