/*
 * Answers store, album and media requests from replies the tests put into maps, one map per kind
 * of lookup. The HTTP server calls stores() for GET on the stores path and media_file() for
 * whatever no route matches, both on its own threads, so mutex_ guards the maps on both sides.
 * Replies can be set or replaced while the server runs. The request lists are filtered copies of
 * the HTTP server's log.
 */
#include "fakes/fake_central_server.hpp"

#include <thread>

#include "common/url.hpp"

namespace lumivista::test {

namespace {

constexpr std::string_view kStores = "/api/public/stores";

// Turns "a%2Fb+c" into "a/b c": 2 * 16 + 15 is 47, the slash. A percent sign without two hex
// digits after it, as in "50%" or "%4", stays as sent.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && url::hex_digit_value(s[i + 1]) >= 0 && url::hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(url::hex_digit_value(s[i + 1]) * 16 + url::hex_digit_value(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Reply not_found() { return Reply::json(404, R"({"success":false,"error":"not found"})"); }

}  // namespace

FakeCentralServer::FakeCentralServer() {
  http_.on("GET", std::string(kStores), [this](const RecordedRequest& r) { return stores(r); });
  http_.on_any([this](const RecordedRequest& r) { return media_file(r); });
}

// The first pair with the key wins. A key without '=' gives an empty string, not nullopt, so
// callers can tell "present but empty" from "absent".
std::optional<std::string> FakeCentralServer::query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // Names are decoded before comparing, so an escaped spelling of the key matches too.
    if (percent_decode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

void FakeCentralServer::location_reply(std::string location, Reply reply) {
  std::lock_guard l(mutex_);
  locations_[std::move(location)] = std::move(reply);
}
void FakeCentralServer::location_id_reply(std::string location_id, Reply reply) {
  std::lock_guard l(mutex_);
  location_ids_[std::move(location_id)] = std::move(reply);
}
void FakeCentralServer::stores_list_reply(Reply reply) {
  std::lock_guard l(mutex_);
  stores_list_ = std::move(reply);
}
void FakeCentralServer::album_reply(std::string album_id, Reply reply) {
  std::lock_guard l(mutex_);
  albums_[std::move(album_id)] = std::move(reply);
}
void FakeCentralServer::changes_reply(std::string album_id, Reply reply) {
  std::lock_guard l(mutex_);
  changes_[std::move(album_id)] = std::move(reply);
}
void FakeCentralServer::media(std::string path, Reply reply) {
  std::lock_guard l(mutex_);
  media_[std::move(path)] = std::move(reply);
}

Reply FakeCentralServer::stores(const RecordedRequest& request) {
  // The hold comes before mutex_ is taken; sleeping under the lock would make the requests wait
  // for each other and they could never overlap. It also means the reply is picked after the hold,
  // from the maps as they are then.
  if (query_value(request.query, "location") && location_hold_ms_ > 0) {
    int now = ++location_now_;
    // Raises the maximum without a lock: a failed exchange reloads most, and the loop ends once
    // another thread has stored a value at least as high. Two overlapping requests take it from 0
    // to 1 to 2.
    for (int most = location_most_; now > most && !location_most_.compare_exchange_weak(most, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(location_hold_ms_.load()));
    --location_now_;
  }
  std::lock_guard l(mutex_);
  auto pick = [](const std::map<std::string, Reply>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? not_found() : it->second;
  };
  // An empty query with no list set falls through to the 400 below.
  if (request.query.empty() && stores_list_) return *stores_list_;
  if (auto location = query_value(request.query, "location")) return pick(locations_, *location);
  if (auto id = query_value(request.query, "location_id")) return pick(location_ids_, *id);
  if (auto album = query_value(request.query, "album_id")) {
    // Only the exact value 1 selects the changes; since is not looked at, so one reply serves
    // every start time.
    bool changes = query_value(request.query, "include_deleted") == "1";
    return pick(changes ? changes_ : albums_, *album);
  }
  return Reply::json(400, R"({"success":false,"error":"missing query"})");
}

Reply FakeCentralServer::media_file(const RecordedRequest& request) {
  std::lock_guard l(mutex_);
  // The raw path is the key, so an escaped path must be registered in its escaped form.
  auto it = media_.find(request.path);
  return it == media_.end() ? Reply::text(404, "") : it->second;
}

std::vector<RecordedRequest> FakeCentralServer::requests(std::string_view method, std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : http_.requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> FakeCentralServer::stores_queries() const {
  std::vector<std::string> out;
  for (const auto& r : http_.requests()) {
    if (r.path == kStores) out.push_back(r.query);
  }
  return out;
}

std::vector<std::string> FakeCentralServer::media_requests() const {
  std::vector<std::string> out;
  for (const auto& r : http_.requests()) {
    // Everything off the stores path counts, including requests answered by routes added through
    // on().
    if (r.path != kStores) out.push_back(r.path);
  }
  return out;
}

}  // namespace lumivista::test
