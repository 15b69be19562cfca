// A web administration state for the kiosk routes, its peers pointed at fake
// services on 127.0.0.1 with short waits, on a data folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "config/display_settings.hpp"
#include "fakes/fake_central_server.hpp"
#include "fakes/fake_style_service.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/kiosk_queue.hpp"
#include "web_admin/peers.hpp"
#include "web_admin/server.hpp"
#include "web_admin/style_job.hpp"

namespace lumivista::web_admin::test {

using namespace std::chrono_literals;

// An address where nothing listens.
inline std::string unreachable_base(std::string_view path = "") {
  int port = 0;
  {
    lumivista::test::FakeHttpServer gone;
    port = gone.port();
  }
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

class KioskFixture : public ::testing::Test {
 protected:
  KioskFixture() {
    CentralClient c;
    c.base_url = central.base_url();
    StyleClientOptions s;
    s.base_url = style.base_url();
    s.mail_domain = "kiosk.test";
    s.reserve_timeout = 300ms;
    s.error_report_timeout = 300ms;
    BundleSource b{caricature.base_url(), 2s};
    KioskQueueOptions q;
    q.keep_alive = 100ms;
    q.max_streams = 4;
    q.client_timeout = 2s;
    state.kiosk_queue = KioskQueue::create(q).value();
    state.peers = std::make_shared<Peers>(std::move(c), std::move(s), std::move(b));
    jobs_options.clock = &clock;
    jobs_options.sleeper = &sleeper;
    jobs_options.config_path = root / "config.toml";
    jobs_options.download_timeout = 2s;
    restart_jobs();
  }

  // The style jobs' runner afresh with the current jobs_options.
  void restart_jobs() {
    state.style_jobs.reset();
    state.style_jobs = std::make_shared<StyleJobs>(state.kiosk_queue, state.peers, jobs_options);
  }

  void settings(const std::function<void(DisplaySettings&)>& change) {
    DisplaySettings s = DisplaySettings::load();
    change(s);
    ASSERT_TRUE(DisplaySettings::save(s));
  }

  lumivista::test::TempDir root{"lv-kiosk"};
  lumivista::test::ScopedEnv program_data{"ProgramData", (root / "pd").c_str()};
  lumivista::test::FakeStyleService style;
  lumivista::test::FakeCaricatureService caricature;
  lumivista::test::FakeCentralServer central;
  // The style jobs' time: every poll wait moves the clock on at once.
  FakeClock clock;
  FakeSleeper sleeper{&clock};
  StyleJobOptions jobs_options;
  // Last, so its jobs end before the fakes they talk to go.
  WebAdminState state;

  KioskQueue& queue() { return *state.kiosk_queue; }
  Peers& peers() { return *state.peers; }
};

}  // namespace lumivista::web_admin::test
