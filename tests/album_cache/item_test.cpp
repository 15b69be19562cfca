/*
 * Tests the JSON form of album items in both directions. Text goes through read_items, which runs
 * a JsonReader into AlbumItem::deserialize and hands back either the whole list or an error. The
 * tests cover accepted input, input that must be refused, and a round trip from to_json through
 * the writer and back into equal items.
 */
#include <gtest/gtest.h>

#include "common/json_reader.hpp"
#include "common/json_write.hpp"
#include "album_cache/item.hpp"

namespace lumivista {
namespace {

Result<std::vector<AlbumItem>> read_items(std::string_view text) {
  JsonReader reader(text);
  return AlbumItem::deserialize(reader);
}

TEST(AlbumItem, ReadsOptionalKeysAndSkipsUnknownOnes) {
  auto items = read_items(R"([{"file":"a.jpg","item_type":"Image"},)"
                          R"({"extra":{"deep":[1,{"x":null}]},"item_id":0,"qr_file":"a_qr.png","file":"b.jpg","item_type":"Video"},)"
                          R"({"file":"c.jpg","item_type":"Image","qr_file":null,"item_id":18446744073709551615}])");
  ASSERT_TRUE(items) << items.error().to_string();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], (AlbumItem{"a.jpg", AlbumItemType::Image, std::nullopt, std::nullopt}));
  // An item_id of 0 is a value of its own, distinct from the absent id of the first element.
  EXPECT_EQ((*items)[1], (AlbumItem{"b.jpg", AlbumItemType::Video, "a_qr.png", 0}));
  EXPECT_EQ((*items)[2].item_id, 18446744073709551615ull);
  EXPECT_TRUE(read_items("[]")->empty());
}

TEST(AlbumItem, AnyBadElementFailsTheWholeList) {
  // The first id is one more than a uint64_t holds. A repeated key is refused even when both
  // values are null.
  const char* bad[] = {
      R"([{"file":"a","item_type":"Image","item_id":18446744073709551616}])",
      R"([{"file":"a","item_type":"Image","item_id":-1}])",
      R"([{"file":"a","item_type":"Image","item_id":-0}])",
      R"([{"file":"a","item_type":"Image","item_id":1.0}])",
      R"([{"file":"a","item_type":"Image","item_id":1e3}])",
      R"([{"file":"a","item_type":"image"}])",
      R"([{"file":"a"}])",
      R"([{"file":"a","file":"a","item_type":"Image"}])",
      R"([{"file":"a","item_type":"Image","qr_file":null,"qr_file":null}])",
      "null",
  };
  for (const char* text : bad) EXPECT_FALSE(read_items(text)) << text;
  // Column 32 is the closing quote of "image": the value starts at column 26 and takes seven
  // characters with its quotes.
  EXPECT_EQ(read_items(R"([{"file":"a","item_type":"image"}])").error().to_string(),
            "unknown variant `image`, expected `Image` or `Video` at line 1 column 32");
}

TEST(AlbumItem, WritesAllFourKeysAndReadsBack) {
  std::vector<AlbumItem> items = {{"a \"b\".jpg", AlbumItemType::Image, std::nullopt, std::nullopt},
                                  {"사진\x01.png", AlbumItemType::Video, "q.png", 7}};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& i : items) list.push_back(i.to_json());
  EXPECT_EQ(json_write::compact(list[0]), R"({"file":"a \"b\".jpg","item_type":"Image","qr_file":null,"item_id":null})");
  EXPECT_EQ(json_write::compact(list[1]),
            "{\"file\":\"사진\\u0001.png\",\"item_type\":\"Video\",\"qr_file\":\"q.png\",\"item_id\":7}");
  // Reading the pretty form also covers whitespace between tokens.
  auto back = read_items(json_write::pretty(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, items);
}

}  // namespace
}  // namespace lumivista
