// The machine-wide data folder every program shares: settings, printer
// profiles, the print queue, the album cache and the help images.
#pragma once

#include <filesystem>

namespace lumivista {

// $ProgramData/LumiVista (/var/lib/LumiVista when the variable is unset).
// Computed afresh on every call; creates nothing.
std::filesystem::path data_dir();
std::filesystem::path display_settings_path();

}  // namespace lumivista
