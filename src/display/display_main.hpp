// Start-up of the display program: logging, the command-line switches, the
// keyboard lock-down, the background threads (keyboard hook, device
// registration, web administration server), the detached start of the
// printer service and the fetcher, and then the main thread's one long job:
// the kiosk window, or in display mode WebView the web-view watchdog.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/program_names.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "config/display_settings.hpp"
#include "common/shared_flag.hpp"
#include "web_admin/server.hpp"
#include "platform/process.hpp"
#include "platform/program_lock.hpp"

namespace lumivista::display {

inline constexpr std::string_view kDisplayVersion = program::kVersion;
// The admin port used when the configuration gives 0.
inline constexpr uint16_t kDefaultAdminPort = 18099;

// True when any argument, the program path included, is exactly `name`.
bool has_switch(const std::vector<std::string>& args, std::string_view name);

// Whether a process with this executable name runs.
bool is_process_running(std::string_view exe_name);

struct BackendProgram {
  std::string_view executable;
  std::string_view name;
};
inline constexpr std::array<BackendProgram, 2> kBackendPrograms{{
    {program::kPrinter, "printer"},
    {program::kFetcher, "fetcher"},
}};

// The developers' workspace folder, fixed by the build; only ever a
// candidate working folder for the backend programs. Empty when the build
// names none.
std::filesystem::path development_dir();

// The working folder for a backend program: the first of the executable's
// folder, its five nearest ancestors and the development folder that holds
// a config.toml, else the current working folder (exe_dir when that cannot
// be read).
std::filesystem::path find_backend_work_dir(const std::filesystem::path& exe_dir);
std::filesystem::path find_backend_work_dir(const std::filesystem::path& exe_dir,
                                            const std::filesystem::path& development_folder);

// Whether a copy of the program holds its lock (platform/program_lock),
// whoever started it.
bool backend_running(std::string_view exe_name);

struct BackendLaunch {
  std::filesystem::path exe_dir;             // the running executable's folder, "." when unknown
  std::filesystem::path development_folder;  // development_dir()
  std::function<bool(std::string_view)> is_running = backend_running;
  std::function<Result<pid_t>(const platform::Command&)> spawn = platform::spawn_detached;

  static BackendLaunch defaults();
};

// Starts the printer service and the fetcher detached, each under its start
// lock unless a copy runs, its executable is missing or its lock path
// cannot serve, and waits until the new copy holds its lock; every outcome
// is logged.
void start_backend_programs();
void start_backend_programs(const BackendLaunch& launch);

// The steps start-up drives, each replaceable for tests. Thread bodies run
// on plain threads that are never joined.
struct DisplayStartup {
  // The first step: this program's lock. Another copy holds it (this one
  // then ends with 0, having started nothing), or it cannot serve (ends
  // with 1); held, it is looked after while the program runs.
  std::function<platform::OwnLock()> hold_own_lock;
  // Before anything else that writes: what settings writers killed mid-save left.
  std::function<void()> remove_settings_temp_files;
  std::function<void()> keyboard_hook;
  std::function<void()> hide_taskbar;
  std::function<void()> register_device;
  std::function<void(ReloadFlag, web_admin::WatchedProcesses, uint16_t)> web_admin_server;
  std::function<void()> start_backends;
  std::function<Config()> load_config;
  std::function<DisplaySettings()> load_settings;
  std::function<void(const DisplaySettings&, const std::vector<std::string>& args)> webview_watchdog;
  std::function<Status(bool windowed, ReloadFlag reload_flag, const Config& config)> kiosk_window;
  std::ostream* out = nullptr;  // standard output

  static DisplayStartup real();
};

// The program entry; returns the process's exit code (0 unless the version
// line could not be written).
int display_main(const std::vector<std::string>& args);
int display_main(const std::vector<std::string>& args, const DisplayStartup& startup);

}  // namespace lumivista::display
