// Album manifests of a given size for the tests that measure what reading
// one costs: items in the positional form the manifest's parser takes, the
// shortest there is per item, so a file of a given size holds as many items
// as it can. And the rows those tests run a program through.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "album_cache/cache.hpp"
#include "support/raw_http.hpp"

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

// What a test saw of one run of a program: its peak resident size, the
// albums its album list gave and its output.
struct AlbumListRun {
  uint64_t peak = 0;
  std::set<std::string> listed;
  std::string output;
};

// GET /api/albums twice of the web administration on `port`, each answered
// 200 within 2 s: the ids of the albums listed.
inline std::set<std::string> albums_listed_within_2s(int port, const std::string& auth, const std::string& label) {
  std::set<std::string> listed;
  for (int i = 0; i < 2; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    auto answer = raw_http(port, "GET", "/api/albums", auth);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(answer.status, 200) << label;
    EXPECT_LE(took, std::chrono::seconds(2))
        << label << ": the album list took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms";
    if (answer.status != 200) break;
    const auto body = nlohmann::json::parse(answer.body);
    for (const auto& album : body["albums"]) listed.insert(album["album_id"].get<std::string>());
  }
  return listed;
}

// Beside the readable album "good" in `albums`, `run` runs the program three
// times: without another album, with the album "big" at the reader's cap in
// the shortest items, and with it far past the cap (255 MiB). Each run lists
// the albums it can read and peaks within the first run's peak plus 256 MiB;
// the album past the cap is said once.
inline void expect_large_manifests_cost_little(const std::filesystem::path& albums,
                                               const std::function<AlbumListRun(const std::string&)>& run) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const AlbumListRun usual = run("none");
  ASSERT_GT(usual.peak, 0u);
  EXPECT_EQ(usual.listed, std::set<std::string>{"good"});

  ASSERT_TRUE(write_positional_manifest(albums, "big", kMaxAlbumManifestBytes));
  const AlbumListRun at_cap = run("at-cap");
  EXPECT_EQ(at_cap.listed, (std::set<std::string>{"big", "good"}));
  EXPECT_LE(at_cap.peak, usual.peak + 256 * kMiB)
      << "peak " << at_cap.peak / kMiB << " MiB, without the album " << usual.peak / kMiB << " MiB";

  ASSERT_TRUE(write_positional_manifest(albums, "big", 255 * kMiB));
  const AlbumListRun past_cap = run("past-cap");
  EXPECT_EQ(past_cap.listed, std::set<std::string>{"good"});
  EXPECT_LE(past_cap.peak, usual.peak + 256 * kMiB)
      << "peak " << past_cap.peak / kMiB << " MiB, without the album " << usual.peak / kMiB << " MiB";
  const std::string hidden =
      fmt::format("앨범 big 숨김: manifest.json 이 한도 {} bytes 를 넘음", kMaxAlbumManifestBytes);
  size_t said = 0;
  for (auto at = past_cap.output.find(hidden); at != std::string::npos; at = past_cap.output.find(hidden, at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << past_cap.output;
  std::cout << fmt::format("peaks: {} MiB without the album, {} MiB at the cap, {} MiB past it\n", usual.peak / kMiB,
                           at_cap.peak / kMiB, past_cap.peak / kMiB);
}

}  // namespace lumivista::test
