// printers.json: the configured printers, loaded whole, changed in memory and
// replaced whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "config/config.hpp"
#include "printer/profile.hpp"

namespace lumivista {

// printers.json in the data folder.
std::filesystem::path printers_json_path();

struct PrinterStore {
  std::filesystem::path path;
  PrinterStoreData data;

  // A missing file gives an empty store at that path; nothing is written.
  static Result<PrinterStore> load(const std::filesystem::path& path);
  // Replaces the file whole; the old file stays when anything fails.
  Status save() const;

  const PrinterProfile* find(std::string_view id) const;
  // Replaces the first profile with the same id in place, else appends.
  void upsert(PrinterProfile profile);
  // Removes every profile with this id; true when any was removed.
  bool remove(std::string_view id);
  // Makes sure one profile is built in; true when the list changed.
  bool ensure_builtin_profiles(const Config& config);
};

}  // namespace lumivista
