// The installer hand-off, the last step of a self-update: the verified
// package is recognised by its first bytes (a ZIP archive, an executable
// installer or an MSI package), put into a fresh private temporary folder
// (a ZIP extracted with every entry kept inside the folder), and its
// installer started with the arguments of the configured install mode. Once
// the installer has started, the launcher ends with exit code 0.
#pragma once

#include "base/outside_name.hpp"
#include "updater_plugin/updater.hpp"
#include "updater_plugin/verify.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater_plugin {

enum class PackageKind { Zip, Executable, Msi };

// The rules of a ZIP package's names (of its entries and of what its links
// name): "/" alone separates, so a "\" is refused; the names are bytes of no
// known encoding, so they need not be UTF-8; "." pieces, which archivers
// write ("./setup.exe"), stay in the folder and are taken.
inline constexpr launcher::NameRules kArchiveNameRules{};

// ZIP: "PK" then 03 04, 05 06 or 07 08 (or "PK00PK\x03\x04"); executable: "MZ";
// MSI: the compound-file signature. Anything else: kPackageFormat.
Outcome<PackageKind> package_kind(std::string_view bytes);

// One of the launcher's own arguments for an executable installer's command
// line: enclosed in double quotes when empty or holding a blank, a tab or "/",
// with backslashes before a double quote (and, when enclosed, at the end) doubled.
std::string quote_executable_argument(std::string_view argument);

// The same for an MSI package's LAUNCHAPPARGS: an empty argument is four double
// quotes, one without blank and double quote stays, others are wrapped in two
// double quotes (after "=" for "-name=value"), their double quotes doubled twice.
std::string escape_msi_argument(std::string_view argument);

// The installer's argument list. `own_args` are the launcher's arguments after
// its own path; `installer` is the MSI package's path (unused for an executable).
std::vector<std::string> installer_arguments(PackageKind kind, InstallMode mode, const std::string& installer,
                                             const std::vector<std::string>& own_args,
                                             const std::vector<std::string>& installer_args);

// The program that installs MSI packages: SYSTEMROOT's msiexec, or the bare name.
std::string msiexec_program(const char* system_root);

// What is started: the program, its arguments, and the folder that holds the installer.
struct Handoff {
  PackageKind kind = PackageKind::Executable;
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path folder;
  std::filesystem::path installer;
};

// Recognises the package, makes the temporary folder (mode 0700, a fresh
// name) and puts the installer into it (created exclusively; a ZIP extracted
// safely: entries that would leave the folder, links out of it, devices and
// pipes fail the whole package with Archive; Deflate64 entries, which the
// archive reader cannot inflate, go through the launcher's own decoder with
// the same checks and their CRC-32), and builds the arguments.
Outcome<Handoff> prepare_installer(const Update& update, std::string_view package);

// Starts the hand-off's program (through the system's installer runner when
// one is set). The system's text when it cannot start.
Outcome<void> start_handoff(const Handoff& handoff);

// The whole hand-off: prepares and starts the installer, then flushes the log
// and ends the process with exit code 0 (no shut-down steps). Returns only on
// failure, with the launcher still running.
Outcome<void> install_update_package(const Update& update, const VerifiedPackage& package);

}  // namespace updater_plugin
