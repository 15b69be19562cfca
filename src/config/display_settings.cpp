#include "config/display_settings.hpp"

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/moment_reads.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"

namespace lumivista {

namespace {

constexpr const char* kTarget = "lumivista::display::settings";

using namespace std::string_view_literals;
constexpr std::array kKioskModes = {"Album"sv, "Print"sv, "Both"sv};
constexpr std::array kLayouts = {"Single"sv, "Double"sv, "DoubleH"sv, "Quad"sv, "Caricature"sv};
constexpr std::array kRotations = {"Portrait"sv, "Landscape"sv, "PortraitFlipped"sv, "LandscapeFlipped"sv};
constexpr std::array kQrModes = {"Off"sv, "Album"sv, "Each"sv, "Both"sv};
constexpr std::array kPrintModes = {"Race"sv, "NarrowFirst"sv, "WideOnly"sv};
constexpr std::array kDisplayModes = {"Slideshow"sv, "WebView"sv};

using S = DisplaySettings;

// The 23 keys in file order; the first eight are required, and the positional
// form must give at least those.
const json_record::Record<DisplaySettings>& settings_record() {
  using json_record::optional, json_record::required;
  static const json_record::Record<DisplaySettings> record(
      json_record::Form("struct DisplaySettings").positional(8),
      {
          required("mode", &S::mode, kKioskModes),
          required("album_code", &S::album_code),
          required("layout", &S::layout, kLayouts),
          required("location", &S::location),
          required("pin_hash", &S::pin_hash),
          required("api_key", &S::api_key),
          required("rotation", &S::rotation, kRotations),
          required("slideshow_interval_secs", &S::slideshow_interval_secs),
          optional("qr_mode", &S::qr_mode, kQrModes),
          optional("wifi_ssid", &S::wifi_ssid),
          optional("wifi_password", &S::wifi_password),
          optional("ap_password", &S::ap_password),
          optional("ap_enabled", &S::ap_enabled),
          optional("sync_interval_secs", &S::sync_interval_secs),
          optional("device_id", &S::device_id),
          optional("location_id", &S::location_id),
          optional("display_name", &S::display_name),
          optional("help_image_filename", &S::help_image_filename),
          optional("print_mode", &S::print_mode, kPrintModes),
          optional("display_mode", &S::display_mode, kDisplayModes),
          optional("webview_url", &S::webview_url),
          optional("kiosk_resize_photo", &S::kiosk_resize_photo),
          optional("kiosk_album_location", &S::kiosk_album_location),
      });
  return record;
}

}  // namespace

template <>
std::span<const std::string_view> enum_names<KioskMode>() { return kKioskModes; }
template <>
std::span<const std::string_view> enum_names<PhotoLayout>() { return kLayouts; }
template <>
std::span<const std::string_view> enum_names<ScreenRotation>() { return kRotations; }
template <>
std::span<const std::string_view> enum_names<QrMode>() { return kQrModes; }
template <>
std::span<const std::string_view> enum_names<PrintMode>() { return kPrintModes; }
template <>
std::span<const std::string_view> enum_names<DisplayMode>() { return kDisplayModes; }

Result<DisplaySettings> DisplaySettings::parse(std::string_view text) { return settings_record().parse(text); }

std::string DisplaySettings::to_json_text() const { return settings_record().text(*this); }

namespace {

// Why a settings file that exists gave no record: it could not be read (or
// is not UTF-8), or it does not parse.
struct Unusable {
  Error error;
  bool parse = false;
};

// A file that does not parse stays so until someone mends it, and every
// reader meets it, the kiosk screen on every frame: its warning is said once
// by the process, again when its text changes, and its end once, when the
// file parses again. Readers in several threads share it.
class ParseWarning {
 public:
  void failed(const std::filesystem::path& path, const Error& error) {
    std::string text = error.to_string();
    if (states_.holds(path.string(), text)) log::warn(kTarget, "설정 파싱 실패: {} — 기본값 사용", text);
  }
  void parsed(const std::filesystem::path& path) {
    if (states_.over(path.string())) log::info(kTarget, "설정 파일 다시 읽음 — 파일 설정 사용");
  }

 private:
  log::LastingStates states_;
};

// Kept to the process's very end: the kiosk's threads still read then.
ParseWarning& parse_warning() {
  static auto* warning = new ParseWarning();
  return *warning;
}

enum class Reader { Quiet, Tells };

// The file's record; the defaults when there is no file. A reader that
// tells has a parse failure, and a read that failed for the moment, warned
// of (and their ends said) as above.
std::expected<DisplaySettings, Unusable> read_settings_file(const std::filesystem::path& path, Reader reader) {
  auto text = atomic_file::read(path, atomic_file::kMaxSettingsFileBytes);
  const bool tells = reader == Reader::Tells;
  if (!text && failed_for_the_moment(text.error())) {
    if (tells) moment_reads::failed(kTarget, path, text.error());
    return std::unexpected(Unusable{text.error()});
  }
  if (tells) moment_reads::read(kTarget, path);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) return DisplaySettings::defaults();
    return std::unexpected(Unusable{text.error()});
  }
  if (!text::is_valid_utf8(*text)) return std::unexpected(Unusable{Error("stream did not contain valid UTF-8")});
  auto parsed = DisplaySettings::parse(*text);
  if (!parsed) {
    if (tells) parse_warning().failed(path, parsed.error());
    return std::unexpected(Unusable{parsed.error(), true});
  }
  if (tells) parse_warning().parsed(path);
  return std::move(*parsed);
}

