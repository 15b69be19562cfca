// The fake style and caricature services of the tests as a program of their
// own, for the browser tests that run the real web administration behind
// them. Prints one JSON line with the addresses:
//   {"style":"http://127.0.0.1:P/api/v1/ipp","caricature":"http://127.0.0.1:Q/api/caricature","origin":"http://127.0.0.1:P"}
// then reads one command per line on standard input, answers each with
// "ok" (or "error <text>"), and ends when its input closes:
//   {"script":{"peer":"style","method":"GET","route":"/styles","replies":[<reply>...]}}
//   {"generate":{"style_id":"slow","reply":<reply>}}
//   <reply> = {"status":200,"body":"...","content_type":"application/json","delay_ms":0}
// Out of the box the key registration answers a key, and generate-and-print
// answers at once with a picture on this service ("/results/<style id>.jpg").
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_style_service.hpp"
#include "image_proc/image.hpp"

namespace {

using lumivista::test::FakeCaricatureService;
using lumivista::test::FakePeer;
using lumivista::test::FakeStyleService;
using lumivista::test::RecordedRequest;
using lumivista::test::Reply;

Reply reply_from(const nlohmann::json& j) {
  Reply r = Reply::typed(j.value("status", 200), j.value("body", std::string()),
                         j.value("content_type", std::string("application/json")));
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  return r;
}

// A finished portrait to look at: warm rings on white, 600 x 600.
std::string portrait_jpeg() {
  auto img = lumivista::image::Image::filled(600, 600, 3, 255);
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      double d = std::hypot(static_cast<double>(x) - 300.0, static_cast<double>(y) - 280.0);
      uint8_t* p = &img.data[(size_t{y} * img.width + x) * 3];
      if (d < 230) {
        bool ring = static_cast<int>(d / 23) % 2 == 0;
        p[0] = 255;
        p[1] = static_cast<uint8_t>(ring ? 150 : 200);
        p[2] = static_cast<uint8_t>(ring ? 40 : 110);
      }
    }
  }
  return lumivista::image::encode_jpeg(img, 85).value_or("");
}

class GenerateAnswers {
 public:
  explicit GenerateAnswers(FakeStyleService& style) : style_(style), portrait_(portrait_jpeg()) {}

  void set(const std::string& style_id, Reply reply) {
    std::lock_guard lock(mutex_);
    by_style_[style_id] = std::move(reply);
  }

  Reply answer(const RecordedRequest& req) {
    std::string style_id;
    for (const auto& part : req.parts) {
      if (part.name == "album_style_id") style_id = part.content;
    }
    {
      std::lock_guard lock(mutex_);
      auto it = by_style_.find(style_id);
      if (it != by_style_.end()) return it->second;
    }
    std::string name = style_id + ".jpg";
    style_.result(name, Reply::typed(200, portrait_, "image/jpeg"));
    return FakeStyleService::generated(style_.result_url(name));
  }

 private:
  FakeStyleService& style_;
  std::string portrait_;
  std::mutex mutex_;
  std::map<std::string, Reply> by_style_;
};

}  // namespace

int main() {
  FakeStyleService style;
  FakeCaricatureService caricature;
  GenerateAnswers generate(style);
  style.on("POST", std::string(FakeStyleService::kRegister), FakeStyleService::key("browser-test-key"));
  style.on("POST", std::string(FakeStyleService::kGenerate),
           [&generate](const RecordedRequest& req) { return generate.answer(req); });

  std::printf("%s\n", nlohmann::json{{"style", style.base_url()},
                                     {"caricature", caricature.base_url()},
                                     {"origin", style.origin()}}
                          .dump()
                          .c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    try {
      auto cmd = nlohmann::json::parse(line);
      if (cmd.contains("script")) {
        const auto& s = cmd["script"];
        FakePeer& peer = s.value("peer", std::string("style")) == "caricature" ? static_cast<FakePeer&>(caricature)
                                                                               : static_cast<FakePeer&>(style);
        std::vector<Reply> replies;
        for (const auto& r : s.at("replies")) replies.push_back(reply_from(r));
        peer.script(s.at("method").get<std::string>(), s.at("route").get<std::string>(), std::move(replies));
      } else if (cmd.contains("generate")) {
        const auto& g = cmd["generate"];
        generate.set(g.at("style_id").get<std::string>(), reply_from(g.at("reply")));
      } else {
        throw std::runtime_error("unknown command");
      }
      std::printf("ok\n");
    } catch (const std::exception& e) {
      std::printf("error %s\n", e.what());
    }
    std::fflush(stdout);
  }
  return 0;
}
