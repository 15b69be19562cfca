// Static folders, their byte ranges and HTTP dates, called directly with a
// Request and read back from the Reply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http_server/reply_support.hpp"
#include "http_server/static_folder.hpp"
#include "support/blocked_fifo_writer.hpp"
#include "support/open_watch.hpp"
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

// FIFOs where a photo, a folder on the way to one and an album's index.html
// would be, a link on the way out of the folder, and a photo beside them.
class StaticFolderBesideFifos : public StaticFolder {
 protected:
  void SetUp() override {
    StaticFolder::SetUp();
    for (const auto& f : fifos) {
      fs::create_directories(f.parent_path());
      ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
    }
    lumivista::test::write_file(outside / "secret.jpg", "secret");
    fs::create_directory_symlink(outside.path(), dir / "A1" / "elsewhere");
    for (const auto& f : fifos) ASSERT_TRUE(opens.watch(f)) << f;
  }

  // Serves each row; the answers that differ from the row's, one line each.
  std::vector<std::string> wrong_answers() const {
    struct Row {
      const char* rest;
      int status;
    };
    std::vector<std::string> wrong;
    for (auto [rest, status] : {Row{"/A1/photo.jpg", 200}, Row{"/A1/pipe.jpg", 404}, Row{"/A1/way/photo.jpg", 404},
                                Row{"/B1/", 404}, Row{"/B1", 307}, Row{"/A1/elsewhere/secret.jpg", 404}}) {
      Reply r = serve_static(request("GET", std::string("/albums") + rest), rest, dir.path());
      if (r.status != status) wrong.push_back(fmt::format("{}: {}, not {}", rest, r.status, status));
      if (status == 200 && body_of(r) != "0123456789") wrong.push_back(fmt::format("{}: \"{}\"", rest, body_of(r)));
    }
    return wrong;
  }
  std::vector<std::string> fifos_opened() {
    std::vector<std::string> opened;
    for (const auto& f : fifos) {
      if (size_t n = opens.opens(f)) opened.push_back(fmt::format("{} opened {} times", f.string(), n));
    }
    return opened;
  }

  const std::vector<fs::path> fifos{dir / "A1" / "pipe.jpg", dir / "A1" / "way", dir / "B1" / "index.html"};
  lumivista::test::TempDir outside{"lv-static-outside"};
  lumivista::test::OpenWatch opens;
};

// What stands at each name is looked at before anything there is opened:
// a FIFO is never opened, as the photo asked for, on the way to one or as
// a folder's index.html (a writer blocked on it stays blocked), and each
// answers 404 while the photo beside them is served.
TEST_F(StaticFolderBesideFifos, AFifoIsNeverOpenedWhereverItStandsAndAPhotoBesideItIsServed) {
  lumivista::test::BlockedFifoWriter writer(dir / "A1" / "pipe.jpg");
  ASSERT_TRUE(writer.blocked());
  EXPECT_EQ(wrong_answers(), std::vector<std::string>{});
  EXPECT_EQ(fifos_opened(), std::vector<std::string>{});
  EXPECT_TRUE(writer.blocked()) << "the writer was let through";
}

// From here on this process's openat2 fails with ENOSYS, as on a kernel
// that lacks it; false when the system refuses the filter.
bool refuse_openat2() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return false;
  }
  open_how how{};
  how.flags = O_RDONLY;
  return ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) < 0 && errno == ENOSYS;
}

// Without openat2 the folders on the way are opened one name at a time, as
// folders only and never through a link: no FIFO is opened there either.
// The requests are served by a child process whose openat2 is refused.
TEST_F(StaticFolderBesideFifos, WithoutOpenat2NoFifoIsOpenedEither) {
  lumivista::test::BlockedFifoWriter writer(dir / "A1" / "pipe.jpg");
  ASSERT_TRUE(writer.blocked());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    std::string said = refuse_openat2() ? "" : "openat2 not refused\n";
    for (const auto& line : wrong_answers()) said += line + "\n";
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(said, "");
  EXPECT_EQ(fifos_opened(), std::vector<std::string>{});
  EXPECT_TRUE(writer.blocked()) << "the writer was let through";
}

}  // namespace
}  // namespace lumivista::http_server
