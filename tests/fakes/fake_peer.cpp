/*
 * Plays back a list of replies per method and route, with one fallback reply for the rest. Scripts
 * are served by the HTTP server's catch-all handler under mutex_, while handlers given to on()
 * become routes of that server.
 */
#include "fakes/fake_peer.hpp"

#include <algorithm>

namespace lumivista::test {

FakePeer::FakePeer(std::string base_path) : base_path_(std::move(base_path)) {
  http_.on_any([this](const RecordedRequest& request) {
    std::lock_guard l(mutex_);
    auto it = scripts_.find({request.method, request.path});
    // An empty script must stop here, as size() - 1 would wrap below.
    if (it == scripts_.end() || it->second.replies.empty()) return fallback_;
    Script& s = it->second;
    // With two replies, requests get indexes 0, 1, 1, 1.
    const Reply& r = s.replies[std::min(s.next, s.replies.size() - 1)];
    ++s.next;
    return r;
  });
}

void FakePeer::script(const std::string& method, const std::string& route, std::vector<Reply> replies) {
  std::lock_guard l(mutex_);
  scripts_[{method, path(route)}] = Script{std::move(replies), 0};
}

void FakePeer::on(const std::string& method, const std::string& route, FakeHttpServer::Handler handler) {
  // Routes are tried before the catch-all, so this handler hides any script for the same route,
  // even a later one.
  http_.on(method, path(route), std::move(handler));
}

void FakePeer::reply_with(Reply reply) {
  std::lock_guard l(mutex_);
  fallback_ = std::move(reply);
}

std::vector<RecordedRequest> FakePeer::requests(std::string_view method, std::string_view route) const {
  std::string raw = path(route);
  std::vector<RecordedRequest> out;
  for (auto& r : http_.requests()) {
    if (r.method == method && r.path == raw) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace lumivista::test
