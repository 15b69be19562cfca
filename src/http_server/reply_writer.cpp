#include "http_server/reply_writer.hpp"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <utility>

#include "common/http_client.hpp"
#include "http_server/connection.hpp"
#include "http_server/server_loop.hpp"
#include "http_server/static_folder.hpp"
#include "platform/net.hpp"

namespace lumivista::http_server {

namespace {

using platform::Io;

constexpr size_t kFileSendBytes = 1 << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date header's value, formed once a second on each thread.
const std::string& date_now() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = http_date(now);
  }
  return text;
}

// The head of the reply to a request with this head.
void format_head(std::string& out, const Reply& reply, const RequestHead& head, bool keep) {
  out.clear();
  out += "HTTP/1.1 ";
  out += lumivista::http::status_line(reply.status);
  out += "\r\n";
  for (const auto& [name, value] : reply.headers.items()) {
    // Framing is this layer's business.
    if (same_header_name(name, "Content-Length") || same_header_name(name, "Transfer-Encoding") ||
        same_header_name(name, "Connection")) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Date: ";
  out += date_now();
  out += "\r\n";
  if (!has_no_body(reply.status)) {
    if (reply.push) {
      if (head.minor_version >= 1) out += "Transfer-Encoding: chunked\r\n";
    } else {
      const uint64_t length = reply.file ? reply.file->length : reply.body.size();
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", length);
    }
  }
  if (!keep) {
    out += "Connection: close\r\n";
  } else if (head.minor_version == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

}  // namespace

bool ReplyWriter::hold_file(Conn& c) {
  auto room = loop_.server.admission->hold_file(*c.seat);
  loop_.shed(room.shed);
  return room.held;
}

void ReplyWriter::start(Conn& c, Reply reply, bool head_only, bool keep) {
  const RequestHead& head = c.head;
  const bool stream = reply.push && !head_only;
  // A stream without chunks ends only with the connection.
  if (stream && head.minor_version == 0) keep = false;

  c.out_sent = 0;
  format_head(c.out, reply, head, keep);
  c.close_after = !keep;

  if (stream) return start_stream(c, std::move(*reply.push));
  if (!head_only) {
    if (reply.file) {
      c.file = std::move(reply.file);
      c.file_sent = 0;
    } else {
      c.body = std::move(reply.body);
      c.body_sent = 0;
    }
  }
  c.phase = Phase::Writing;
  c.window_start = loop_.events.now();
  c.window_taken.reset();
  loop_.events.due(loop_.events.now() + loop_.server.limits.progress_window);
  write_reply(c);
}

bool ReplyWriter::send_continue(Conn& c) {
  std::string_view piece = kContinue;
  auto io = platform::send(c.socket, {&piece, 1});
  if (io.kind != Io::Kind::Done || io.bytes != piece.size()) return false;
  c.written += io.bytes;
  return true;
}

void ReplyWriter::send_refusal(Conn& c, int status) {
  // Its head is formed as every reply's is, its date among it.
  std::string reply;
  format_head(reply, Reply::empty(status), c.head, false);
  std::string_view piece = reply;
  platform::send(c.socket, {&piece, 1});
}

// Sends what the socket takes of the pieces; false when it took nothing
// (blocked, or the connection broke and is closed).
bool ReplyWriter::send_pieces(Conn& c, std::span<const std::string_view> pieces, bool more, size_t& sent) {
  auto io = platform::send(c.socket, pieces, more);
  if (io.kind == Io::Kind::WouldBlock) {
    blocked(c);
    return false;
  }
  if (io.kind != Io::Kind::Done) {
    loop_.connections.close(c);
    return false;
  }
  sent = io.bytes;
  c.written += io.bytes;
  return true;
}

// The socket takes no more for now. A reply's window then notes what its
// reader has taken so far: most replies never get here, so they cost no
// look at the send queue.
void ReplyWriter::blocked(Conn& c) {
  c.blocked = true;
  if (c.phase == Phase::Writing && !c.window_taken) c.window_taken = taken_by_reader(c);
}

uint64_t ReplyWriter::taken_by_reader(const Conn& c) const {
  const uint64_t queued = platform::queued_output(c.socket);
  return c.written > queued ? c.written - queued : 0;
}

void ReplyWriter::write_reply(Conn& c) {
  while (!c.blocked && !c.closed) {
    if (c.out_sent < c.out.size() || c.body_sent < c.body.size()) {
      size_t sent = 0;
      const std::string_view pieces[2] = {std::string_view(c.out).substr(c.out_sent),
                                          std::string_view(c.body).substr(c.body_sent)};
      if (!send_pieces(c, pieces, c.file.has_value(), sent)) return;
      const size_t from_out = std::min(sent, c.out.size() - c.out_sent);
      c.out_sent += from_out;
      c.body_sent += sent - from_out;
      continue;
    }
    if (c.file && c.file_sent < c.file->length) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kFileSendBytes, c.file->length - c.file_sent));
      auto io = platform::send_file(c.socket, c.file->file->get(), c.file->offset + c.file_sent, n);
      if (io.kind == Io::Kind::WouldBlock) return blocked(c);
      // A file that shrank while it was sent leaves the peer short: end.
      if (io.kind != Io::Kind::Done) return loop_.connections.close(c);
      c.file_sent += io.bytes;
      c.written += io.bytes;
      continue;
    }
    let_go_of_reply(c);
    return loop_.connections.reply_sent(c);
  }
}

