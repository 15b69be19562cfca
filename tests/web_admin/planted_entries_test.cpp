// The web administration as a program of its own, on a data folder and a
// working folder of its own, where another local user has put things in
// place of its files: a FIFO or a link to a device where it reads (an
// album's manifest, config.toml) is never opened, and names taken at the
// temporary names it will write next (FIFOs, second names of another file)
// are passed over by its saves, leaving that other file as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admin/program_copies.hpp"
#include "album_cache/cache.hpp"
#include "config/operator_pin.hpp"
#include "fakes/pty_pair.hpp"
#include "support/blocked_fifo_writer.hpp"
#include "support/child_process.hpp"
#include "support/open_watch.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumivista::test::eventually;

constexpr const char* kPin = "2468";

class PlantedEntries : public ::testing::Test {
 protected:
  PlantedEntries() { fs::create_directories(data()); }
  ~PlantedEntries() override {
    // Its input ends: it stops.
    if (input_ >= 0) ::close(input_);
    if (host) host->wait(10s);
  }

  fs::path data() const { return program_data / "LumiVista"; }

  // lumivista-webadmin-host.exe, serving until the FIFO that is its
  // standard input, held open here, ends; the operator logged in.
  void start() {
    const fs::path input = tmp / "host-input";
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    input_ = ::open(input.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(input_, 0);
    host = std::make_unique<lumivista::test::ChildProcess>(
        std::vector<std::string>{std::string(LUMIVISTA_BIN_DIR) + "/lumivista-webadmin-host.exe"},
        std::vector<std::pair<std::string, std::string>>{{"ProgramData", program_data.string()}, {"NO_COLOR", "1"}},
        work.path(), tmp / "host.log", input);
    ASSERT_TRUE(host->started());
    ASSERT_TRUE(eventually(
        [&] {
          const std::string out = host->output();
          const size_t at = out.find("listening ");
          if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
          port = std::atoi(out.c_str() + at + 10);
          return true;
        },
        30s))
        << host->output();
    auth = lumivista::test::operator_headers(port, kPin);
    ASSERT_FALSE(auth.empty()) << host->output();
  }

  // The album ids GET /api/albums lists.
  std::set<std::string> listed_albums() {
    auto answer = lumivista::test::raw_http(port, "GET", "/api/albums", auth);
    EXPECT_EQ(answer.status, 200) << host->output();
    std::set<std::string> ids;
    if (answer.status != 200) return ids;
    const auto body = nlohmann::json::parse(answer.body);
    for (const auto& album : body["albums"]) ids.insert(album["album_id"].get<std::string>());
    return ids;
  }

  lumivista::test::TempDir tmp{"lv-planted"};
  lumivista::test::TempDir work{"lv-planted-work"};
  fs::path program_data = tmp / "pd";
  lumivista::test::ScopedEnv env{"ProgramData", program_data.c_str()};
  std::unique_ptr<lumivista::test::ChildProcess> host;
  int port = 0;
  std::string auth;

 private:
  int input_ = -1;
};

// One album's manifest a FIFO, another's and config.toml links to a
// terminal (standing for the receipt printer's serial port, whose open
// raises its lines): over several album lists and configuration reads none
// of them is opened, and the readable album is listed each time.
TEST_F(PlantedEntries, AFifoOrADeviceAtAManifestOrTheConfigurationIsNeverOpened) {
  ASSERT_TRUE(set_operator_pin(kPin));
  lumivista::test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  const fs::path albums = data() / "albums";
  for (const char* id : {"good", "fifo", "device"}) {
    AlbumManifest m;
    m.album_id = m.album_name = id;
    AlbumItem item;
    item.file = "0000.png";
    m.items.push_back(item);
    ASSERT_TRUE(write_album_manifest(albums, m));
  }
  const fs::path fifo = albums / "fifo" / "manifest.json";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::remove(albums / "device" / "manifest.json");
  fs::create_symlink(pty.slave_path(), albums / "device" / "manifest.json");
  fs::create_symlink(pty.slave_path(), work / "config.toml");

  lumivista::test::OpenWatch opens;
  ASSERT_TRUE(opens.watch(fifo));
  ASSERT_TRUE(opens.watch(pty.slave_path()));
  ASSERT_NO_FATAL_FAILURE(start());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(listed_albums(), std::set<std::string>{"good"});
    auto config = lumivista::test::raw_http(port, "GET", "/api/push-config", auth);
    EXPECT_EQ(config.status, 200) << host->output();
  }
  EXPECT_EQ(opens.opens(fifo), 0u);
  EXPECT_EQ(opens.opens(pty.slave_path()), 0u) << host->output();
}

