// The help image: what the settings name, its upload and its removal.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/display_settings.hpp"
#include "platform/files.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/help_image.hpp"
#include "web_admin/request_readers.hpp"
#include "web_admin/router.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;

namespace {

// The help image's path when the settings name one of the right form.
std::optional<fs::path> help_image_path(const DisplaySettings& settings) {
  if (!settings.help_image_filename || !is_help_image_filename(*settings.help_image_filename)) return std::nullopt;
  return help_images_dir() / *settings.help_image_filename;
}

// Whether something stands at `path`, its link not followed; a look the
// system could not make is an error (see atomic_file::look).
Result<bool> entry_there(const fs::path& path) { return atomic_file::something_at(path, atomic_file::Links::Refuse); }

}  // namespace

bool is_help_image_filename(std::string_view name) {
  constexpr std::string_view stem = "guide.";
  if (!name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  for (auto ext : kHelpImageExtensions) {
    if (name == ext) return true;
  }
  return false;
}

Reply get_help_image(const Request&, const WebAdminState&) {
  // Settings that could not be read for the moment name no image, nor none.
  const auto loaded = DisplaySettings::try_load();
  if (!loaded) return Reply::empty(503);
  const DisplaySettings& settings = *loaded;
  if (auto path = help_image_path(settings)) {
    // Nor does a look the system lacked memory for.
    auto there = entry_there(*path);
    if (!there && failed_for_the_moment(there.error())) return Reply::empty(503);
    if (there.value_or(false)) {
      const std::string& name = *settings.help_image_filename;
      return Reply::json(200, {{"filename", name}, {"url", "/help-images/" + name}});
    }
  }
  return Reply::json(200, {{"filename", nullptr}, {"url", nullptr}});
}

Reply upload_help_image(const Request& req, const WebAdminState&) {
  constexpr std::string_view kExtFields[] = {"ext"};
  auto query = read_query(req.query(), kExtFields);
  if (!query) return Reply::text(400, std::string(kBadQueryPrefix) + query.error().to_string());
  std::string ext = text::to_lower(query->contains("ext") ? query->at("ext") : std::string());
  const std::string name = "guide." + ext;
  if (!is_help_image_filename(name)) {
    return Reply::json(400, {{"ok", false}, {"error", "ext 는 png|jpg|jpeg|webp 중 하나여야 합니다"}});
  }
  if (req.body.empty()) return Reply::json(400, {{"ok", false}, {"error", "본문이 비어있습니다"}});
  if (req.body.size() > kHelpImageLimit) return Reply::json(413, {{"ok", false}, {"error", "10MB 이하만 허용됩니다"}});

  // The settings read first and the new image written aside, then the
  // setting saved, and only then the image put in place and the other
  // guides removed: a step that fails for want of descriptors or memory
  // (503) or otherwise leaves the previous image and setting as they were.
  auto edit = DisplaySettings::edit();
  if (edit.refusal() && failed_for_the_moment(*edit.refusal())) return Reply::empty(503);
  const fs::path dir = help_images_dir();
  const fs::path target = dir / name;
  auto temp = atomic_file::write_temp_for(target, req.body);
  if (!temp) {
    if (failed_for_the_moment(temp.error())) return Reply::empty(503);
    return Reply::json(500, {{"ok", false}, {"error", "쓰기 실패: " + temp.error().root_cause()}});
  }
  auto drop_temp = [&] {
    std::error_code ec;
    fs::remove(*temp, ec);
  };
  const auto previous = edit.settings.help_image_filename;
  edit.settings.help_image_filename = name;
  if (auto saved = edit.save(); !saved) {
    drop_temp();
    if (failed_for_the_moment(saved.error())) return Reply::empty(503);
    return Reply::json(500, {{"ok", false}, {"error", "설정 저장 실패: " + saved.error().to_string()}});
  }
  if (auto replaced = atomic_file::replace(*temp, target); !replaced) {
    drop_temp();
    // The setting goes back to the image still in place.
    edit.settings.help_image_filename = previous;
    if (auto restored = edit.save(); !restored) {
      log::warn(kWebAdminLog, "설명 이미지 설정 되돌리기 실패: {}", restored.error().to_string());
    }
    return Reply::json(500, {{"ok", false}, {"error", "교체 실패: " + replaced.error().root_cause()}});
  }
  for (auto other : kHelpImageExtensions) {
    const fs::path old = dir / ("guide." + std::string(other));
    // Removed as files only; a failed removal is left be.
    if (old != target) (void)platform::remove_file(old);
  }
  log::info(kWebAdminLog, "설명 이미지 업로드: {} ({} bytes)", name, req.body.size());
  return Reply::json(200, {{"ok", true}, {"filename", name}, {"url", "/help-images/" + name}, {"size", req.body.size()}});
}

Reply delete_help_image(const Request&, const WebAdminState&) {
  // The setting first, then the file: a save that fails (503 for want of
  // descriptors or memory) leaves the image and the setting as they were.
  auto edit = DisplaySettings::edit();
  DisplaySettings& settings = edit.settings;
  const auto path = help_image_path(settings);
  settings.help_image_filename.reset();
  if (auto saved = edit.save(); !saved) {
    if (failed_for_the_moment(saved.error())) return Reply::empty(503);
    return Reply::json(500, {{"ok", false}, {"error", "설정 저장 실패: " + saved.error().to_string()}});
  }
  if (path && entry_there(*path).value_or(false)) {
    // Removed as a file: never a folder of that name.
    if (auto removed = platform::remove_file(*path); !removed) {
      log::warn(kWebAdminLog, "설명 이미지 파일 삭제 실패 ({}): {}", path->string(), os_error_text(removed.error()));
    }
  }
  log::info(kWebAdminLog, "설명 이미지 삭제됨");
  return Reply::json(200, {{"ok", true}});
}

}  // namespace lumivista::web_admin
