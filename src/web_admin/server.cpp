#include "web_admin/server.hpp"

#include <cerrno>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/moment_reads.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "platform/process.hpp"
#include "printer/scripts.hpp"
#include "web_admin/auth.hpp"
#include "web_admin/peers.hpp"
#include "web_admin/printer_store_change.hpp"
#include "web_admin/router.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;

namespace {

// printers.json, or the fallback store (the flag set) when it cannot be
// read. The store is kept for the server's life: a read that fails for the
// moment is made again first.
PrinterStore load_printer_store(bool& is_fallback, Sleeper& sleeper) {
  auto store = moment_reads::at_start([] { return PrinterStore::load(printers_json_path()); }, sleeper);
  if (store) return std::move(*store);
  is_fallback = true;
  log::warn(kWebAdminLog, "printers.json 로드 실패, 빈 스토어로 시작: {}", store.error().to_string());

  fs::path fallback = fallback_printers_path();
  // A folder that is not this user's own could hold a planted store.
  if (auto own = ensure_print_temp_dir(); !own) {
    log::warn(kWebAdminLog, "{} 사용 불가, 빈 스토어로 시작: {}", fallback.parent_path().string(),
              own.error().to_string());
    return PrinterStore{fallback, {}};
  }
  auto fallback_store = PrinterStore::load(fallback);
  if (fallback_store) return std::move(*fallback_store);
  // Without any readable store, serve an empty one at the fallback path.
  log::warn(kWebAdminLog, "{} 로드 실패, 빈 스토어로 시작: {}", fallback.string(),
            fallback_store.error().to_string());
  return PrinterStore{fallback, {}};
}

}  // namespace

// The handle's side of the start sequence.
struct ServeSequence {
  static void listening(ServerHandle* h, HttpServer* server, int port, std::shared_ptr<KioskQueue> queue) {
    if (!h) return;
    std::lock_guard l(h->mutex_);
    h->server_ = server;
    h->kiosk_queue_ = std::move(queue);
    h->port_ = port;
    if (h->stop_requested_) server->stop();
    h->changed_.notify_all();
  }
  static void finished(ServerHandle* h) {
    if (!h) return;
    std::lock_guard l(h->mutex_);
    h->server_ = nullptr;
    h->kiosk_queue_.reset();
    h->finished_ = true;
    h->changed_.notify_all();
  }
};

fs::path fallback_printers_path() { return print_temp_dir_path() / "lv_empty_printers.json"; }

namespace {

std::shared_ptr<SharedPrinterStore> load_shared_store(Sleeper& sleeper) {
  auto store = std::make_shared<SharedPrinterStore>();
  store->store = load_printer_store(store->fallback, sleeper);
  return store;
}

void add_builtin_profiles(SharedPrinterStore& store, const Config& config) {
  // The fallback store is never saved: no program would read it there.
  if (store.fallback) {
    store.store.ensure_builtin_profiles(config);
    return;
  }
  // Like every change of printers.json: under the lock between programs and
  // from what the file holds now, so a profile another program just saved stays.
  std::lock_guard lock(store.mutex);
  auto changed = change_printer_store(store, [&](PrinterStore& s) { return s.ensure_builtin_profiles(config); });
  if (!changed) {
    log::warn(kWebAdminLog, "builtin 프로파일 저장 실패: {}", changed.error().error.to_string());
    store.store.ensure_builtin_profiles(config);
  }
}

}  // namespace

void remove_orphan_settings_temp_files() {
  const std::string settings = display_settings_path().filename().string();
  const std::string printers = printers_json_path().filename().string();
  size_t removed = atomic_file::remove_orphan_temp_files(data_dir(), platform::process_running, {settings, printers}) +
                   atomic_file::remove_orphan_temp_files(".", platform::process_running, {"config.toml"});
  if (removed > 0) log::info(kWebAdminLog, "설정 임시 파일 정리: {}개 삭제", removed);
}

