// A program's answer to "--help" and "-h": a short usage on standard output
// and exit status 0, given before the program reads a file, opens the
// network or starts anything.
#pragma once

#include <initializer_list>
#include <string_view>

namespace lumivista::help {

// Whether an argument after the program's own path is exactly "--help" or
// "-h". An argument that is the value of one of `value_options` (the one
// right after "--url", say) is a value, not a request for help.
bool asks_for_help(int argc, const char* const* argv, std::initializer_list<std::string_view> value_options = {});

// Writes `usage` (and a line feed when it lacks one) to standard output.
// Returns 0, the exit status of a help answer.
int print_usage(std::string_view usage);

}  // namespace lumivista::help
