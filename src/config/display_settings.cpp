#include "config/display_settings.hpp"

#include <array>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/json_reader.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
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

template <class E, size_t N>
Status read_enum(JsonReader& r, E& out, const std::array<std::string_view, N>& names) {
  auto idx = r.expect_variant(names);
  if (!idx) return fail(idx.error());
  out = static_cast<E>(*idx);
  return ok();
}
Status read_text(JsonReader& r, std::string& out) {
  auto s = r.expect_string();
  if (!s) return fail(s.error());
  out = std::move(*s);
  return ok();
}
Status read_u64(JsonReader& r, uint64_t& out) {
  auto u = r.expect_unsigned(UINT64_MAX, "u64");
  if (!u) return fail(u.error());
  out = *u;
  return ok();
}
Status read_flag(JsonReader& r, bool& out) {
  auto b = r.expect_bool();
  if (!b) return fail(b.error());
  out = *b;
  return ok();
}

struct Field {
  std::string_view key;
  std::function<Status(JsonReader&, DisplaySettings&)> read;
  std::function<void(nlohmann::ordered_json&, const DisplaySettings&)> write;
};

#define LV_TEXT(name)                                                                   \
  Field {                                                                               \
    #name, [](JsonReader& r, DisplaySettings& s) { return read_text(r, s.name); },      \
        [](nlohmann::ordered_json& j, const DisplaySettings& s) { j[#name] = s.name; } \
  }
#define LV_U64(name)                                                                    \
  Field {                                                                               \
    #name, [](JsonReader& r, DisplaySettings& s) { return read_u64(r, s.name); },       \
        [](nlohmann::ordered_json& j, const DisplaySettings& s) { j[#name] = s.name; } \
  }
#define LV_FLAG(name)                                                                   \
  Field {                                                                               \
    #name, [](JsonReader& r, DisplaySettings& s) { return read_flag(r, s.name); },      \
        [](nlohmann::ordered_json& j, const DisplaySettings& s) { j[#name] = s.name; } \
  }
#define LV_ENUM(name, names)                                                                                 \
  Field {                                                                                                    \
    #name, [](JsonReader& r, DisplaySettings& s) { return read_enum(r, s.name, names); },                    \
        [](nlohmann::ordered_json& j, const DisplaySettings& s) { j[#name] = std::string(enum_name(s.name)); } \
  }

// The 23 keys in file order; the first eight are required.
const std::array<Field, 23>& fields() {
  static const std::array<Field, 23> f = {
      LV_ENUM(mode, kKioskModes),
      LV_TEXT(album_code),
      LV_ENUM(layout, kLayouts),
      LV_TEXT(location),
      LV_TEXT(pin_hash),
      LV_TEXT(api_key),
      LV_ENUM(rotation, kRotations),
      LV_U64(slideshow_interval_secs),
      LV_ENUM(qr_mode, kQrModes),
      LV_TEXT(wifi_ssid),
      LV_TEXT(wifi_password),
      LV_TEXT(ap_password),
      LV_FLAG(ap_enabled),
      LV_U64(sync_interval_secs),
      LV_TEXT(device_id),
      LV_TEXT(location_id),
      LV_TEXT(display_name),
      Field{"help_image_filename",
            [](JsonReader& r, DisplaySettings& s) -> Status {
              auto v = r.expect_optional_string();
              if (!v) return fail(v.error());
              s.help_image_filename = std::move(*v);
              return ok();
            },
            [](nlohmann::ordered_json& j, const DisplaySettings& s) {
              j["help_image_filename"] =
                  s.help_image_filename ? nlohmann::ordered_json(*s.help_image_filename) : nlohmann::ordered_json(nullptr);
            }},
      LV_ENUM(print_mode, kPrintModes),
      LV_ENUM(display_mode, kDisplayModes),
      LV_TEXT(webview_url),
      LV_FLAG(kiosk_resize_photo),
      LV_TEXT(kiosk_album_location),
  };
  return f;
}
#undef LV_TEXT
#undef LV_U64
#undef LV_FLAG
#undef LV_ENUM

constexpr size_t kRequired = 8;

Result<DisplaySettings> parse_array(JsonReader& reader) {
  if (auto s = reader.begin_array(); !s) return fail(s.error());
  DisplaySettings out;
  size_t n = 0;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (n == fields().size()) return fail(reader.error_at_peek("trailing characters"));
    if (auto s = fields()[n].read(reader, out); !s) return fail(s.error());
    ++n;
  }
  if (n < kRequired) {
    return fail(reader.error_here(fmt::format("invalid length {}, expected struct DisplaySettings with 23 elements", n)));
  }
  return out;
}

}  // namespace

std::string_view enum_name(KioskMode v) { return kKioskModes[static_cast<size_t>(v)]; }
std::string_view enum_name(PhotoLayout v) { return kLayouts[static_cast<size_t>(v)]; }
std::string_view enum_name(ScreenRotation v) { return kRotations[static_cast<size_t>(v)]; }
std::string_view enum_name(QrMode v) { return kQrModes[static_cast<size_t>(v)]; }
std::string_view enum_name(PrintMode v) { return kPrintModes[static_cast<size_t>(v)]; }
std::string_view enum_name(DisplayMode v) { return kDisplayModes[static_cast<size_t>(v)]; }

Result<DisplaySettings> DisplaySettings::parse(std::string_view text) {
  JsonReader reader(text);
  auto k = reader.peek();
  if (!k) return fail(k.error());
  DisplaySettings out;
  if (*k == JsonKind::Array) {
    auto a = parse_array(reader);
    if (!a) return a;
    out = std::move(*a);
  } else if (*k != JsonKind::Object) {
    return fail(reader.invalid_type("struct DisplaySettings"));
  } else {
    if (auto s = reader.begin_object(); !s) return fail(s.error());
    std::array<bool, 23> seen{};
    for (;;) {
      auto key = reader.next_key();
      if (!key) return fail(key.error());
      if (!*key) break;
      size_t i = 0;
      while (i < fields().size() && fields()[i].key != **key) ++i;
      if (i == fields().size()) {
        if (auto s = reader.skip_value(); !s) return fail(s.error());
        continue;
      }
      if (seen[i]) return fail(reader.error_here(fmt::format("duplicate field `{}`", **key)));
      seen[i] = true;
      if (auto s = fields()[i].read(reader, out); !s) return fail(s.error());
    }
    for (size_t i = 0; i < kRequired; ++i) {
      if (!seen[i]) return fail(reader.error_here(fmt::format("missing field `{}`", fields()[i].key)));
    }
  }
  if (auto s = reader.finish(); !s) return fail(s.error());
  return out;
}

DisplaySettings DisplaySettings::load() {
  auto text = atomic_file::read(display_settings_path());
  if (!text || !text::is_valid_utf8(*text)) return defaults();
  auto parsed = parse(*text);
  if (!parsed) {
    log::warn(kTarget, "설정 파싱 실패: {} — 기본값 사용", parsed.error().to_string());
    return defaults();
  }
  return std::move(*parsed);
}

std::string DisplaySettings::to_json_text() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& f : fields()) f.write(j, *this);
  return json_write::pretty(j);
}

Status DisplaySettings::save(const DisplaySettings& settings) {
  auto path = display_settings_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::from_error_code(ec));
  std::string text = settings.to_json_text();
  // Each writer has a temporary name of its own, so two programs saving at
  // the same moment cannot write into one temporary file.
  auto temp = atomic_file::temp_path_for(path);
  if (auto s = atomic_file::write_temp(temp, text); !s) return std::move(s).context("설정 임시파일 쓰기 실패");
  if (auto s = atomic_file::replace(temp, path); !s) {
    std::filesystem::remove(temp, ec);
    return std::move(s).context("설정 파일 교체 실패");
  }
  log::info(kTarget, "설정 저장: {}", path.string());
  return ok();
}

void DisplaySettings::ensure_device_id(DisplaySettings& settings, const Clock& clock) {
  if (!settings.device_id.empty()) return;
  std::string name = "win";
  if (auto n = platform::computer_name()) name = text::to_lower(*n);
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  uint32_t number = since < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(since) % 4294967296ull);
  settings.device_id = fmt::format("win-{}-{:08}", name, number);
  log::info(kTarget, "device_id 생성: {}", settings.device_id);
  (void)save(settings);
}

}  // namespace lumivista
