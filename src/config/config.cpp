/*
 * Reads the settings file into a Config, checks it and writes it back. locate picks the path,
 * read_located turns the bytes into a checked Config through map_config, and config_to_toml does
 * the reverse for save. The loading calls differ in what they do with a failure: read reports it,
 * try_load reports only a momentary one and otherwise uses fallback(), and load always returns a
 * Config. update runs a whole read, change and save under the lock from lock_file, so changes to a
 * setting should go through it.
 */
#include "config/config.hpp"

#include <algorithm>
#include <map>
#include <memory>

namespace lumivista {

BixolonConfig BixolonConfig::defaults() {
  BixolonConfig c;
  c.cups_printer_name = "SLP-DX423";
  c.label_width = 1200;
  c.label_height = 1800;
  c.density = 14;
  c.speed = 3;
  c.gap = 20;
  c.com_port = default_com_port();
  c.baud_rate = 115200;
  return c;
}

// Only the upper ends are limited, on a copy: a density of 25 becomes 20 and a speed of 9 becomes
// 6. The template argument is needed because std::min wants both values of one type and the
// literals are int.
BixolonConfig BixolonConfig::clamped() const {
  BixolonConfig c = *this;
  c.density = std::min<uint8_t>(c.density, 20);
  c.speed = std::min<uint8_t>(c.speed, 6);
  return c;
}

std::string PushPrintConfig::default_server_url() { return "https://push.lumivista.example"; }
std::string PushPrintConfig::default_location() { return "lumist"; }
std::string CentralConfig::default_base_url() { return "https://central.lumivista.example"; }
std::string KioskConfig::default_brand_text() { return "LumiVista"; }
std::string StyleConfig::default_base_url() { return "https://style.lumivista.example/api/v1/ipp"; }
std::string StyleConfig::default_mail_domain() { return "lumivista.example"; }
std::string CaricatureConfig::default_base_url() { return "https://caricature.lumivista.example/api/caricature"; }

}  // namespace lumivista

// ---------------------------------------------------------------------------
// Loading and saving

#include <toml++/toml.h>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/moment_reads.hpp"
#include "common/text.hpp"
#include "common/toml_write.hpp"
#include "platform/env.hpp"