void ReplyWriter::let_go_of_reply(Conn& c) {
  c.out.clear();
  c.out_sent = 0;
  loop_.server.freed->release(c.body);
  c.body_sent = 0;
  if (c.file) {
    c.file.reset();
    loop_.server.admission->drop_file(*c.seat);
  }
}

void ReplyWriter::start_stream(Conn& c, PushBody body) {
  const Clock::time_point now = loop_.events.now();
  FreedMemory& freed = *loop_.server.freed;
  c.phase = Phase::Streaming;
  // A stream never reads again: what came after its head goes now.
  freed.release(c.in);
  freed.release(c.head.target);
  c.push_chunked = c.head.minor_version >= 1;
  c.push_generation = body.generation;
  c.piece.emplace();
  c.piece->start(std::move(body.first), c.push_chunked);
  c.push = std::move(body);
  streams_.insert(c.id);
  // A newcomer that takes this stream's place ends it, from whatever
  // thread gave the place away.
  c.push->slot->on_displaced([loop = &loop_, id = c.id, seat = c.seat] { loop->inbox.post({id, std::nullopt, seat}); });
  const auto& source = c.push->source;
  if (!sources_.contains(source.get())) {
    uint64_t id = source->listen([changed = &loop_.streams_changed] { changed->raise(); });
    sources_.emplace(source.get(), Listening{source, id});
  }
  // A change after the first piece was made and before the loop listened.
  if (source->generation() != c.push_generation) {
    auto [generation, text] = source->current();
    c.pending = std::move(text);
    c.push_generation = generation;
  }
  c.last_piece = now;
  loop_.events.due(now + source->idle());
  write_stream(c);
}

void ReplyWriter::write_stream(Conn& c) {
  while (!c.blocked && !c.closed) {
    if (c.out_sent < c.out.size() || c.piece) {
      std::array<std::string_view, 4> pieces{std::string_view(c.out).substr(c.out_sent)};
      if (c.piece) std::ranges::copy(c.piece->rest(), pieces.begin() + 1);
      size_t sent = 0;
      if (!send_pieces(c, pieces, false, sent)) return;
      const size_t from_out = std::min(sent, c.out.size() - c.out_sent);
      c.out_sent += from_out;
      if (c.piece) {
        c.piece->sent += sent - from_out;
        if (c.piece->sent == c.piece->size()) c.piece.reset();
      }
      if (c.out_sent == c.out.size() && !c.out.empty()) {
        loop_.server.freed->release(c.out);
        c.out_sent = 0;
      }
      continue;
    }
    if (!c.pending) return;
    // An empty chunk would end the stream.
    if (c.pending->empty()) {
      c.pending.reset();
      continue;
    }
    c.piece.emplace();
    c.piece->start(std::move(c.pending), c.push_chunked);
    c.pending.reset();
    c.last_piece = loop_.events.now();
  }
}

void ReplyWriter::refresh_streams() {
  // One piece per source, however many streams show it.
  std::map<PushSource*, std::pair<uint64_t, PushSource::Text>> made;
  for (uint64_t id : streams_) {
    Conn* c = loop_.connections.find(id);
    if (!c) continue;
    PushSource& source = *c->push->source;
    if (source.generation() == c->push_generation) continue;
    auto it = made.find(&source);
    if (it == made.end()) it = made.emplace(&source, source.current()).first;
    // A newer piece replaces one the socket could not take yet.
    c->push_generation = it->second.first;
    c->pending = it->second.second;
    write_stream(*c);
  }
}

void ReplyWriter::check_progress(Conn& c) {
  const auto& limits = loop_.server.limits;
  const Clock::time_point now = loop_.events.now();
  if (now - c.window_start >= limits.progress_window) {
    // Its progress is what the reader took, not what the socket
    // accepted: a socket whose big send queue drains steadily may
    // take nothing new for a whole window.
    // One that never found its socket full in the window moved
    // as fast as it could.
    const uint64_t taken = taken_by_reader(c);
    if (c.window_taken && taken - std::min(taken, *c.window_taken) < limits.progress_bytes) {
      // What it did not take is dropped with it, not left to the
      // system to send.
      platform::reset_on_close(c.socket);
      loop_.connections.close(c);
      return;
    }
    c.window_start = now;
    c.window_taken = taken;
  }
  loop_.events.due(c.window_start + limits.progress_window);
}

void ReplyWriter::keep_stream_alive(Conn& c) {
  // A keep-alive piece after a silence; a stream that is not read
  // is not closed for that.
  const PushSource& source = *c.push->source;
  if (!c.pending && !c.piece && c.out.empty() && loop_.events.now() - c.last_piece >= source.idle()) {
    c.pending = source.idle_text();
    write_stream(c);
    c.last_piece = loop_.events.now();
  }
  if (!c.closed) loop_.events.due(c.last_piece + source.idle());
}

void ReplyWriter::stop_listening() {
  for (auto& [source, l] : sources_) l.source->unlisten(l.id);
  sources_.clear();
}

}  // namespace lumivista::http_server
