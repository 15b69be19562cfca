// Reads that failed for the moment (the system lacked descriptors or
// memory): such a failure tells nothing of the file, so its reader neither
// takes the defaults nor answers as if the file were missing, and says so.
// A warning is said when the failure begins (again when its text changes)
// and its end once, when the file is read again, however often the file is
// read meanwhile: the kiosk screen reads its settings on every frame.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace lumivista::moment_reads {

// `file` could not be read for the moment: said once while it lasts.
void failed(std::string_view target, const std::filesystem::path& file, const Error& error);
// `file` was read: the end of a failure said before is said, once.
void read(std::string_view target, const std::filesystem::path& file);

// "<name> 읽기 실패: <the system's message> (os error <n>)", the line a
// job or an answer gives for such a read.
std::string failure_text(std::string_view name, const Error& error);

}  // namespace lumivista::moment_reads
