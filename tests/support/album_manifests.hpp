// Album manifests of a given size for the tests that measure what reading
// one costs: items in the positional form the manifest's parser takes, the
// shortest there is per item, so a file of a given size holds as many items
// as it can.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace lumivista::test {

// The shortest item the parser takes: an empty file name (no photo).
inline constexpr std::string_view kShortestAlbumItem = R"(["","Image",null])";

// How many items a manifest of `bytes` bytes holds in the form written below.
inline uint64_t positional_items_in(uint64_t bytes, std::string_view id) {
  const uint64_t frame = std::string(R"({"album_id":"","album_name":"","items":[]})").size() + 2 * id.size();
  if (bytes < frame + kShortestAlbumItem.size()) return 0;
  return (bytes - frame + 1) / (kShortestAlbumItem.size() + 1);
}

// Writes <albums>/<id>/manifest.json of exactly `bytes` bytes: a readable
// manifest named `id` whose items are positional_items_in(bytes, id) of the
// shortest item, spaces filling what is left before the list's end. Written
// in pieces, so even one of hundreds of MiB takes a moment and little memory.
inline bool write_positional_manifest(const std::filesystem::path& albums, const std::string& id, uint64_t bytes) {
  std::filesystem::create_directories(albums / id);
  std::ofstream out(albums / id / "manifest.json", std::ios::binary | std::ios::trunc);
  const std::string head = R"({"album_id":")" + id + R"(","album_name":")" + id + R"(","items":[)";
  const std::string tail = "]}";
  const uint64_t items = positional_items_in(bytes, id);
  if (items == 0) return false;
  out << head;
  uint64_t written = head.size();
  const std::string one = "," + std::string(kShortestAlbumItem);
  std::string piece;
  for (int i = 0; i < 65536; ++i) piece += one;
  const uint64_t per_piece = 65536;
  out << kShortestAlbumItem;
  written += kShortestAlbumItem.size();
  uint64_t left = items - 1;
  for (; left >= per_piece; left -= per_piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    written += piece.size();
  }
  out.write(piece.data(), static_cast<std::streamsize>(left * one.size()));
  written += left * one.size();
  out << std::string(bytes - written - tail.size(), ' ') << tail;
  out.close();
  return out.good() && std::filesystem::file_size(albums / id / "manifest.json") == bytes;
}

}  // namespace lumivista::test
