// Keys and signatures made by the minisign tool for the self-update's tests:
// a fresh key pair without a password in a folder of the test's own (never
// checked in), files signed with it, and the base64 texts the launcher reads.
#pragma once

#include "platform/process.hpp"
#include "support/encoding.hpp"
#include "support/temp_folder.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Runs minisign with `args`; true when it ended with exit code 0.
inline bool run_minisign(const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.search_path = true;
  auto child = platform::spawn("minisign", args, options);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  // The public-key file's text in base64, as the launcher's configuration holds it.
  std::string public_base64() const { return base64_text(read_file(public_file)); }
};

// A new key pair "<name>.pub" / "<name>.key" in `folder`; nothing when the
// minisign tool is missing or fails.
inline std::optional<MinisignKey> make_minisign_key(const std::filesystem::path& folder, const std::string& name) {
  MinisignKey key{folder / (name + ".pub"), folder / (name + ".key")};
  if (!run_minisign({"-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()})) return std::nullopt;
  return key;
}

// Signs `file` (prehashed, or legacy over the file itself) and answers the
// signature file's text; nothing when minisign fails.
inline std::optional<std::string> minisign_signature(const MinisignKey& key, const std::filesystem::path& file,
                                                     bool legacy = false,
                                                     const std::string& trusted_comment = "timestamp:0\tfile:package") {
  auto sig = file.string() + ".minisig";
  std::vector<std::string> args{"-S", "-s", key.secret_file.string(), "-m", file.string(), "-x", sig, "-t", trusted_comment};
  if (legacy) args.insert(args.begin() + 1, "-l");
  if (!run_minisign(args)) return std::nullopt;
  return read_file(sig);
}

}  // namespace testing_support
