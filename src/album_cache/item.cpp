#include "album_cache/item.hpp"

#include <array>

#include <fmt/format.h>

#include "common/json_reader.hpp"

namespace lumivista {

namespace {

using namespace std::string_view_literals;
constexpr std::array<std::string_view, 2> kTypeNames = {"Image"sv, "Video"sv};
constexpr std::array<std::string_view, 4> kFields = {"file"sv, "item_type"sv, "qr_file"sv, "item_id"sv};

Result<std::optional<uint64_t>> read_item_id(JsonReader& reader) {
  auto null = reader.take_null();
  if (!null) return fail(null.error());
  if (*null) return std::optional<uint64_t>{};
  auto id = reader.expect_unsigned(UINT64_MAX, "u64");
  if (!id) return fail(id.error());
  return std::optional<uint64_t>(*id);
}

// Reads field `n` (0 file, 1 item type, 2 QR file, 3 id) into `item`.
Status read_item_field(JsonReader& reader, size_t n, AlbumItem& item) {
  switch (n) {
    case 0: {
      auto s = reader.expect_string();
      if (!s) return fail(s.error());
      item.file = std::move(*s);
      return ok();
    }
    case 1: {
      auto t = deserialize_album_item_type(reader);
      if (!t) return fail(t.error());
      item.item_type = *t;
      return ok();
    }
    case 2: {
      auto q = reader.expect_optional_string();
      if (!q) return fail(q.error());
      item.qr_file = std::move(*q);
      return ok();
    }
    default: {
      auto id = read_item_id(reader);
      if (!id) return fail(id.error());
      item.item_id = *id;
      return ok();
    }
  }
}

// The positional form: file, item type, QR file and an optional id.
Result<AlbumItem> read_item_array(JsonReader& reader) {
  if (auto s = reader.begin_array(); !s) return fail(s.error());
  AlbumItem item;
  size_t n = 0;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (n == kFields.size()) return fail(reader.error_at_peek("trailing characters"));
    if (auto s = read_item_field(reader, n++, item); !s) return fail(s.error());
  }
  if (n < 3) return fail(reader.error_here(fmt::format("invalid length {}, expected struct AlbumItem with 4 elements", n)));
  return item;
}

Result<AlbumItem> read_item(JsonReader& reader) {
  auto k = reader.peek();
  if (!k) return fail(k.error());
  if (*k == JsonKind::Array) return read_item_array(reader);
  if (*k != JsonKind::Object) return fail(reader.invalid_type("struct AlbumItem"));
  if (auto s = reader.begin_object(); !s) return fail(s.error());
  AlbumItem item;
  std::array<bool, 4> seen{};
  for (;;) {
    auto key = reader.next_key();
    if (!key) return fail(key.error());
    if (!*key) break;
    size_t field = 0;
    while (field < kFields.size() && kFields[field] != **key) ++field;
    if (field == kFields.size()) {
      if (auto s = reader.skip_value(); !s) return fail(s.error());
      continue;
    }
    if (seen[field]) return fail(reader.error_here(fmt::format("duplicate field `{}`", **key)));
    seen[field] = true;
    if (auto s = read_item_field(reader, field, item); !s) return fail(s.error());
  }
  for (size_t i = 0; i < 2; ++i) {
    if (!seen[i]) return fail(reader.error_here(fmt::format("missing field `{}`", kFields[i])));
  }
  return item;
}

}  // namespace

std::string_view album_item_type_name(AlbumItemType t) { return kTypeNames[static_cast<size_t>(t)]; }

Result<AlbumItemType> deserialize_album_item_type(JsonReader& reader) {
  auto idx = reader.expect_variant(kTypeNames);
  if (!idx) return fail(idx.error());
  return static_cast<AlbumItemType>(*idx);
}

Result<std::vector<AlbumItem>> AlbumItem::deserialize(JsonReader& reader) {
  auto k = reader.peek();
  if (!k) return fail(k.error());
  if (*k != JsonKind::Array) return fail(reader.invalid_type("a sequence"));
  if (auto s = reader.begin_array(); !s) return fail(s.error());
  std::vector<AlbumItem> items;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto item = read_item(reader);
    if (!item) return fail(item.error());
    items.push_back(std::move(*item));
  }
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
