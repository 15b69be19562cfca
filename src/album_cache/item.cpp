#include "album_cache/item.hpp"

#include <array>

#include "common/json_record.hpp"

namespace lumivista {

namespace {

using namespace std::string_view_literals;
constexpr std::array<std::string_view, 2> kTypeNames = {"Image"sv, "Video"sv};

// The positional form needs the first three: file, item type and QR file.
const json_record::Record<AlbumItem>& item_record() {
  using json_record::optional, json_record::required;
  static const json_record::Record<AlbumItem> record(
      json_record::Form("struct AlbumItem").positional(3),
      {
          required("file", &AlbumItem::file),
          required("item_type", &AlbumItem::item_type, kTypeNames),
          optional("qr_file", &AlbumItem::qr_file),
          optional("item_id", &AlbumItem::item_id),
      });
  return record;
}

}  // namespace

std::string_view album_item_type_name(AlbumItemType t) { return kTypeNames[static_cast<size_t>(t)]; }

Result<std::vector<AlbumItem>> AlbumItem::deserialize(JsonReader& reader) {
  std::vector<AlbumItem> items;
  if (auto s = json_record::list_of(item_record().codec()).read(reader, items); !s) return fail(s.error());
  return items;
}

nlohmann::ordered_json AlbumItem::to_json() const {
  nlohmann::ordered_json j;
  j["file"] = file;
  j["item_type"] = std::string(album_item_type_name(item_type));
  j["qr_file"] = qr_file ? nlohmann::ordered_json(*qr_file) : nlohmann::ordered_json(nullptr);
  j["item_id"] = item_id ? nlohmann::ordered_json(*item_id) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace lumivista
