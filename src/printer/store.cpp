/*
 * Keeps the printer list as one JSON document that is read whole, edited in memory and written
 * back whole. A caller that wants its edit on disk goes through update, which takes the lock,
 * loads, runs the callback and saves; the editing methods touch nothing but the in-memory list and
 * report whether it changed, so their results can be combined into the callback's answer. Loading
 * treats just a missing file as empty and turns unreadable, non-UTF-8 or unparsable content into
 * an error, which keeps update from saving over a file it could not understand.
 */
#include "printer/store.hpp"

#include <algorithm>
#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/display_settings.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"

namespace lumivista {

namespace {

constexpr const char* kTarget = "lumivista::printer::store";

// ASCII letters alone are folded, so "com3" equals "COM3" while other characters must match
// exactly. The size test comes first and avoids building two lowered copies for strings that
// cannot be equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// Port and speed come from the settings; the line format is fixed at 8 data bits, no parity, 1
// stop bit and no flow control.
Connection serial_connection(const BixolonConfig& bixolon) {
  return Connection{Connection::Serial{bixolon.com_port, bixolon.baud_rate, 8, Parity::None, 1, FlowControl::None}};
}

}  // namespace

std::filesystem::path printers_json_path() { return data_dir() / "printers.json"; }

// Sizes are in dots and follow from the model. Receipt models get a width but no height here, and
// WindowsGeneric gets neither, so those fields keep the profile's own initial values.
PrinterProfile PrinterProfile::create(std::string id, std::string name, PrinterModel model, Connection connection) {
  PrinterProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.model = model;
  p.connection = std::move(connection);
  switch (model) {
    case PrinterModel::BixolonSrp350III: p.print_width = 520; break;
    case PrinterModel::BixolonSlpDx423:
    case PrinterModel::DnpDs620:
      p.print_width = 1200;
      p.print_height = 1800;
      break;
    case PrinterModel::ZebraZd230:
      p.print_width = 800;
      p.print_height = 1200;
      break;
    // A 58 mm receipt printer prints 384 dots.
    case PrinterModel::BixolonSppR200: p.print_width = 384; break;
    case PrinterModel::GenericEscPos: p.print_width = 576; break;
    case PrinterModel::WindowsGeneric: break;
  }
  return p;
}

// The connection is serial in both cases; a blank port, spaces included, changes just the model,
// to the generic receipt printer.
PrinterProfile PrinterProfile::default_profile(const BixolonConfig& bixolon) {
  bool has_port = !text::trim(bixolon.com_port).empty();
  return PrinterProfile::create("printer-default", "기본 프린터",
                        has_port ? PrinterModel::BixolonSrp350III : PrinterModel::GenericEscPos,
                        serial_connection(bixolon));
}

Result<PrinterStore> PrinterStore::load(const std::filesystem::path& path) {
  // Only a file that is not there is an empty store: one that could not be
  // looked at (no memory) is no absence, and an update would save the empty
  // store over it.
  auto text = atomic_file::read(path, atomic_file::kMaxSettingsFileBytes);
  if (!text && text.error().sys_errno() == ENOENT) return PrinterStore{path, {}};
  if (!text) return std::move(text).context("프린터 설정 읽기 실패: {}", path.string()).error();
  if (!text::is_valid_utf8(*text)) {
    return Error("stream did not contain valid UTF-8").add_context(fmt::format("프린터 설정 읽기 실패: {}", path.string()));
  }
  auto data = PrinterStoreData::from_json(*text);
  // A damaged file is an error and not an empty list, so update stops here and the operator's file
  // stays as it was.
  if (!data) return std::move(data).context("프린터 설정 파싱 실패: {}", path.string()).error();
  return PrinterStore{path, std::move(*data)};
}

// The steps run from harmless to final: folder, complete temporary file, ownership, then the swap.
// Until the swap succeeds the old file is untouched, so an error from any earlier step loses
// nothing but the new data.
Status PrinterStore::save() const {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error::from_error_code(ec).add_context(fmt::format("상위 디렉토리 생성 실패: {}", path.parent_path().string()));
  }
  std::string text = PrinterStoreData::to_json_text(data);
  // A temporary name of this writer's own: two programs saving at once do not
  // write into one file. Owner-only, as the operator's other settings are.
  auto temp = atomic_file::write_temp_for(path, text, 0600);
  if (!temp) return fail(std::move(temp.error()).add_context(fmt::format("임시 파일 생성 실패: {}", path.string())));
  // Done on the temporary file, before it takes the real name, so ownership is dealt with by the
  // time readers can open it.
  atomic_file::keep_owner(*temp, path);
  if (auto s = atomic_file::replace(*temp, path); !s) {
    (void)platform::remove_file(*temp);
    return std::move(s).context("파일 교체 실패: {}", path.string());
  }
  log::info(kTarget, "프린터 설정 저장: {}", path.string());
  return ok();
}

