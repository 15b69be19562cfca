// The two built-in print scripts, their once-written files, the command that
// runs them, and the private temporary folder where scripts and job images live.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/program_names.hpp"
#include "common/error.hpp"
#include "platform/process.hpp"

namespace lumivista {

inline constexpr std::string_view kZd230ScriptFileName = "lumivista_zd230_print.ps1";
inline constexpr std::string_view kWinSystemScriptFileName = "lumivista_win_system_print.ps1";

// The print host run in place of powershell.exe when none is on PATH: found
// beside the running executable, or named by this variable.
inline constexpr std::string_view kPrintHostFileName = program::kPrintHost;
inline constexpr const char* kPrintHostEnv = "LUMIVISTA_PRINT_HOST";

// Script texts: UTF-8 without byte-order mark; the ZD230 script with CR LF
// line ends, the generic one with LF.
std::string_view zd230_print_script_text();
std::string_view win_system_print_script_text();

// This user's private folder under the temporary folder, where the scripts
// and the job images are written (others may not read a customer's photo or
// swap a script). The path alone; it may not exist yet.
std::filesystem::path print_temp_dir_path();
// Creates the folder (mode 0700) when missing and checks that it is a real
// folder, not a link, owned by us and closed to others.
Result<std::filesystem::path> ensure_print_temp_dir();

// The ZD230 script's path. The first call of the process writes the file,
// and every later call writes it again until one write has succeeded; from
// then on the file is neither checked nor written. A failed write is logged
// and the path returned all the same.
std::filesystem::path write_zd230_print_script();
std::filesystem::path zd230_print_script_path();

// The generic script's path. Only the first call of the process writes the
// file, whatever the outcome; a failed write is logged and not retried.
std::filesystem::path write_win_system_print_script();
std::filesystem::path win_system_print_script_path();

// A command for "powershell.exe" when it is on PATH, else for the print host
// with the same arguments. No arguments yet, our environment and working
// folder, no creation flags.
platform::Command new_powershell_command();

// The command line on which a driver runs a script, each value one argument:
// "-NoProfile" "-NonInteractive" "-ExecutionPolicy" "Bypass" "-File" <script>
// "-ImagePath" <image> "-PrinterName" <name>, for the ZD230 script "-WidthMm"
// <w> "-HeightMm" <h>, then "-Copies" <n>, on new_powershell_command(). A
// printer name that is not is_safe_printer_name is refused.
Result<platform::Command> zd230_script_command(const std::filesystem::path& script,
                                               const std::filesystem::path& image, std::string printer_name,
                                               uint32_t width_mm, uint32_t height_mm, uint32_t copies);
Result<platform::Command> win_system_script_command(const std::filesystem::path& script,
                                                    const std::filesystem::path& image,
                                                    std::string printer_name, uint32_t copies);

// A new, unique path "<prefix>_<pid>_<nanoseconds>.jpg" in the private folder,
// for one job's image (prefix "lumivista_zd230" or "lumivista_winsys").
std::filesystem::path temp_image_path(std::string_view prefix);
// Writes the image bytes to a file that must not exist yet (never through a
// link); a partly written file is removed.
Status write_temp_image(const std::filesystem::path& path, std::string_view bytes);

// A printer name that may be passed to a child process: valid UTF-8, not
// starting with '-' (it would read as an option) and without control
// characters. Drivers refuse other names before any process starts.
bool is_safe_printer_name(std::string_view name);

// Forgets both script slots, so a test can watch a "first call" again.
void reset_print_script_slots_for_tests();

}  // namespace lumivista