namespace lumivista {

namespace {

constexpr const char* kTarget = "lumivista::config";

// A mapping failure; its text travels only as the cause of the parse failure.
struct MapError {
  std::string what;
};

// For sections that must be there; map_config tests the optional ones with contains first. The
// reference points into root and is valid only as long as root is.
const toml::table& section(const toml::table& root, std::string_view name) {
  const toml::node* n = root.get(name);
  if (!n) throw MapError{fmt::format("missing section {}", name)};
  const toml::table* t = n->as_table();
  if (!t) throw MapError{fmt::format("section {} is not a table", name)};
  return *t;
}

// Returns null only when the key is absent and not required. The getters pass !fallback as
// required, so after a null the fallback is known to hold a value.
const toml::node* find(const toml::table& t, std::string_view key, bool required) {
  const toml::node* n = t.get(key);
  if (!n && required) throw MapError{fmt::format("missing key {}", key)};
  return n;
}

// The fallback replaces a missing key, not a wrong one: a key that is present with another type is
// an error even where a fallback exists. The same holds for get_uint and get_flag.
std::string get_text(const toml::table& t, std::string_view key, std::optional<std::string> fallback = {}) {
  const toml::node* n = find(t, key, !fallback);
  if (!n) return *fallback;
  auto v = n->value_exact<std::string>();
  if (!v) throw MapError{fmt::format("{} must be a string", key)};
  return *v;
}

uint64_t get_uint(const toml::table& t, std::string_view key, uint64_t max, std::optional<uint64_t> fallback = {}) {
  const toml::node* n = find(t, key, !fallback);
  if (!n) return *fallback;
  const auto* i = n->as_integer();
  if (!i) throw MapError{fmt::format("{} must be an integer", key)};
  int64_t v = i->get();
  // The sign is tested first, as a negative number cast to unsigned would turn into a huge one.
  // max is the limit of the field that takes the value, so the narrowing casts in map_config lose
  // nothing: a density of 300 is refused here, while 25 passes and is lowered by clamped().
  if (v < 0 || static_cast<uint64_t>(v) > max) throw MapError{fmt::format("{} out of range", key)};
  return static_cast<uint64_t>(v);
}

// Whole numbers are accepted as well, so "gamma = 1" works like "gamma = 1.0".
float get_real(const toml::table& t, std::string_view key) {
  const toml::node* n = find(t, key, true);
  if (const auto* f = n->as_floating_point()) return static_cast<float>(f->get());
  if (const auto* i = n->as_integer()) return static_cast<float>(i->get());
  throw MapError{fmt::format("{} must be a number", key)};
}

bool get_flag(const toml::table& t, std::string_view key, std::optional<bool> fallback = {}) {
  const toml::node* n = find(t, key, !fallback);
  if (!n) return *fallback;
  const auto* b = n->as_boolean();
  if (!b) throw MapError{fmt::format("{} must be a boolean", key)};
  return b->get();
}

// The bixolon, image_processing and woosim sections are required; the rest may be missing. Keys
// not asked for here are ignored, and config_to_toml writes only what Config holds. A new setting
// therefore needs a read here and a write there, or the next update drops it from the file.
Config map_config(const toml::table& root) {
  Config c;
  const auto& bx = section(root, "bixolon");
  bool has_cups = bx.contains("cups_printer_name"), has_alias = bx.contains("printer_name");
  // Two names for one setting leave open which one counts, so a file with both is refused. With
  // neither, the error names cups_printer_name. Saving writes cups_printer_name, so an update
  // replaces the other name.
  if (has_cups && has_alias) throw MapError{"both cups_printer_name and printer_name"};
  c.bixolon.cups_printer_name = get_text(bx, has_alias ? "printer_name" : "cups_printer_name");
  c.bixolon.label_width = static_cast<uint32_t>(get_uint(bx, "label_width", UINT32_MAX));
  c.bixolon.label_height = static_cast<uint32_t>(get_uint(bx, "label_height", UINT32_MAX));
  c.bixolon.density = static_cast<uint8_t>(get_uint(bx, "density", UINT8_MAX));
  c.bixolon.speed = static_cast<uint8_t>(get_uint(bx, "speed", UINT8_MAX));
  c.bixolon.gap = static_cast<uint32_t>(get_uint(bx, "gap", UINT32_MAX));
  c.bixolon.com_port = get_text(bx, "com_port", BixolonConfig::default_com_port());
  c.bixolon.baud_rate = static_cast<uint32_t>(get_uint(bx, "baud_rate", UINT32_MAX, 115200));

  const auto& ip = section(root, "image_processing");
  c.image_processing.gamma = get_real(ip, "gamma");
  c.image_processing.contrast = get_real(ip, "contrast");
  c.image_processing.edge_strength = get_real(ip, "edge_strength");
  c.image_processing.enable_dithering = get_flag(ip, "enable_dithering");
  c.image_processing.enable_edge_enhancement = get_flag(ip, "enable_edge_enhancement");
  c.image_processing.skip_resize = get_flag(ip, "skip_resize", false);

  const auto& ws = section(root, "woosim");
  c.woosim.max_image_width = static_cast<uint32_t>(get_uint(ws, "max_image_width", UINT32_MAX));
  c.woosim.command_delay_ms = get_uint(ws, "command_delay_ms", UINT64_MAX);
  c.woosim.image_delay_ms = get_uint(ws, "image_delay_ms", UINT64_MAX);
  c.woosim.max_retry_count = static_cast<uint32_t>(get_uint(ws, "max_retry_count", UINT32_MAX));

  // An optional section that is present but has no keys still sets its struct, filled with the
  // fallbacks. An absent one leaves the member as Config initialises it, and config_to_toml keeps
  // that difference by writing only members that are set.
  if (root.contains("push_print")) {
    const auto& pp = section(root, "push_print");
    PushPrintConfig p;
    p.server_url = get_text(pp, "server_url", PushPrintConfig::default_server_url());
    p.device_id = get_text(pp, "device_id", std::string());
    p.location = get_text(pp, "location", PushPrintConfig::default_location());
    p.poll_interval_secs = get_uint(pp, "poll_interval_secs", UINT64_MAX, 60);
    p.cooldown_ms = get_uint(pp, "cooldown_ms", UINT64_MAX, 3000);
    c.push_print = std::move(p);
  }
  if (root.contains("admin")) {
    const auto& ad = section(root, "admin");
    // The fallback covers a section without a port. With no admin section at all, the port Config
    // starts with stays.
    c.admin.port = static_cast<uint16_t>(get_uint(ad, "port", UINT16_MAX, 18099));
  }
  if (root.contains("central")) {
    const auto& t = section(root, "central");
    c.central = CentralConfig{get_text(t, "base_url", CentralConfig::default_base_url())};
  }
  if (root.contains("kiosk")) {
    const auto& t = section(root, "kiosk");
    c.kiosk = KioskConfig{get_text(t, "brand_text", KioskConfig::default_brand_text())};
  }
  if (root.contains("style")) {
    const auto& t = section(root, "style");
    c.style = StyleConfig{get_text(t, "base_url", StyleConfig::default_base_url()),
                          get_text(t, "mail_domain", StyleConfig::default_mail_domain())};
  }
  if (root.contains("caricature")) {
    const auto& t = section(root, "caricature");
    c.caricature = CaricatureConfig{get_text(t, "base_url", CaricatureConfig::default_base_url())};
  }
  return c;
}

// The file at `path`, located for `name`, as a configuration; any failure
// is an error.
Result<Config> read_located(const std::filesystem::path& path, const std::filesystem::path& name) {
  // Read failures name path, the file really opened, while parse failures name name, the one the
  // caller asked for. The size limit keeps a wrong, huge file from being loaded whole.
  auto text = atomic_file::read(path, atomic_file::kMaxSettingsFileBytes);
  if (!text) return std::move(text).context("설정 파일 읽기 실패: {}", path.string()).error();
  if (!text::is_valid_utf8(*text)) {
    return Error("stream did not contain valid UTF-8").add_context(fmt::format("설정 파일 읽기 실패: {}", path.string()));
  }
  std::string_view body = *text;
  // A byte order mark, as some editors put in front of UTF-8 text, is skipped before parsing. body
  // only points into text, which must stay alive until the parse is done.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto parse_failure = [&](std::string cause) {
    return Error(std::move(cause)).add_context(fmt::format("설정 파일 파싱 실패: {}", name.string()));
  };
  try {
    toml::table root = toml::parse(body);
    Config c = map_config(root);
    // Done here so that every successful read gives limited values, whichever public call asked
    // for it.
    c.bixolon = c.bixolon.clamped();
    return c;
  } catch (const toml::parse_error& e) {
    return parse_failure(std::string(e.description()));
  } catch (const MapError& e) {
    return parse_failure(e.what);
  }
}

Result<Config> read_config(const std::filesystem::path& name) { return read_located(Config::locate(name), name); }

// Whether something stands at `path`, links not followed. A look that fails
// (no memory, a folder on the way that cannot be searched) says nothing of
// it: it is taken as something there, which its read then meets.
bool entry_there(const std::filesystem::path& path) {
  return atomic_file::something_at(path, atomic_file::Links::Refuse).value_or(true);
}

}  // namespace