std::expected<PrinterStore, StoreUpdateError> PrinterStore::update(const std::filesystem::path& path,
                                                                   const std::function<bool(PrinterStore&)>& change) {
  using Step = StoreUpdateError::Step;
  // The lock file lies beside the store, so the folder has to exist before the lock can be taken,
  // even on a first run with no file yet.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(StoreUpdateError{
          Step::Save, Error::from_error_code(ec).add_context(
                          fmt::format("상위 디렉토리 생성 실패: {}", path.parent_path().string()))});
    }
  }
  // Held in a local until the function returns, so it covers the load, the callback and the save.
  // Releasing it earlier would let another program write between the read and the replace, and its
  // change would be lost.
  auto lock = platform::lock_file_exclusive(platform::lock_path_for(path));
  if (!lock) return std::unexpected(StoreUpdateError{Step::Load, std::move(lock.error())});
  auto store = load(path);
  if (!store) return std::unexpected(StoreUpdateError{Step::Load, std::move(store.error())});
  // The in-memory store is returned as it stands, so a callback that answers false must not have
  // edited it, or the caller would see changes the file does not hold.
  if (!change(*store)) return std::move(*store);
  if (auto saved = store->save(); !saved) return std::unexpected(StoreUpdateError{Step::Save, std::move(saved.error())});
  return std::move(*store);
}

// The pointer leads into the vector: an upsert that appends or a remove can leave it dangling.
// With duplicate ids the first profile wins, as in upsert.
const PrinterProfile* PrinterStore::find(std::string_view id) const {
  auto it = std::find_if(data.printers.begin(), data.printers.end(), [&](const auto& p) { return p.id == id; });
  return it == data.printers.end() ? nullptr : &*it;
}

void PrinterStore::upsert(PrinterProfile profile) {
  auto it = std::find_if(data.printers.begin(), data.printers.end(), [&](const auto& p) { return p.id == profile.id; });
  if (it != data.printers.end()) {
    *it = std::move(profile);
  } else {
    data.printers.push_back(std::move(profile));
  }
}

bool PrinterStore::remove(std::string_view id) {
  return std::erase_if(data.printers, [&](const auto& p) { return p.id == id; }) > 0;
}

// Three outcomes in order: nothing to do when a built-in profile exists or no port is set,
// promotion of a matching profile, or a new one. Promotion comes before creation so that one
// physical printer does not end up with two profiles on the same port.
bool PrinterStore::ensure_builtin_profiles(const Config& config) {
  if (std::any_of(data.printers.begin(), data.printers.end(), [](const auto& p) { return p.builtin; })) return false;
  const std::string& port = config.bixolon.com_port;
  if (text::trim(port).empty()) return false;
  for (auto& p : data.printers) {
    const auto* serial = p.connection.get<Connection::Serial>();
    if (p.model == PrinterModel::BixolonSrp350III && serial && ascii_iequal(serial->com_port, port)) {
      // Just the mark is set; the operator's name, sizes and enabled state are kept.
      p.builtin = true;
      log::info(kTarget, "기존 프로파일을 builtin 으로 승격: {}", p.id);
      return true;
    }
  }
  PrinterProfile p = PrinterProfile::create("builtin-bixolon-srp350iii", "빅솔론 감열지 (내장)", PrinterModel::BixolonSrp350III,
                                    serial_connection(config.bixolon));
  // Starts switched off, so no worker opens the port until someone enables the profile.
  p.enabled = false;
  p.builtin = true;
  data.printers.push_back(p);
  log::info(kTarget, "builtin 프로파일 신규 생성: {}", p.id);
  return true;
}

bool is_wide(PrinterModel model) {
  switch (model) {
    case PrinterModel::BixolonSlpDx423:
    case PrinterModel::ZebraZd230:
    case PrinterModel::WindowsGeneric:
    case PrinterModel::DnpDs620: return true;
    default: return false;
  }
}

std::string format_paper_types(const std::vector<std::string>& types) { return text::quoted_list(types); }

std::string format_paper_types(const std::optional<std::vector<std::string>>& types) {
  return types ? "Some(" + format_paper_types(*types) + ")" : "None";
}

bool PrinterStore::apply_default_paper_types() {
  bool changed = false;
  for (auto& p : data.printers) {
    // Tests for an absent list, not an empty one: a list stored as empty is a choice and stays
    // empty.
    if (p.accepted_paper_types) continue;
    switch (p.model) {
      case PrinterModel::BixolonSlpDx423: p.accepted_paper_types = std::vector<std::string>{"large"}; break;
      case PrinterModel::DnpDs620: p.accepted_paper_types = std::vector<std::string>{"ds620"}; break;
      default:
        // Of the wide models, the Zebra and the generic Windows printer get here; they lack the
        // "narrow" type that the receipt printers receive.
        p.accepted_paper_types = is_wide(p.model) ? std::vector<std::string>{"small", "default", "instax", "a4"}
                                                  : narrow_paper_types();
    }
    log::info(kTarget, "[{}] accepted_paper_types 기본값 적용: {}", p.id, format_paper_types(*p.accepted_paper_types));
    changed = true;
  }
  return changed;
}

bool PrinterStore::apply_default_print_heights() {
  bool changed = false;
  for (auto& p : data.printers) {
    // Zero means no height was stored. The values below match those in PrinterProfile::create, so
    // both must be changed together.
    if (p.print_height != 0) continue;
    uint32_t height = 0;
    switch (p.model) {
      case PrinterModel::BixolonSlpDx423:
      case PrinterModel::DnpDs620: height = 1800; break;
      case PrinterModel::ZebraZd230: height = 1200; break;
      // Moves on to the next profile, not just out of the switch, so a model without a default
      // keeps 0 and is not reported as changed.
      default: continue;
    }
    log::info(kTarget, "[{}] print_height 기본값 적용: {}", p.id, height);
    p.print_height = height;
    changed = true;
  }
  return changed;
}

}  // namespace lumivista
