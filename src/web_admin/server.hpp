// The web administration's server: the shared state every request handler
// receives, and the start sequence that prepares the state, builds the
// router, binds the admin port and serves until the server stops. The
// display program runs it on a thread of its own; the administration service
// runs the same code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/shared_flag.hpp"
#include "printer/store.hpp"
#include "http_server/server.hpp"
#include "web_admin/kiosk_queue.hpp"
#include "web_admin/log_target.hpp"
#include "web_admin/style_job.hpp"
#include "web_admin/system_actions.hpp"
#include "web_admin/watched_process.hpp"

namespace lumivista {
class Sleeper;
}

namespace lumivista::web_admin {

struct Peers;

using http_server::HttpLimits;
using http_server::HttpServer;

class TokenSet;
class LoginGuard;

// The printer-profile store; a handler holds the mutex across its find,
// change and save.
struct SharedPrinterStore {
  std::mutex mutex;
  PrinterStore store;
  // True while the store is the temporary fallback taken because
  // printers.json could not be read: it is then never changed or saved.
  bool fallback = false;
};

// Handed to every request: copies share the objects.
struct WebAdminState {
  ReloadFlag reload_flag;
  // The login tokens issued since this server started.
  std::shared_ptr<TokenSet> tokens;
  std::shared_ptr<SharedPrinterStore> printer_store;
  WatchedProcesses processes;
  // Wrong web-login PINs, per client and for all.
  std::shared_ptr<LoginGuard> login_guard;
  std::shared_ptr<KioskQueue> kiosk_queue;
  // The central server, the style service and the caricature service.
  std::shared_ptr<Peers> peers;
  // The styled-portrait jobs of the kiosk's captures.
  std::shared_ptr<StyleJobs> style_jobs;
  // What the system actions act on; null takes the defaults.
  std::shared_ptr<const SystemActions> system;
};

// The fallback store used after printers.json could not be read: in this
// user's private temporary folder, so other users can neither plant nor read it.
std::filesystem::path fallback_printers_path();

// The printer store of the start: printers.json with the built-in profiles
// of `config` added, or the fallback store. A read that fails for the
// moment is made again first (its pauses through `sleeper`).
std::shared_ptr<SharedPrinterStore> open_printer_store(const Config& config);
std::shared_ptr<SharedPrinterStore> open_printer_store(const Config& config, Sleeper& sleeper);

// At the start of a program that serves this site, before anything saves:
// deletes the temporary files that settings writers killed mid-save left
// beside display_settings.json and printers.json (data folder) and
// config.toml (working folder), each a whole copy that may hold the PIN hash
// or a key. A running writer's file stays.
void remove_orphan_settings_temp_files();

// Lets the owner of a serving server learn its port and stop it.
class ServerHandle {
 public:
  // The bound port; 0 until the server listens.
  int port() const;
  // Waits until the server listens or has given up; true when it listens.
  bool wait_until_listening(std::chrono::milliseconds timeout) const;
  // Stops serving; serve_web_admin then returns.
  void stop();
  // The server's ticket queue once it listens (tests and benchmarks make
  // changes through it).
  std::shared_ptr<KioskQueue> kiosk_queue() const;

 private:
  friend struct ServeSequence;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  HttpServer* server_ = nullptr;
  std::shared_ptr<KioskQueue> kiosk_queue_;
  int port_ = 0;
  bool finished_ = false;
  bool stop_requested_ = false;
};

struct ServeOptions {
  // Every IPv4 interface; tests use the loopback address.
  std::string host = "0.0.0.0";
  // Port 0 takes any free port (tests).
  std::shared_ptr<ServerHandle> handle;
  HttpLimits limits;
  // The kiosk queue's client time-out, the event streams' keep-alive and cap.
  KioskQueueOptions kiosk;
  // The remote services; none takes the addresses of config.toml.
  std::shared_ptr<Peers> peers;
  // The printer store, when the program shares it with others (the remote
  // printer choice); none opens one.
  std::shared_ptr<SharedPrinterStore> printer_store;
  // The style jobs' waits, limits and configuration file.
  StyleJobOptions style_jobs;
  // What the system actions act on; none takes this program's own.
  std::shared_ptr<const SystemActions> system;
  // The pauses between the start's reads of a file that cannot be read for
  // the moment; none sleeps for real.
  Sleeper* sleeper = nullptr;
};

// The start sequence and serving loop. Returns when binding fails or the
// server stops; every outcome is logged.
void serve_web_admin(ReloadFlag reload_flag, WatchedProcesses processes, uint16_t port,
                     const ServeOptions& options = {});

// Body of the web administration thread of the display program and the
// administration service.
void run_web_admin_server(ReloadFlag reload_flag, WatchedProcesses processes, uint16_t port);

}  // namespace lumivista::web_admin