// Looks at the name as given first, then beside the program. Only the last part of the name is
// used there: for "conf/shop.toml" it looks for shop.toml in the program's own folder. If neither
// exists the name comes back unchanged, which makes it the place where update creates the file.
std::filesystem::path Config::locate(const std::filesystem::path& name) {
  if (entry_there(name)) return name;
  if (auto dir = platform::executable_dir()) {
    // A name ending in a slash has no file name, so config.toml is looked for instead.
    auto last = name.filename().empty() ? std::filesystem::path("config.toml") : name.filename();
    auto beside = *dir / last;
    if (entry_there(beside)) return beside;
  }
  return name;
}

Result<Config> Config::read(const std::filesystem::path& name) { return read_config(name); }

// Has three outcomes: the file's settings, an error for a failure that may pass, or fallback() for
// one that will not, such as a broken file. A success therefore does not prove that the file was
// used. Callers who must know use read.
Result<Config> Config::try_load(const std::filesystem::path& name) {
  // Located once, so that the read and the notes to moment_reads concern the same file.
  const auto path = locate(name);
  auto c = read_located(path, name);
  if (!c && failed_for_the_moment(c.error())) {
    moment_reads::failed(kTarget, path, c.error());
    return moment_reads::failure(path, c.error());
  }
  // Also reached when the content was refused: what is reported here is that the momentary trouble
  // is over, not that the settings are good.
  moment_reads::read(kTarget, path);
  if (c) {
    log::info(kTarget, "설정 로드 완료: {}", name.string());
    return std::move(*c);
  }
  log::warn(kTarget, "설정 파일 로드 실패, 기본값 사용: {}", c.error().to_string());
  return fallback();
}

Config Config::load(const std::filesystem::path& name) { return load(name, Sleeper::real()); }

// The caller can supply the Sleeper, which controls the waiting, so the same path can run without
// real delays. An error left after load_patiently has already been logged there, so the defaults
// are returned without another message.
Config Config::load(const std::filesystem::path& name, Sleeper& sleeper) {
  auto c = load_patiently(name, sleeper);
  if (!c) return fallback();
  return std::move(*c);
}

Result<Config> Config::load_patiently(const std::filesystem::path& name, Sleeper& sleeper) {
  // The whole of try_load is handed over, so a repeated call locates the file again and finds one
  // that has appeared in the other place meanwhile.
  auto c = moment_reads::at_start([&] { return try_load(name); }, sleeper);
  if (!c) log::warn(kTarget, "설정 파일을 읽지 못해 기본값으로 시작: {}", c.error().to_string());
  return c;
}

