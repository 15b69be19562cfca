// One photo of a cached album, as listed in the album's manifest.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace lumivista {

class JsonReader;

enum class AlbumItemType : uint8_t { Image, Video };

struct AlbumItem {
  std::string file;
  AlbumItemType item_type = AlbumItemType::Image;
  std::optional<std::string> qr_file;
  std::optional<uint64_t> item_id;

  // Reads the manifest's "items" list; the first failure fails the whole list.
  static Result<std::vector<AlbumItem>> deserialize(JsonReader& reader);
  // All four keys, absent values as null.
  nlohmann::ordered_json to_json() const;
  // The manifest's "items" list, each item as to_json gives it.
  static nlohmann::ordered_json list_json(const std::vector<AlbumItem>& items);

  bool operator==(const AlbumItem&) const = default;
};

std::string_view album_item_type_name(AlbumItemType t);

}  // namespace lumivista