// Once the program runs, the temporary names of its next saves are taken:
// FIFOs and second names of a file outside the data folder, for its pid
// over a range of counters. A settings save and a printer save are stored
// within 2 s each, the names are left as they stand, and the other file
// keeps its bytes and its rights.
TEST_F(PlantedEntries, NamesTakenAtTheNextTemporaryNamesLeaveEachSaveStoredAndTheirFilesAsTheyWere) {
  ASSERT_TRUE(set_operator_pin(kPin));
  const fs::path other = tmp / "outside" / "other.txt";
  lumivista::test::write_file(other, "not the settings");
  fs::permissions(other, fs::perms(0644));
  ASSERT_NO_FATAL_FAILURE(start());

  constexpr int kTaken = 64;
  std::vector<fs::path> fifos, links;
  for (const char* file : {"display_settings.json", "printers.json"}) {
    for (int n = 0; n < kTaken; ++n) {
      const fs::path name = data() / fmt::format(".{}.{}-{}.tmp", file, host->pid(), n);
      if (n % 2 == 0) {
        fs::create_hard_link(other, name);
        links.push_back(name);
      } else {
        ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
        fifos.push_back(name);
      }
    }
  }

  struct Save {
    const char* what;
    std::string target, body;
    fs::path file;
    std::string stored;  // what the file holds once saved
  };
  const Save saves[] = {
      {"settings", "/api/settings", R"({"location":"store-planted"})", data() / "display_settings.json",
       "store-planted"},
      {"printer", "/api/printers",
       R"({"id":"planted","name":"영수증","model":"generic_escpos","connection":{"kind":"serial","com_port":"COM3",)"
       R"("baud_rate":115200,"data_bits":8,"parity":"none","stop_bits":1,"flow_control":"none"},"print_width":576})",
       data() / "printers.json", R"("id": "planted")"},
  };
  for (const auto& save : saves) {
    SCOPED_TRACE(save.what);
    const auto began = std::chrono::steady_clock::now();
    auto answer = lumivista::test::raw_http(port, "POST", save.target, auth, save.body);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(answer.status == 200 || answer.status == 201) << answer.status << " " << answer.body << host->output();
    EXPECT_NE(answer.body.find(R"("ok":true)"), std::string::npos) << answer.body;
    EXPECT_NE(lumivista::test::read_file(save.file).find(save.stored), std::string::npos)
        << lumivista::test::read_file(save.file);
  }
  EXPECT_EQ(lumivista::test::read_file(other), "not the settings");
  EXPECT_EQ(fs::status(other).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::hard_link_count(other), 1u + links.size());
  for (const auto& f : fifos) EXPECT_TRUE(fs::is_fifo(fs::symlink_status(f))) << f;
}

// FIFOs in the folders the program serves, where a photo, a folder on the
// way to one, an album's index.html and a help image would be: none is
// opened (a writer blocked on one stays blocked), each answers 404, and the
// photo beside them 200 with its bytes.
TEST_F(PlantedEntries, AFifoInAServedFolderIsNeverOpenedAndThePhotoBesideItIsServed) {
  ASSERT_TRUE(set_operator_pin(kPin));
  const fs::path albums = data() / "albums";
  lumivista::test::write_file(albums / "A1" / "0000.jpg", "JPEG bytes");
  const std::vector<fs::path> fifos{albums / "A1" / "0001.jpg", albums / "A1" / "way", albums / "B1" / "index.html",
                                    data() / "help_images" / "guide.png"};
  lumivista::test::OpenWatch opens;
  for (const auto& f : fifos) {
    fs::create_directories(f.parent_path());
    ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
    ASSERT_TRUE(opens.watch(f)) << f;
  }
  lumivista::test::BlockedFifoWriter writer(fifos.front());
  ASSERT_TRUE(writer.blocked());
  ASSERT_NO_FATAL_FAILURE(start());

  struct Row {
    const char* target;
    int status;
  };
  for (auto [target, status] : {Row{"/albums/A1/0001.jpg", 404}, Row{"/albums/A1/way/0000.jpg", 404},
                                Row{"/albums/B1/", 404}, Row{"/help-images/guide.png", 404},
                                Row{"/albums/A1/0000.jpg", 200}}) {
    auto answer = lumivista::test::raw_http(port, "GET", target, auth);
    EXPECT_EQ(answer.status, status) << target << ": " << host->output();
    if (status == 200) {
      EXPECT_EQ(answer.body, "JPEG bytes");
    }
  }
  for (const auto& f : fifos) EXPECT_EQ(opens.opens(f), 0u) << f;
  EXPECT_TRUE(writer.blocked()) << "the writer was let through";
}

}  // namespace
}  // namespace lumivista::web_admin
