// printers.json: the configured printers, loaded whole, changed in memory and
// replaced whole.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "printer/profile.hpp"

namespace lumivista {

// printers.json in the data folder.
std::filesystem::path printers_json_path();

struct PrinterStore;

// Why PrinterStore::update changed nothing.
struct StoreUpdateError {
  enum class Step { Load, Save };
  Step step;
  Error error;
};

struct PrinterStore {
  std::filesystem::path path;
  PrinterStoreData data;

  // A missing file gives an empty store at that path; nothing is written.
  static Result<PrinterStore> load(const std::filesystem::path& path);
  // Replaces the file whole; the old file stays when anything fails.
  Status save() const;
  // One change of the file, as every program makes it: under the file's lock
  // between programs ("printers.json.lock" beside it) the file is read
  // afresh, `change` edits what was read and the result is saved, so a change
  // another program made meanwhile is kept. `change` returns false to save
  // nothing. Gives the store as the file now holds it.
  static std::expected<PrinterStore, StoreUpdateError> update(const std::filesystem::path& path,
                                                               const std::function<bool(PrinterStore&)>& change);

  const PrinterProfile* find(std::string_view id) const;
  // Replaces the first profile with the same id in place, else appends.
  void upsert(PrinterProfile profile);
  // Removes every profile with this id; true when any was removed.
  bool remove(std::string_view id);
  // Makes sure one profile is built in; true when the list changed.
  bool ensure_builtin_profiles(const Config& config);
  // Fill in the model's defaults where a profile has none; true when any
  // profile changed. Neither saves.
  bool apply_default_paper_types();
  bool apply_default_print_heights();
};

// Label, photo and page printers; the others are receipt printers.
bool is_wide(PrinterModel model);

// The paper types a narrow printer takes by default; "narrow" is the kiosk's
// numbered tickets.
inline const std::vector<std::string>& narrow_paper_types() {
  static const std::vector<std::string> types = {"small", "default", "instax", "a4", "narrow"};
  return types;
}

// "[\"a\", \"b\"]", and "None" / "Some([...])" for an optional list, as log lines show them.
std::string format_paper_types(const std::vector<std::string>& types);
std::string format_paper_types(const std::optional<std::vector<std::string>>& types);

}  // namespace lumivista
