// The operator's settings in display_settings.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "config/data_dir.hpp"
#include "config/settings_lock.hpp"

namespace lumivista {

enum class KioskMode : uint8_t { Album, Print, Both };
enum class PhotoLayout : uint8_t { Single, Double, DoubleH, Quad, Caricature };
enum class ScreenRotation : uint8_t { Portrait, Landscape, PortraitFlipped, LandscapeFlipped };
enum class QrMode : uint8_t { Off, Album, Each, Both };
enum class PrintMode : uint8_t { Race, NarrowFirst, WideOnly };
enum class DisplayMode : uint8_t { Slideshow, WebView };

// Every name of an enumeration, the n-th naming the n-th value: the names the
// settings file is read and written with, and all a page may choose from.
template <class E>
std::span<const std::string_view> enum_names();
template <>
std::span<const std::string_view> enum_names<KioskMode>();
template <>
std::span<const std::string_view> enum_names<PhotoLayout>();
template <>
std::span<const std::string_view> enum_names<ScreenRotation>();
template <>
std::span<const std::string_view> enum_names<QrMode>();
template <>
std::span<const std::string_view> enum_names<PrintMode>();
template <>
std::span<const std::string_view> enum_names<DisplayMode>();

// The name a value is read and written with.
template <class E>
std::string_view enum_name(E v) {
  return enum_names<E>()[static_cast<size_t>(v)];
}

struct DisplaySettings {
  KioskMode mode = KioskMode::Print;
  std::string album_code;
  PhotoLayout layout = PhotoLayout::Single;
  std::string location;
  std::string pin_hash;
  std::string api_key;
  ScreenRotation rotation = ScreenRotation::Portrait;
  uint64_t slideshow_interval_secs = 5;
  QrMode qr_mode = QrMode::Album;
  std::string wifi_ssid;
  std::string wifi_password;
  std::string ap_password;
  bool ap_enabled = true;
  uint64_t sync_interval_secs = 60;
  std::string device_id;
  std::string location_id;
  std::string display_name;
  std::optional<std::string> help_image_filename;
  PrintMode print_mode = PrintMode::Race;
  DisplayMode display_mode = DisplayMode::Slideshow;
  std::string webview_url;
  bool kiosk_resize_photo = false;
  std::string kiosk_album_location;

  static DisplaySettings defaults() { return DisplaySettings{}; }

  // The file's record, or the defaults; never fails, never writes. Only a
  // file that does not parse is logged: once by the process while it stays
  // so (again when the failure's text changes), and once when it parses again.
  static DisplaySettings load();
  // The same, but a read that failed for the moment (no descriptor or no
  // memory to be had) fails, said once while it lasts, its error naming the
  // file: no default may stand for the file then.
  static Result<DisplaySettings> try_load();
  // The same for a program's start, which keeps what it reads: a read that
  // fails for the moment is made again first (moment_reads::at_start, its
  // pauses through `sleeper`), and only one that keeps failing gives the
  // defaults, said in one line.
  static DisplaySettings load_at_start(Sleeper& sleeper = Sleeper::real());
  static Result<DisplaySettings> parse(std::string_view text);
  // Saves the record whole. A file that is there but cannot be read as
  // settings is never replaced: it still holds the PIN hash and passwords.
  static Status save(const DisplaySettings& settings);

  // One change of the file (defined below): its lock held and the file read
  // once. The one lock of display_settings.json is held by every
  // load-change-save of the file, in this process and between programs, so
  // the web administration's handlers, the kiosk screen and the other
  // program's web administration cannot undo each other's changes.
  class Edit;
  static Edit edit();
  // Loads, changes and saves the settings as one edit; gives what was saved.
  // The change must not wait on anything slow.
  static Result<DisplaySettings> update(const std::function<void(DisplaySettings&)>& change);
  std::string to_json_text() const;

  // Makes "win-<computer name>-<ms since 1970 mod 2^32>" when device_id is empty
  // and saves it. Gives the save's outcome (success when there was an id): a
  // new id that could not be stored must not be used, as the next run would
  // make another.
  static Status ensure_device_id(DisplaySettings& settings, const Clock& clock = Clock::system());
  static Status ensure_device_id(Edit& edit, const Clock& clock = Clock::system());

  bool operator==(const DisplaySettings&) const = default;
};

class DisplaySettings::Edit {
 public:
  // The file's record, or the defaults when there is none or it cannot be
  // read (a file that does not parse is logged, as by load, and so is a
  // read that failed for the moment).
  DisplaySettings settings;

  // Saves `settings` whole, without reading the file again. Refused, the
  // file left as it is, when it was there but could not be read as settings,
  // or could not be read or locked for the moment.
  Status save() const;
  // Why save() would be refused; none when it may save.
  const std::optional<Error>& refusal() const { return unreadable_; }

 private:
  friend struct DisplaySettings;
  Edit(SettingsLock lock, DisplaySettings read, std::optional<Error> unreadable)
      : settings(std::move(read)), lock_(std::move(lock)), unreadable_(std::move(unreadable)) {}

  SettingsLock lock_;
  std::optional<Error> unreadable_;
};

}  // namespace lumivista