// Gives one mutex per file for the threads of this program, and lock_settings_file combines it
// with the path. Entries are not removed from the table, so the pointer stays valid after
// table_mutex is released.
SettingsLock Config::lock_file(const std::filesystem::path& path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  // Different spellings such as "config.toml" and "./config.toml" must lead to the same mutex.
  // weakly_canonical also accepts a file that does not exist yet, and with ec a failure gives an
  // empty path, not an exception, so the plain text serves as key.
  auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).string();
  if (key.empty()) key = path.string();
  std::mutex* m = nullptr;
  {
    // Held only for the lookup. Keeping it while waiting for the file's own lock would make
    // threads that work on other files wait as well.
    std::lock_guard table(table_mutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return lock_settings_file(*m, path);
}

// The flag in ConfigUpdateError tells the stages apart: true means the present settings could not
// be read and change was not called, false means the changed settings could not be saved.
std::expected<Config, ConfigUpdateError> Config::update(const std::filesystem::path& name,
                                                        const std::function<void(Config&)>& change) {
  auto path = locate(name);
  // Taken before the read and kept in scope until the return. Locked later, two updates could
  // start from the same content and the second save would undo the first.
  auto lock = lock_file(path);
  // Without the lock between programs the change could undo another's: the
  // file is left unread, as one that cannot be read is.
  if (lock.moment_failure) return std::unexpected(ConfigUpdateError{std::move(*lock.moment_failure), true});
  Config config = fallback();
  // Defaults are the start only when nothing stands at the path. A file that is there but cannot
  // be read or parsed ends the update, because saving defaults plus one change over it would lose
  // the settings it holds.
  if (entry_there(path)) {
    auto read = read_located(path, path);
    if (!read) return std::unexpected(ConfigUpdateError{std::move(read.error()), true});
    config = std::move(*read);
  }
  change(config);
  if (auto saved = save(config, path); !saved) return std::unexpected(ConfigUpdateError{std::move(saved.error()), false});
  return config;
}

// The order of the calls is the order in the file, and each key must follow the table call of its
// section. Key names have to match those in map_config, which reads this text back.
std::string config_to_toml(const Config& c) {
  TomlWriter w;
  w.table("bixolon");
  w.key("cups_printer_name", c.bixolon.cups_printer_name);
  // The braces choose the uint64_t overload of key; a 32-bit or 8-bit unsigned value would fit the
  // integer, bool and real overloads equally well and not compile.
  w.key("label_width", uint64_t{c.bixolon.label_width});
  w.key("label_height", uint64_t{c.bixolon.label_height});
  w.key("density", uint64_t{c.bixolon.density});
  w.key("speed", uint64_t{c.bixolon.speed});
  w.key("gap", uint64_t{c.bixolon.gap});
  w.key("com_port", c.bixolon.com_port);
  w.key("baud_rate", uint64_t{c.bixolon.baud_rate});
  w.table("image_processing");
  w.key("gamma", c.image_processing.gamma);
  w.key("contrast", c.image_processing.contrast);
  w.key("edge_strength", c.image_processing.edge_strength);
  w.key("enable_dithering", c.image_processing.enable_dithering);
  w.key("enable_edge_enhancement", c.image_processing.enable_edge_enhancement);
  w.key("skip_resize", c.image_processing.skip_resize);
  w.table("woosim");
  w.key("max_image_width", uint64_t{c.woosim.max_image_width});
  w.key("command_delay_ms", c.woosim.command_delay_ms);
  w.key("image_delay_ms", c.woosim.image_delay_ms);
  w.key("max_retry_count", uint64_t{c.woosim.max_retry_count});
  if (c.push_print) {
    w.table("push_print");
    w.key("server_url", c.push_print->server_url);
    w.key("device_id", c.push_print->device_id);
    w.key("location", c.push_print->location);
    w.key("poll_interval_secs", c.push_print->poll_interval_secs);
    w.key("cooldown_ms", c.push_print->cooldown_ms);
  }
  w.table("admin");
  w.key("port", uint64_t{c.admin.port});
  if (c.central) {
    w.table("central");
    w.key("base_url", c.central->base_url);
  }
  if (c.kiosk) {
    w.table("kiosk");
    w.key("brand_text", c.kiosk->brand_text);
  }
  if (c.style) {
    w.table("style");
    w.key("base_url", c.style->base_url);
    w.key("mail_domain", c.style->mail_domain);
  }
  if (c.caricature) {
    w.table("caricature");
    w.key("base_url", c.caricature->base_url);
  }
  return w.text();
}

// Takes no lock itself; update calls it with the lock already held. The success message is logged
// only after the write has gone through.
Status Config::save(const Config& config, const std::filesystem::path& path) {
  std::string text = config_to_toml(config);
  // Other programs read this file at any moment, so it is replaced whole.
  if (auto s = atomic_file::write(path, text); !s) return std::move(s).context("설정 파일 쓰기 실패: {}", path.string());
  log::info(kTarget, "설정 저장 완료: {}", path.string());
  return ok();
}

}  // namespace lumivista
