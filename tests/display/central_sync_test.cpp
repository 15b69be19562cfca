// The real display program, pointed at a fake central server through
// config.toml's [central] base_url, syncs the store's album into the cache
// and shows its photo on the kiosk screen (a private Xvfb).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "config/display_settings.hpp"
#include "fakes/fake_central_server.hpp"
#include "image_proc/image.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::display {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

bool have(const char* program) { return platform::find_program(program).has_value(); }

// A loopback port nothing listens on once this returns.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(DisplayCentralServer, SyncsTheStoresAlbumFromTheConfiguredServerAndShowsIt) {
  if (!have("xvfb-run") || !have("import")) GTEST_SKIP() << "xvfb-run and ImageMagick are needed";
  test::TempDir tmp("lv-display-central");
  test::FakeCentralServer central;
  image::Image red = image::Image::filled(800, 600, 4, 255);
  for (size_t i = 0; i < red.pixel_count(); ++i) red.data[i * 4 + 1] = 40, red.data[i * 4 + 2] = 40;
  auto png = image::encode_png(red);
  ASSERT_TRUE(png.has_value());
  central.location_reply("store-1",
                         test::Reply::json(200, json{{"success", true},
                                                     {"albums", {{{"album_id", "A"}, {"device_sync", 1}}}}}
                                                    .dump()));
  central.album_reply("A", test::Reply::json(200, json{{"success", true},
                                                       {"album", {{"album_name", "시험"}}},
                                                       {"items", {{{"id", 1}, {"image_url", "/media/red.png"}}}}}
                                                      .dump()));
  central.media("/media/red.png", test::Reply::text(200, std::string(png->begin(), png->end())));

  fs::path work = tmp / "work";
  fs::path data = tmp / "pd";
  fs::create_directories(work);
  fs::create_directories(data / "LumiVista");
  test::write_file(work / "config.toml", fmt::format(R"([bixolon]
cups_printer_name = "SLP-DX423"
label_width = 1200
label_height = 1800
density = 14
speed = 3
gap = 20

[image_processing]
gamma = 0.8
contrast = 1.4
edge_strength = 1.2
enable_dithering = true
enable_edge_enhancement = true

[woosim]
max_image_width = 384
command_delay_ms = 150
image_delay_ms = 400
max_retry_count = 3

[admin]
port = {}

[central]
base_url = "{}"
)",
                                                    free_port(), central.base_url()));
  DisplaySettings settings = DisplaySettings::defaults();
  settings.location = "store-1";
  // The first sync comes one interval after the start.
  settings.sync_interval_secs = 1;
  test::write_file(data / "LumiVista" / "display_settings.json", settings.to_json_text());

  // The script knows the program's pid: it stops only that process.
  test::write_file(tmp / "run.sh", R"(set -u
"$1" --windowed --no-backend >"$2/display.log" 2>&1 &
pid=$!
status=4
i=0
while [ $i -lt 600 ]; do
  kill -0 $pid 2>/dev/null || { status=3; break; }
  # Once the slide list has the album, wait for its picture on screen.
  if grep -q '슬라이드쇼: 1 장' "$2/display.log"; then
    import -window root "$2/shot.png" || { status=5; break; }
    red=$(convert "$2/shot.png" -format '%[fx:255*p{300,585}.r > 200 && 255*p{300,585}.g < 70]' info:)
    if [ "$red" = 1 ]; then status=0; break; fi
  fi
  sleep 0.1; i=$((i+1))
done
kill $pid 2>/dev/null
wait $pid
exit $status
)");
  platform::Command cmd("xvfb-run");
  cmd.arg("-a").arg("-s").arg("-screen 0 600x1000x24").arg("sh").arg((tmp / "run.sh").string());
  cmd.arg(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-display.exe").arg(tmp.path().string());
  cmd.working_dir = work;
  cmd.set_env("ProgramData", data.string());
  // The push-registration service is built in: send it to a closed loopback
  // port so nothing leaves the machine.
  cmd.set_env("https_proxy", fmt::format("http://127.0.0.1:{}", free_port()));
  cmd.set_env("http_proxy", fmt::format("http://127.0.0.1:{}", free_port()));
  auto out = platform::run(cmd, 120s);
  ASSERT_TRUE(out.has_value()) << out.error().full();
  std::string log = test::read_file(tmp / "display.log");
  ASSERT_TRUE(out->status.success()) << out->status.code_text() << "\n" << out->stderr_bytes << log;

  EXPECT_TRUE(fs::exists(data / "LumiVista" / "albums" / "A" / "manifest.json")) << log;
  EXPECT_EQ(central.stores_queries().front(), "location=store-1");
  auto shot = atomic_file::read(tmp / "shot.png");
  ASSERT_TRUE(shot.has_value());
  if (const char* keep = std::getenv("LUMIVISTA_KEEP_SCREENSHOT")) test::write_file(keep, *shot);
  auto img = image::decode(*shot);
  ASSERT_TRUE(img.has_value()) << img.error().full();
  size_t reds = 0;
  for (uint32_t y = 0; y < img->height; ++y) {
    for (uint32_t x = 0; x < img->width; ++x) {
      const uint8_t* p = img->at(x, y);
      reds += (p[0] > 200 && p[1] < 70 && p[2] < 70) ? 1 : 0;
    }
  }
  // The photo fills most of the panel's width below the header.
  EXPECT_GT(reds, 600u * 300) << log;
}

}  // namespace
}  // namespace lumivista::display