// What a save must not write over: a file that is there, but whose record
// could not be read. Anything else (no file, a folder in its place) leaves
// the write to succeed or fail by itself. A read or a look that failed for
// the moment tells nothing of what is there, so it is never taken for no file.
std::optional<Error> unreadable_file(const std::filesystem::path& path,
                                     const std::expected<DisplaySettings, Unusable>& read) {
  if (read) return std::nullopt;
  const Error& error = read.error().error;
  if (failed_for_the_moment(error)) return error;
  auto looked = atomic_file::look(path, atomic_file::Links::Follow);
  if (!looked) return failed_for_the_moment(looked.error()) ? std::optional<Error>(looked.error()) : std::nullopt;
  if (looked->standing != atomic_file::Standing::File) return std::nullopt;
  return error;
}

// Writes the record whole through a temporary file of this writer's own.
Status write_settings(const std::filesystem::path& path, const DisplaySettings& settings,
                      const std::optional<Error>& unreadable) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::from_error_code(ec));
  if (unreadable) {
    Error e = *unreadable;
    e.add_context(fmt::format("설정 파일을 읽을 수 없어 덮어쓰지 않음: {}", path.string()));
    return fail(std::move(e));
  }
  std::string text = settings.to_json_text();
  // Each writer has a temporary name of its own, so two programs saving at
  // the same moment cannot write into one temporary file. The file holds
  // the PIN hash and the network passwords: owner-only.
  auto temp = atomic_file::write_temp_for(path, text, 0600);
  if (!temp) return fail(std::move(temp.error()).add_context("설정 임시파일 쓰기 실패"));
  atomic_file::keep_owner(*temp, path);
  if (auto s = atomic_file::replace(*temp, path); !s) {
    std::filesystem::remove(*temp, ec);
    return std::move(s).context("설정 파일 교체 실패");
  }
  log::info(kTarget, "설정 저장: {}", path.string());
  return ok();
}

SettingsLock lock_file() {
  static std::mutex mutex;
  return lock_settings_file(mutex, display_settings_path());
}

// The id made for an empty device_id, logged; false when there was one.
bool make_device_id(DisplaySettings& settings, const Clock& clock) {
  if (!settings.device_id.empty()) return false;
  std::string name = "win";
  if (auto n = platform::computer_name()) name = text::to_lower(*n);
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  uint32_t number = since < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(since) % 4294967296ull);
  settings.device_id = fmt::format("win-{}-{:08}", name, number);
  log::info(kTarget, "device_id 생성: {}", settings.device_id);
  return true;
}

}  // namespace

DisplaySettings DisplaySettings::load() {
  auto settings = try_load();
  if (!settings) return defaults();
  return std::move(*settings);
}

DisplaySettings DisplaySettings::load_at_start(Sleeper& sleeper) {
  auto settings = moment_reads::at_start([] { return try_load(); }, sleeper);
  if (!settings) {
    log::warn(kTarget, "설정 파일을 읽지 못해 기본값으로 시작: {}", settings.error().to_string());
    return defaults();
  }
  return std::move(*settings);
}

Result<DisplaySettings> DisplaySettings::try_load() {
  const auto path = display_settings_path();
  auto settings = read_settings_file(path, Reader::Tells);
  if (settings) return std::move(*settings);
  const Error& error = settings.error().error;
  if (failed_for_the_moment(error)) return moment_reads::failure(path, error);
  return defaults();
}

Status DisplaySettings::save(const DisplaySettings& settings) {
  auto path = display_settings_path();
  return write_settings(path, settings, unreadable_file(path, read_settings_file(path, Reader::Quiet)));
}

DisplaySettings::Edit DisplaySettings::edit() {
  auto lock = lock_file();
  auto path = display_settings_path();
  auto read = read_settings_file(path, Reader::Tells);
  // A lock that could not be taken for the moment would leave the change to
  // undo another program's: the save is refused as for a file not read.
  std::optional<Error> refused = lock.moment_failure;
  if (read) return Edit(std::move(lock), std::move(*read), std::move(refused));
  auto unreadable = unreadable_file(path, read);
  return Edit(std::move(lock), defaults(), unreadable ? std::move(unreadable) : std::move(refused));
}

Status DisplaySettings::Edit::save() const { return write_settings(display_settings_path(), settings, unreadable_); }

Result<DisplaySettings> DisplaySettings::update(const std::function<void(DisplaySettings&)>& change) {
  Edit edit = DisplaySettings::edit();
  change(edit.settings);
  if (auto saved = edit.save(); !saved) return std::move(saved.error());
  return std::move(edit.settings);
}

Status DisplaySettings::ensure_device_id(DisplaySettings& settings, const Clock& clock) {
  if (!make_device_id(settings, clock)) return ok();
  return save(settings);
}

Status DisplaySettings::ensure_device_id(Edit& edit, const Clock& clock) {
  // A save that will be refused stores no id: none is made, nor said, for it.
  if (edit.settings.device_id.empty() && edit.refusal()) return edit.save();
  if (!make_device_id(edit.settings, clock)) return ok();
  return edit.save();
}

}  // namespace lumivista
