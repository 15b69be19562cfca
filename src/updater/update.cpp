#include "updater/update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/atomic_file.hpp"
#include "common/digest.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "updater/file_names.hpp"
#include "updater/manifest.hpp"
#include "updater/replacement.hpp"
#include "updater/version.hpp"

namespace lumivista::updater {

namespace fs = std::filesystem;

namespace {

// Removes "<program file>.old" where the program file itself is there: the
// backups of the last run. Nothing else is touched; failures are passed over.
void clean_up(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    auto original = backed_up_program(e->d_name);
    if (!original) continue;
    struct stat st{};
    if (::fstatat(fd, std::string(*original).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

struct Fetched {
  std::string body;
  std::string url;  // the address that answered
};

// GET with the run's time-outs; the error is the HTTP client's text.
Result<Fetched> fetch(const http::Client& client, const std::string& address, uint64_t max_bytes,
                      const UpdaterOptions& options) {
  http::Request request;
  request.url = address;
  request.max_body_bytes = max_bytes;
  request.connect_timeout = options.head_timeout;
  request.timeout = options.head_timeout + options.body_timeout;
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
  if (archive->scheme == "https") return true;
  auto manifest = url::parse(manifest_url);
  return manifest && same_origin(*archive, *manifest);
}

std::string zip_error_text(zip_error_t* error) {
  int code = zip_error_code_zip(error);
  std::string reason = zip_error_strerror(error);
  switch (code) {
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_OPNOTSUPP:
      return "unsupported Zip archive: " + reason;
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_MEMORY:
      if (zip_error_code_system(error) != 0) return "i/o error: " + os_error_text(zip_error_code_system(error));
      return "i/o error: " + reason;
    default:
      return "invalid Zip archive: " + reason;
  }
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The whole data of entry `index`, inflated and CRC-checked, no larger than
// its declared size; none when the entry cannot be read that way.
std::optional<std::string> read_entry(zip_t* archive, zip_uint64_t index, uint64_t cap) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return std::nullopt;
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((st.valid & kNeeded) != kNeeded) return std::nullopt;
  if (st.encryption_method != ZIP_EM_NONE) return std::nullopt;
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return std::nullopt;
  if (st.size > cap) return std::nullopt;
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return std::nullopt;
  std::string data(static_cast<size_t>(st.size), '\0');
  size_t got = 0;
  // One byte more than declared is asked for, so an entry that inflates
  // beyond its declared size is caught instead of cut.
  char probe;
  for (;;) {
    char* into = got < data.size() ? data.data() + got : &probe;
    zip_uint64_t want = got < data.size() ? data.size() - got : 1;
    zip_int64_t n = zip_fread(file.get(), into, want);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (got >= data.size()) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  if (got != data.size()) return std::nullopt;
  if (zip_fclose(file.release()) != 0) return std::nullopt;
  return data;
}

}  // namespace

std::string UpdateOutcome::result_line() const {
  return fmt::format("[updater] current={} latest={} updated={} — {}", current, latest, updated ? "true" : "false",
                     message);
}

bool sha256_matches(std::string_view expected, std::string_view actual_hex) {
  std::string_view e = text::trim(expected);
  return !e.empty() && text::ascii_lower(e) == text::ascii_lower(actual_hex);
}

std::string current_version(const fs::path& data_dir) {
  std::string built_in(kBuiltInVersion);
  auto recorded = atomic_file::read(data_dir / kVersionFileName);
  if (!recorded || recorded->size() > 256 || !text::is_valid_utf8(*recorded)) return built_in;
  for (unsigned char c : *recorded) {
    if (c < 0x20 || c == 0x7f) return built_in;
  }
  return parse_version_triple(*recorded) > parse_version_triple(built_in) ? *recorded : built_in;
}

UpdateOutcome run_update(bool apply, const UpdaterOptions& options) {
  UpdateOutcome out;
  out.current = current_version(options.data_dir);
  clean_up(options.program_dir);

  http::ClientOptions client_options;
  client_options.follow_redirects = true;
  client_options.max_redirects = 10;
  client_options.default_headers = {{"Accept", "*/*"}};
  auto client = http::Client::build(client_options);
  if (!client) {
    out.message = "HTTP 클라이언트 생성 실패: " + client.error().to_string();
    return out;
  }

  auto fetched = fetch(*client, options.manifest_url, kMaxManifestBytes, options);
  Result<Manifest> manifest = fetched ? read_manifest(fetched->body) : Result<Manifest>(fetched.error());
  if (fetched && !manifest) manifest.error().add_context("error decoding response body");
  if (!manifest) {
    out.message = "매니페스트 조회 실패: " + manifest.error().to_string();
    return out;
  }
  out.latest = manifest->version;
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
  auto archive = fetch(*client, manifest->zip_url, options.max_archive_bytes, options);
  if (!archive) {
    out.message = "다운로드 실패: " + archive.error().to_string();
    return out;
  }
  if (!archive_address_allowed(archive->url, options.manifest_url)) {
    out.message = fmt::format("다운로드 실패: error following redirect for url ({})", manifest->zip_url);
    return out;
  }
  if (!sha256_matches(manifest->sha256, digest::sha256_hex(archive->body))) {
    out.message = "sha256 불일치 — 손상 의심, 적용 취소";
    return out;
  }

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive->body.data(), archive->body.size(), 0, &error);
  std::unique_ptr<zip_t, ZipCloser> zip;
  if (source) {
    zip.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!zip) zip_source_free(source);
  }
  if (!zip) {
    out.message = "zip 열기 실패: " + zip_error_text(&error);
    zip_error_fini(&error);
    return out;
  }
  zip_error_fini(&error);

  auto replacement = Replacement::open(options.program_dir);
  if (!replacement) {
    out.message = fmt::format("교체된 파일 없음 (실패: {}: {})", options.program_dir.string(),
                              os_error_text(replacement.error()));
    return out;
  }
  zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(zip.get(), index, ZIP_FL_ENC_STRICT);
    if (!raw_name) continue;
    auto name = entry_file_name(raw_name);
    if (!name) continue;
    auto data = read_entry(zip.get(), index, options.max_entry_bytes);
    if (!data) continue;
    replacement->stage(*name, *data);
  }
  uint32_t replaced = replacement->commit();
  if (replaced == 0) {
    out.message = fmt::format("교체된 파일 없음 (실패: {})", fmt::join(replacement->failures(), "; "));
    return out;
  }
  std::error_code ec;
  fs::create_directories(options.data_dir, ec);
  (void)atomic_file::write(options.data_dir / kVersionFileName, manifest->version);
  out.updated = true;
  out.message = fmt::format("업데이트 적용 완료: {} → {} ({}개 교체)", out.current, manifest->version, replaced);
  return out;
}

}  // namespace lumivista::updater
