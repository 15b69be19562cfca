/*
 * Converts album items to and from the manifest's JSON. One record describes an item's keys for
 * both directions, so reading and writing cannot drift apart, and the list codec wraps that record
 * for the whole list.
 */
#include "album_cache/item.hpp"

#include <array>

#include "common/json_record.hpp"

namespace lumivista {

namespace {

using namespace std::string_view_literals;
// The enum value is the index, so the order must follow AlbumItemType: Image is 0, Video is 1.
constexpr std::array<std::string_view, 2> kTypeNames = {"Image"sv, "Video"sv};

// The positional form needs the first three: file, item type and QR file.
const json_record::Record<AlbumItem>& item_record() {
  using json_record::optional, json_record::required;
  // Built on the first call and shared by every later one.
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

// The list as the manifest holds it.
json_record::Codec<std::vector<AlbumItem>> list_codec() { return json_record::list_of(item_record().codec()); }

Result<std::vector<AlbumItem>> AlbumItem::deserialize(JsonReader& reader) {
  std::vector<AlbumItem> items;
  // Items read before a failure are dropped with the local list.
  if (auto s = list_codec().read(reader, items); !s) return fail(s.error());
  return items;
}

nlohmann::ordered_json AlbumItem::to_json() const { return item_record().json(*this); }

nlohmann::ordered_json AlbumItem::list_json(const std::vector<AlbumItem>& items) {
  json_record::Json list;
  list_codec().write(items, list);
  return list;
}

}  // namespace lumivista
