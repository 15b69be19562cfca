// The help image: what the settings name, and its removal.
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/display_settings.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/help_image.hpp"
#include "web_admin/router.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;

namespace {

// The help image's path when the settings name one of the right form.
std::optional<fs::path> help_image_path(const DisplaySettings& settings) {
  if (!settings.help_image_filename || !is_help_image_filename(*settings.help_image_filename)) return std::nullopt;
  return help_images_dir() / *settings.help_image_filename;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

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
  DisplaySettings settings = DisplaySettings::load();
  if (auto path = help_image_path(settings); path && entry_exists(*path)) {
    const std::string& name = *settings.help_image_filename;
    return Reply::json(200, {{"filename", name}, {"url", "/help-images/" + name}});
  }
  return Reply::json(200, {{"filename", nullptr}, {"url", nullptr}});
}

Reply delete_help_image(const Request&, const WebAdminState&) {
  DisplaySettings settings = DisplaySettings::load();
  if (auto path = help_image_path(settings); path && entry_exists(*path)) {
    // Removed as a file: never a folder of that name.
    if (::unlink(path->c_str()) != 0) {
      log::warn(kWebAdminLog, "설명 이미지 파일 삭제 실패 ({}): {}", path->string(), os_error_text(errno));
    }
  }
  settings.help_image_filename.reset();
  if (auto saved = DisplaySettings::save(settings); !saved) {
    return Reply::json(500, {{"ok", false}, {"error", "설정 저장 실패: " + saved.error().to_string()}});
  }
  log::info(kWebAdminLog, "설명 이미지 삭제됨");
  return Reply::json(200, {{"ok", true}});
}

}  // namespace lumivista::web_admin
