/*
 * Turns a command line into one update run. Unless help is asked for, it settles the program
 * folder, the version folder and the manifest address, hands them to run_update and prints what
 * comes back. The program folder has to be known first, because the manifest address may come from
 * a config.toml beside the program. A setting that cannot be read gives way to a default and does
 * not stop the run.
 */
#include "updater/updater_main.hpp"

#include <algorithm>

#include <toml++/toml.h>

#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "updater/update.hpp"

namespace lumivista::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFileName = "config.toml";

// symlink_status looks at the link itself, so a dangling link in the working folder is still
// chosen, and the copy beside the program is then not tried. A failed lookup counts as absent and
// leads to program_dir.
fs::path config_path(const fs::path& program_dir) {
  std::error_code ec;
  fs::path here(kConfigFileName);
  if (fs::exists(fs::symlink_status(here, ec))) return here;
  return program_dir / kConfigFileName;
}

}  // namespace

std::string central_base_url(const fs::path& program_dir) {
  std::string fallback(kDefaultCentralBaseUrl);
  auto body = atomic_file::read(config_path(program_dir), atomic_file::kMaxSettingsFileBytes);
  if (!body || !text::is_valid_utf8(*body)) return fallback;
  std::string_view text = *body;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    toml::table root = toml::parse(text);
    // A missing section or key, or a value that is not a string such as base_url = 5, gives no
    // value here and falls through to the default.
    if (auto value = root["central"]["base_url"].value<std::string>()) return *value;
  } catch (const toml::parse_error&) {
  }
  return fallback;
}

std::string manifest_url_for(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + std::string(kManifestPath);
}

fs::path version_folder() {
  auto root = platform::env_text("ProgramData");
  return fs::path(root ? *root : ".") / "LumiVista";
}

bool asks_for_help(const std::vector<std::string>& args) {
  // The first argument is skipped; with an empty list begin() + 1 would step past the end, hence
  // the 0.
  return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

int updater_main(const std::vector<std::string>& args, std::ostream& out) {
  if (asks_for_help(args)) {
    out << kUsage << std::flush;
    return 0;
  }
  bool apply = std::none_of(args.begin(), args.end(), [](const std::string& a) { return a == "--check"; });
  UpdaterOptions options;
  options.program_dir = platform::executable_dir().value_or(".");
  options.data_dir = version_folder();
  options.manifest_url = manifest_url_for(central_base_url(options.program_dir));
  UpdateOutcome outcome = run_update(apply, options);
  out << outcome.result_line() << '\n' << std::flush;
  return outcome.exit_code();
}

}  // namespace lumivista::updater
