/*
 * Builds the settings path from the data folder, so both follow one root.
 */
#include "config/data_dir.hpp"

#include "platform/env.hpp"

namespace lumivista {

std::filesystem::path data_dir() { return platform::program_data_root() / "LumiVista"; }

std::filesystem::path display_settings_path() { return data_dir() / "display_settings.json"; }

}  // namespace lumivista
