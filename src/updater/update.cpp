/*
 * Carries out one update run from lock to result line. The order matters: recovery and clean-up
 * happen under the lock and before the version is read, the digest is checked before the archive
 * is opened, and all files are staged before the first one is replaced. Failures return early with
 * a message in the outcome, and the time limit is tested between steps up to the commit. The small
 * functions above run_update hold the rules on addresses, digests and versions that it applies.
 */
#include "updater/update.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/atomic_file.hpp"
#include "common/digest.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "platform/file_lock.hpp"
#include "platform/folder.hpp"
#include "updater/archive.hpp"
#include "updater/journal.hpp"
#include "updater/manifest.hpp"
#include "updater/replacement.hpp"
#include "updater/version.hpp"

namespace lumivista::updater {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

struct Fetched {
  std::string body;
  std::string url;  // the address that answered
};

// GET with the run's time-outs, none reaching past `left`; the error is the
// HTTP client's text.
Result<Fetched> fetch(const http::Client& client, const std::string& address, uint64_t max_bytes,
                      const UpdaterOptions& options, milliseconds left) {
  http::Request request;
  request.url = address;
  request.max_body_bytes = max_bytes;
  request.connect_timeout = std::min(options.head_timeout, left);
  // With the default 20 s and 20 s a request may take 40 s; with 30 s of the run left it gets 30
  // s, and the connection still at most 20 s.
  request.timeout = std::min(options.head_timeout + options.body_timeout, left);
  auto response = client.send(request);
  if (!response) return fail(response.error());
  if (auto st = response->error_for_status(); !st) return fail(st.error());
  if (!response->body) return fail(response->body.error());
  return Fetched{std::move(*response->body), response->url};
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

// The archive comes over https, or from the server that gave the manifest.
bool archive_address_allowed(std::string_view address, std::string_view manifest_url) {
  auto archive = url::parse(address);
  if (!archive) return true;  // the client refuses it with its own text
  auto manifest = url::parse(manifest_url);
  // A manifest address that cannot be parsed has no origin to compare with, so the archive is
  // refused.
  return manifest && release_redirect_allowed(*manifest, *archive);
}

std::string nothing_replaced(std::string_view failures) { return fmt::format("교체된 파일 없음 (실패: {})", failures); }

}  // namespace

std::string UpdateOutcome::result_line() const {
  return fmt::format("[updater] current={} latest={} updated={} — {}", current, latest, updated ? "true" : "false",
                     message);
}

bool sha256_matches(std::string_view expected, std::string_view actual_hex) {
  std::string_view e = text::trim(expected);
  // A manifest without a digest leaves this text empty, so its archive is never applied.
  return !e.empty() && text::ascii_lower(e) == text::ascii_lower(actual_hex);
}

std::string current_version(const fs::path& data_dir) {
  std::string built_in(kBuiltInVersion);
  auto recorded = atomic_file::read(data_dir / kVersionFileName, kMaxVersionFileBytes);
  if (!recorded || !text::is_valid_utf8(*recorded)) return built_in;
  // The bytes are read as unsigned: where char is signed, the bytes of a non-ASCII character would
  // be negative and count as below 0x20. A line end is a control character too, so a version file
  // ending in one is passed over for the built-in version.
  for (unsigned char c : *recorded) {
    if (c < 0x20 || c == 0x7f) return built_in;
  }
  // A tie gives the built-in text, and so does a recorded version older than this program.
  return parse_version_triple(*recorded) > parse_version_triple(built_in) ? *recorded : built_in;
}

bool release_redirect_allowed(const url::Url& manifest, const url::Url& to) {
  return to.scheme == "https" || same_origin(manifest, to);
}

UpdateOutcome run_update(bool apply, const UpdaterOptions& options) {
  const auto started = options.clock->steady();
  // Never negative: 160 s spent of 150 s gives 0, which the checks below compare with. The steady
  // clock keeps changes of the system time out of it.
  auto left = [&] {
    auto spent = std::chrono::duration_cast<milliseconds>(options.clock->steady() - started);
    return std::max(milliseconds(0), options.time_limit - spent);
  };
  const std::string timed_out = nothing_replaced(
      fmt::format("시간 초과({}초)", std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count()));
  const fs::path version_file = options.data_dir / kVersionFileName;

  UpdateOutcome out;
  // Reported only if the run ends before recovery; version.txt is not read until the lock is held.
  out.current = std::string(kBuiltInVersion);
  auto folder = platform::Folder::open(options.program_dir);
  if (!folder) {
    out.message = nothing_replaced(fmt::format("{}: {}", options.program_dir.string(), os_error_text(folder.error())));
    return out;
  }
  auto lock = platform::lock_file_exclusive(options.program_dir / kLockName);
  if (!lock) {
    out.message = lock.error().full();
    return out;
  }
  RecoveryResult recovery = recover(*folder, version_file);
  // Needs the lock: without it, this could remove the copies another run is just staging.
  clean_up(*folder, recovery.kept);
  // Read after recover, since rolling a cut run forward writes a new version.txt.
  out.current = current_version(options.data_dir);
  // Going on would write a new journal over the old one and lose what is needed to finish or undo
  // that run.
  if (recovery.what == Recovery::Unfinished) {
    out.message = "이전 업데이트 마무리 실패: " + recovery.error;
    return out;
  }

  auto manifest_address = url::parse(options.manifest_url);
  http::ClientOptions client_options;
  client_options.follow_redirects = true;
  client_options.max_redirects = 10;
  client_options.default_headers = {{"Accept", "*/*"}};
  if (manifest_address) {
    // Each redirect is judged against the manifest's own origin, not against the address that sent
    // it, so a chain cannot drift to another plain http server. The archive download uses this
    // client and so the same rule.
    client_options.redirect_rule = [origin = *manifest_address](const url::Url&, const url::Url& to) {
      return release_redirect_allowed(origin, to);
    };
  }
  auto client = http::Client::build(client_options);
  if (!client) {
    out.message = "HTTP 클라이언트 생성 실패: " + client.error().to_string();
    return out;
  }

  auto fetched = fetch(*client, options.manifest_url, kMaxManifestBytes, options, left());
  Result<Manifest> manifest = fetched ? read_manifest(fetched->body) : Result<Manifest>(fetched.error());
  // Added only when a body arrived but could not be read; a failed request keeps the client's own
  // text.
  if (fetched && !manifest) manifest.error().add_context("error decoding response body");
  if (!manifest) {
    out.message = "매니페스트 조회 실패: " + manifest.error().to_string();
    return out;
  }
  out.latest = manifest->version;
  // An equal or older version stops here, so a run never goes back to an earlier release.
  if (parse_version_triple(manifest->version) <= parse_version_triple(out.current)) {
    out.message = "이미 최신 버전입니다";
    return out;
  }
  if (!apply) {
    out.message = fmt::format("업데이트 가능: {} → {} ({})", out.current, manifest->version, manifest->notes);
    return out;
  }

  if (!archive_address_allowed(manifest->zip_url, options.manifest_url)) {
    out.message = fmt::format("다운로드 실패: builder error for url ({})", manifest->zip_url);
    return out;
  }
  if (left().count() == 0) {
    out.message = timed_out;
    return out;
  }
  auto archive = fetch(*client, manifest->zip_url, options.max_archive_bytes, options, left());
  if (!archive) {
    out.message = "다운로드 실패: " + archive.error().to_string();
    return out;
  }
  // The whole body is checked before any of it is parsed as a zip.
  if (!sha256_matches(manifest->sha256, digest::sha256_hex(archive->body))) {
    out.message = "sha256 불일치 — 손상 의심, 적용 취소";
    return out;
  }

  // The directory's own count is looked at before the archive is opened, so
  // a huge directory is never read.
  if (auto declared = declared_entry_count(archive->body); declared && *declared > options.limits.max_entries) {
    out.message = nothing_replaced(entry_count_cap_text(options.limits.max_entries));
    return out;
  }
  auto zip = UpdateArchive::open(archive->body);
  if (!zip) {
    out.message = "zip 열기 실패: " + zip.error().to_string();
    return out;
  }
  auto entries = zip->program_entries(options.limits);
  if (!entries) {
    out.message = nothing_replaced(entries.error().to_string());
    return out;
  }
  // From here on an early return needs no clean-up of its own: the destructor removes the staged
  // files. Declared after the folder it refers to, it is also destroyed before it.
  Replacement replacement(*folder, version_file);
  for (const auto& entry : *entries) {
    if (left().count() == 0) {
      out.message = timed_out;
      return out;
    }
    auto data = zip->read(entry);
    if (!data) {
      out.message = nothing_replaced(data.error().to_string());
      return out;
    }
    replacement.stage(entry.file_name, *data);
  }
  // stage returns nothing, so its failures are looked at here, after the loop. An archive with no
  // program files also ends here, with an empty list of failures.
  if (!replacement.failures().empty() || replacement.staged_count() == 0) {
    out.message = nothing_replaced(fmt::format("{}", fmt::join(replacement.failures(), "; ")));
    return out;
  }
  // The last moment to give up: from the journal on, the run goes to its end.
  if (left().count() == 0) {
    out.message = timed_out;
    return out;
  }
  uint32_t replaced = replacement.commit(manifest->version);
  // At least one file is staged by now, so 0 can only mean a failure.
  if (replaced == 0) {
    out.message = nothing_replaced(fmt::format("{}", fmt::join(replacement.failures(), "; ")));
    return out;
  }
  // Holds even when commit could not write version.txt: the files are in place, and the journal
  // left behind makes the next run write it.
  out.updated = true;
  out.message = fmt::format("업데이트 적용 완료: {} → {} ({}개 교체)", out.current, manifest->version, replaced);
  return out;
}

}  // namespace lumivista::updater
