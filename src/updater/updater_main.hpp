// The updater program: its command line, where its manifest comes from, and
// the one result line it prints.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace lumivista::updater {

// The central server when config.toml names none.
inline constexpr std::string_view kDefaultCentralBaseUrl = "https://central.lumivista.example";
inline constexpr std::string_view kManifestPath = "/lumivista/latest.json";

// The central server's base address: `base_url` of the `[central]` section of
// config.toml, read from the working folder when the file is there, else from
// beside the program; the built-in address when that file is missing,
// unreadable or has no such text. The updater reads only this one key.
std::string central_base_url(const std::filesystem::path& program_dir);

// The base address (trailing "/" dropped) followed by the manifest path.
std::string manifest_url_for(std::string_view base_url);

// Where version.txt is kept: LumiVista in the folder $ProgramData names, or
// in the working folder when that variable is unset or not UTF-8.
std::filesystem::path version_folder();

inline constexpr std::string_view kUsage =
    "사용법: lumivista-updater.exe [--check]\n"
    "\n"
    "프로그램 폴더의 파일을 중앙 서버의 새 버전으로 교체합니다.\n"
    "결과 한 줄을 출력하고, 파일을 교체했으면 10, 아니면 0으로 끝납니다.\n"
    "\n"
    "  --check     새 버전이 있는지 확인만 하고 적용하지 않음\n"
    "  -h, --help  이 도움말 출력\n";

// Whether an argument after the program's own path is exactly "--help" or "-h".
bool asks_for_help(const std::vector<std::string>& args);

// With a help request, prints the usage and gives 0 before anything else
// (no file read, no lock, no network). Otherwise runs one update (a check
// only when any argument is exactly "--check"), writes the result line to
// `out` and gives the exit code.
int updater_main(const std::vector<std::string>& args, std::ostream& out);

}  // namespace lumivista::updater
