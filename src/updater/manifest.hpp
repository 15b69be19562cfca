// latest.json: the central server's description of the newest update.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace lumivista::updater {

struct Manifest {
  std::string version;
  std::string zip_url;
  std::string sha256;  // empty when missing
  std::string notes;   // empty when missing

  bool operator==(const Manifest&) const = default;
};

// An object with the string keys "version" and "zip_url" (required) and
// "sha256" and "notes" (optional), other keys ignored whatever their value;
// or an array of two to four strings in that order. One of these keys given
// twice, a value that is not a string (null included), or anything but white
// space after the document makes it unreadable.
Result<Manifest> read_manifest(std::string_view json);

}  // namespace lumivista::updater
