// Which names the updater writes into, and cleans up in, its own folder.
// Pure functions of the names: archive entries are outside input, so their
// names are reduced here to one safe file name or refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumivista::updater {

inline constexpr std::string_view kBackupSuffix = ".old";
inline constexpr std::string_view kStagingSuffix = ".new";

// A program file: one safe path component ending in ".exe", ".dll" or ".bat"
// (case matters, so SETUP.EXE is not one).
bool is_program_file_name(std::string_view name);

// The file an archive entry is written to: the last component of its path,
// "/" and "\" both separating. None for a folder entry, a name holding NUL,
// starting with a separator (a root or a network share) or a drive letter and
// colon, climbing above its start at any point ("." counts nothing, ".." one
// level up), ending in "." or "..", or whose file name is no program file.
// So bin\tools\x.exe and a/../x.exe give x.exe; ../x.exe and C:x.exe nothing.
std::optional<std::string> entry_file_name(std::string_view entry_name);

// For a backup left by an earlier run ("<program file>.old"), the program
// file it backs up; none for any other name (x.OLD, ..old, notes.txt.old).
std::optional<std::string_view> backed_up_program(std::string_view file_name);
// The same for a new copy staged beside its program file ("<program file>.new").
std::optional<std::string_view> staged_program(std::string_view file_name);

}  // namespace lumivista::updater
