// config.toml: the kiosk's static configuration, loaded with a fallback.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/settings_lock.hpp"

namespace lumivista {

class Sleeper;

// [bixolon]: label printer settings; also the label and serial settings a
// driver is built with.
struct BixolonConfig {
  std::string cups_printer_name;
  uint32_t label_width = 0;
  uint32_t label_height = 0;
  uint8_t density = 0;
  uint8_t speed = 0;
  uint32_t gap = 0;
  std::string com_port = "COM1";
  uint32_t baud_rate = 115200;

  static BixolonConfig defaults();
  static std::string default_com_port() { return "COM1"; }
  // Density at most 20, speed at most 6.
  BixolonConfig clamped() const;

  bool operator==(const BixolonConfig&) const = default;
};

// [image_processing]: the print-image pipeline's settings.
struct ImageProcessingConfig {
  float gamma = 0.8f;
  float contrast = 1.4f;
  float edge_strength = 1.2f;
  bool enable_dithering = true;
  bool enable_edge_enhancement = true;
  bool skip_resize = false;

  bool operator==(const ImageProcessingConfig&) const = default;
};

// [woosim]: serial receipt-printer tuning values, carried unchanged.
struct WoosimConfig {
  uint32_t max_image_width = 384;
  uint64_t command_delay_ms = 150;
  uint64_t image_delay_ms = 400;
  uint32_t max_retry_count = 3;

  bool operator==(const WoosimConfig&) const = default;
};

// [push_print]: the push-print server connection.
struct PushPrintConfig {
  std::string server_url = default_server_url();
  std::string device_id;
  std::string location = default_location();
  uint64_t poll_interval_secs = 60;
  uint64_t cooldown_ms = 3000;

  static std::string default_server_url();
  static std::string default_location();

  bool operator==(const PushPrintConfig&) const = default;
};

// [admin]: the web administration's port.
struct AdminConfig {
  uint16_t port = 18099;
  // The port served: a configured 0 means the default too.
  uint16_t effective_port() const { return port == 0 ? 18099 : port; }
  bool operator==(const AdminConfig&) const = default;
};

// The installation's own settings follow [admin], each section written only
// when the file has it; a missing section or key reads as the built-in value.

// [central]: the central server (album sync, store setup, sessions, the
// fetcher's image base, the update manifest).
struct CentralConfig {
  std::string base_url = default_base_url();
  // https, scheme and host, no trailing "/".
  static std::string default_base_url();
  bool operator==(const CentralConfig&) const = default;
};

// [kiosk]: what the kiosk screen shows of the venue.
struct KioskConfig {
  std::string brand_text = default_brand_text();
  static std::string default_brand_text();
  bool operator==(const KioskConfig&) const = default;
};

// [style]: the style service and the mail domain of its key registration.
struct StyleConfig {
  std::string base_url = default_base_url();
  std::string mail_domain = default_mail_domain();
  // A host followed by "/api/v1/ipp".
  static std::string default_base_url();
  static std::string default_mail_domain();
  bool operator==(const StyleConfig&) const = default;
};

// [caricature]: the caricature service (the stores' bundle configuration).
struct CaricatureConfig {
  std::string base_url = default_base_url();
  // A host followed by "/api/caricature".
  static std::string default_base_url();
  bool operator==(const CaricatureConfig&) const = default;
};

struct Config;

// Why Config::update wrote nothing: the file exists but is not a readable
// configuration (`unreadable`), or saving failed.
struct ConfigUpdateError {
  Error error;
  bool unreadable = false;
};

struct Config {
  BixolonConfig bixolon = BixolonConfig::defaults();
  ImageProcessingConfig image_processing;
  WoosimConfig woosim;
  std::optional<PushPrintConfig> push_print;
  AdminConfig admin;
  std::optional<CentralConfig> central;
  std::optional<KioskConfig> kiosk;
  std::optional<StyleConfig> style;
  std::optional<CaricatureConfig> caricature;

  // The values in effect: the section's, else the built-in ones.
  CentralConfig central_or_default() const { return central.value_or(CentralConfig{}); }
  KioskConfig kiosk_or_default() const { return kiosk.value_or(KioskConfig{}); }
  StyleConfig style_or_default() const { return style.value_or(StyleConfig{}); }
  CaricatureConfig caricature_or_default() const { return caricature.value_or(CaricatureConfig{}); }

  // The fallback configuration.
  static Config fallback() { return Config{}; }

  // Reads `name` (working folder, else beside the executable) for a
  // program's start; never fails: a missing or unusable file logs a warning
  // and gives the fallback. A read that fails for the moment is made again
  // first (moment_reads::at_start, its pauses through `sleeper`), and only
  // one that keeps failing gives the fallback, said in one line.
  static Config load(const std::filesystem::path& name);
  static Config load(const std::filesystem::path& name, Sleeper& sleeper);
  // The same, but a read that kept failing for the moment is the error of
  // its last try (said in the same one line): for a start that must not act
  // on the fallback then, such as one that would make a new device id.
  static Result<Config> load_patiently(const std::filesystem::path& name, Sleeper& sleeper);
  // The same, but a read that failed for the moment (no descriptor or no
  // memory to be had) is an error, said once while it lasts: the fallback
  // must not stand for the file then. A missing or unusable file still
  // gives the fallback. For what answers a request.
  static Result<Config> try_load(const std::filesystem::path& name);
  // The same search and reading, but a file that is missing or cannot be
  // read as a configuration is an error, so a writer never replaces an
  // operator's file with the fallback.
  static Result<Config> read(const std::filesystem::path& name);
  // The file `load` and `read` use for `name`: the working folder's when it
  // exists, else the one beside the executable when that exists, else `name`.
  static std::filesystem::path locate(const std::filesystem::path& name);
  // Writes the whole record as TOML.
  static Status save(const Config& config, const std::filesystem::path& path);
  // Changes the file `locate` finds for `name` (or `name` when there is none,
  // starting from the fallback) and saves it through a temporary file, all
  // under the file's lock, so two writers, in one program or in two, never
  // undo each other's change. A file that exists but cannot be read is left
  // alone, and so is one whose lock could not be taken for the moment (both
  // `unreadable`).
  // Gives the configuration saved.
  static std::expected<Config, ConfigUpdateError> update(const std::filesystem::path& name,
                                                         const std::function<void(Config&)>& change);
  // The lock of one configuration file, in this process and between
  // programs, held by every read-change-save of it.
  static SettingsLock lock_file(const std::filesystem::path& path);

  bool operator==(const Config&) const = default;
};

// The TOML text that Config::save writes: tables and keys in fixed order.
std::string config_to_toml(const Config& config);

}  // namespace lumivista