std::shared_ptr<SharedPrinterStore> open_printer_store(const Config& config) {
  return open_printer_store(config, Sleeper::real());
}

std::shared_ptr<SharedPrinterStore> open_printer_store(const Config& config, Sleeper& sleeper) {
  auto store = load_shared_store(sleeper);
  add_builtin_profiles(*store, config);
  return store;
}

int ServerHandle::port() const {
  std::lock_guard l(mutex_);
  return port_;
}

bool ServerHandle::wait_until_listening(std::chrono::milliseconds timeout) const {
  std::unique_lock l(mutex_);
  changed_.wait_for(l, timeout, [&] { return port_ != 0 || finished_; });
  return port_ != 0 && !finished_;
}

std::shared_ptr<KioskQueue> ServerHandle::kiosk_queue() const {
  std::lock_guard l(mutex_);
  return kiosk_queue_;
}

void ServerHandle::stop() {
  std::unique_lock l(mutex_);
  stop_requested_ = true;
  if (server_) server_->stop();
  changed_.wait(l, [&] { return finished_ || port_ == 0; });
}

void serve_web_admin(ReloadFlag reload_flag, WatchedProcesses processes, uint16_t port,
                     const ServeOptions& options) {
  std::error_code ec;
  fs::path albums = data_dir() / "albums";
  fs::create_directories(albums, ec);

  // What the start reads is kept for the server's life: its peers and
  // built-in profiles come from config.toml as it stands, never from the
  // defaults of a file that could not be read for the moment.
  Sleeper& sleeper = options.sleeper ? *options.sleeper : Sleeper::real();
  auto store = options.printer_store;
  if (!store) store = load_shared_store(sleeper);
  Config config = Config::load("config.toml", sleeper);
  if (!options.printer_store) add_builtin_profiles(*store, config);

  auto queue = KioskQueue::create(options.kiosk);
  if (!queue) {
    log::error(kWebAdminLog, "{}", queue.error().to_string());
    ServeSequence::finished(options.handle.get());
    return;
  }
  auto peers = options.peers ? options.peers : Peers::from_config(config);
  auto style_jobs = std::make_shared<StyleJobs>(*queue, peers, options.style_jobs);

  WebAdminState state{std::move(reload_flag), std::make_shared<TokenSet>(), std::move(store), std::move(processes),
                      std::make_shared<LoginGuard>(), *queue, std::move(peers), std::move(style_jobs),
                      options.system};
  auto router = std::make_shared<Router>(build_admin_router(std::move(state), albums.string()));

  HttpLimits limits = options.limits;
  limits.log_target = std::string(kWebAdminLog);
  HttpServer server(limits, [router](Request& req) { return router->plan(req); });

  // Written before the socket is bound, so also when binding fails.
  log::info(kWebAdminLog, "웹 관리 서버: http://{}:{}", options.host, port);
  auto bound = server.bind(options.host, port);
  if (!bound) {
    // Out of descriptors, the socket itself could not be made: the port is
    // not at fault.
    if (const int err = bound.error().sys_errno(); err == EMFILE || err == ENFILE) {
      log::warn(kWebAdminLog, "웹 서버 소켓을 만들 수 없음: {} — 파일 디스크립터 한도 {}개 확인",
                bound.error().to_string(), server.descriptor_limit());
    } else {
      log::warn(kWebAdminLog, "웹 서버 포트 바인드 실패 ({}): {} — config.toml [admin] port 확인", port,
                bound.error().to_string());
    }
    ServeSequence::finished(options.handle.get());
    return;
  }
  ServeSequence::listening(options.handle.get(), &server, *bound, router->state().kiosk_queue);
  server.serve();
  ServeSequence::finished(options.handle.get());
}

void run_web_admin_server(ReloadFlag reload_flag, WatchedProcesses processes, uint16_t port) {
  serve_web_admin(std::move(reload_flag), std::move(processes), port);
}

}  // namespace lumivista::web_admin
