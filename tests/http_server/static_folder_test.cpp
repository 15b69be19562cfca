// Static folders, their byte ranges and HTTP dates, called directly with a
// Request and read back from the Reply.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http_server/reply_support.hpp"
#include "http_server/static_folder.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::http_server {
namespace {

namespace fs = std::filesystem;
using test::body_of;
using test::request;

TEST(StaticFolderRange, RangeHeaderTable) {
  struct Case {
    const char* header;
    uint64_t size;
    RangeAnswer answer;
    uint64_t first = 0, last = 0;
  };
  const Case cases[] = {
      {"bytes=0-3", 10, RangeAnswer::Partial, 0, 3},
      {"bytes=2-", 10, RangeAnswer::Partial, 2, 9},
      {"bytes=5-100", 10, RangeAnswer::Partial, 5, 9},  // end past the file: clamped
      {"bytes=-4", 10, RangeAnswer::Partial, 6, 9},
      {"bytes=-40", 10, RangeAnswer::Partial, 0, 9},
      {"BYTES = 1-1", 10, RangeAnswer::Partial, 1, 1},
      {"bytes=10-", 10, RangeAnswer::Unsatisfiable},  // start at the end
      {"bytes=11-20", 10, RangeAnswer::Unsatisfiable},
      {"bytes=-0", 10, RangeAnswer::Unsatisfiable},
      {"bytes=0-", 0, RangeAnswer::Unsatisfiable},
      {"bytes=0-1,4-5", 10, RangeAnswer::Whole},  // several ranges: the whole file
      {"items=0-3", 10, RangeAnswer::Whole},      // unknown unit
      {"bytes=3-1", 10, RangeAnswer::Whole},
      {"bytes=a-3", 10, RangeAnswer::Whole},
      {"bytes=-", 10, RangeAnswer::Whole},
      {"bytes=5", 10, RangeAnswer::Whole},
      {"bytes=99999999999999999999-", 10, RangeAnswer::Whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = choose_range(c.header, c.size);
    EXPECT_EQ(got.answer, c.answer);
    if (c.answer == RangeAnswer::Partial) {
      EXPECT_EQ(got.range.first, c.first);
      EXPECT_EQ(got.range.last, c.last);
    }
  }
}

TEST(StaticFolderRange, HttpDatesReadBackAndOtherFormsAreRefused) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_FALSE(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"));
  EXPECT_FALSE(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT "));
  EXPECT_FALSE(parse_http_date("Sun, 06 Xyz 1994 08:49:37 GMT"));
  // Epoch, a leap day, the last second of a century, and a day past its
  // month's end, which runs on into the next.
  for (std::time_t t : {std::time_t{0}, std::time_t{951782400}, std::time_t{4102444799}}) {
    EXPECT_EQ(parse_http_date(http_date(t)), t) << http_date(t);
  }
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(parse_http_date("Sat, 31 Feb 2001 00:00:00 GMT"), parse_http_date("Sat, 03 Mar 2001 00:00:00 GMT"));
}

class StaticFolder : public ::testing::Test {
 protected:
  void SetUp() override { lumivista::test::write_file(dir / "A1" / "photo.jpg", "0123456789"); }
  Reply get(Headers headers) const {
    Request req = request("GET", "/albums/A1/photo.jpg", std::move(headers));
    return serve_static(req, "/A1/photo.jpg", dir.path());
  }
  static std::string stat_date(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return http_date(st.st_mtime);
  }
  lumivista::test::TempDir dir{"lv-static"};
};

TEST_F(StaticFolder, ServesRangesAndConditionsItself) {
  const std::string date = stat_date(dir / "A1" / "photo.jpg");
  struct Case {
    Headers headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {{}, 200, "0123456789", ""},
      {{{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {{{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
      {{{"Range", "bytes=-0"}}, 416, "", "bytes */10"},
      {{{"Range", "bytes=0-1,3-4"}}, 200, "0123456789", ""},
      {{{"Range", "lines=1-2"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=2-4"}, {"If-Range", date}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=2-4"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=2-4"}, {"If-Range", "\"etag\""}}, 200, "0123456789", ""},
      {{{"If-Modified-Since", date}}, 304, "", ""},
      {{{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"If-Modified-Since", "yesterday"}}, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.headers.items()) trace += k + ": " + v + "; ";
    SCOPED_TRACE(trace);
    Reply r = get(c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.body);
    EXPECT_EQ(r.headers.value("Content-Range"), c.content_range);
    if (r.file) {
      EXPECT_EQ(r.file->length, c.body.size());
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.headers.value("Content-Type"), "image/jpeg");
      EXPECT_EQ(r.headers.value("Last-Modified"), date);
      EXPECT_EQ(r.headers.value("Accept-Ranges"), "bytes");
    }
  }
}

TEST_F(StaticFolder, FilesGoOutFromTheOpenFileNeverThroughMemory) {
  std::string big(200'000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  lumivista::test::write_file(dir / "A1" / "big.bin", big);
  Request req = request("GET", "/albums/A1/big.bin");
  Reply r = serve_static(req, "/A1/big.bin", dir.path());
  ASSERT_TRUE(r.file);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.file->offset, 0u);
  EXPECT_EQ(r.file->length, big.size());
  EXPECT_EQ(body_of(r), big);
}

TEST_F(StaticFolder, ALinkOnTheWayIsNotFollowedAndAFolderPutInItsPlaceIsServed) {
  lumivista::test::TempDir outside{"lv-static-outside"};
  lumivista::test::write_file(outside / "secret.txt", "secret");
  fs::create_directory_symlink(outside.path(), dir / "A1" / "elsewhere");
  http_server::StaticFolder folder(dir / "A1");
  Request linked = request("GET", "/albums/elsewhere/secret.txt");
  EXPECT_EQ(folder.serve(linked, "/elsewhere/secret.txt").status, 404);

  Request photo = request("GET", "/albums/photo.jpg");
  EXPECT_EQ(body_of(folder.serve(photo, "/photo.jpg")), "0123456789");
  // A sync may put a new folder in place of the old one.
  fs::rename(dir / "A1", dir / "A1.old");
  lumivista::test::write_file(dir / "A1" / "photo.jpg", "new");
  EXPECT_EQ(body_of(folder.serve(photo, "/photo.jpg")), "new");
}

TEST_F(StaticFolder, AFileNamedAsAFolderIsNotThere) {
  for (std::string rest : {"/A1/photo.jpg/", "/A1/photo.jpg//"}) {
    Request req = request("GET", "/albums" + rest);
    EXPECT_EQ(serve_static(req, rest, dir.path()).status, 404) << rest;
  }
  Request plain = request("GET", "/albums/A1/photo.jpg");
  EXPECT_EQ(serve_static(plain, "/A1/photo.jpg", dir.path()).status, 200);
}

}  // namespace
}  // namespace lumivista::http_server
