// The image names of the system's programs (the names they are started,
// probed and ended by, with the ".exe" they keep on every platform), and the
// version they report.
#pragma once

#include <chrono>
#include <string_view>

#include "lumivista/version.hpp"

namespace lumivista::program {

inline constexpr std::string_view kDisplay = "lumivista-display.exe";
inline constexpr std::string_view kAdmin = "lumivista-admin.exe";
inline constexpr std::string_view kPrinter = "lumivista-printer.exe";
inline constexpr std::string_view kFetcher = "lumivista-fetcher.exe";
inline constexpr std::string_view kLauncher = "lumivista-launcher.exe";
inline constexpr std::string_view kUpdater = "lumivista-updater.exe";
inline constexpr std::string_view kSplash = "lumivista-splash.exe";
inline constexpr std::string_view kWebView = "lumivista-webview.exe";
// The version the programs report: the device status, the store setup.
inline constexpr std::string_view kVersion = kProjectVersion;

// How long the printer service, asked to end (SIGTERM), may take before it is
// killed: it first finishes the picture it is sending, which at 19,200 baud
// can take a minute.
inline constexpr std::chrono::seconds kPrinterStopWait{120};

// The program restart's helper, beside the programs.
inline constexpr std::string_view kRestarter = "lumivista-restarter.exe";

// Our stand-in for PowerShell where none is installed.
inline constexpr std::string_view kPrintHost = "lumivista-printhost.exe";

}  // namespace lumivista::program
