// What the self-update's net tests share: a headless application with the
// "updater" plug-in and its commands granted to the window "main", a
// minisign key pair of the test program's own, a fake update server, and
// release descriptions and signed packages for it.
#pragma once

#include "shell/headless/headless.hpp"
#include "support/headless_harness.hpp"
#include "support/minisign.hpp"
#include "support/temp_folder.hpp"
#include "update_server.hpp"
#include "updater_plugin/lib.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace updater_test {

namespace hl = shell::headless;
using shell::Json;
using namespace std::chrono_literals;

// The plug-in's section with these endpoints and the key.
inline Json section(std::vector<std::string> endpoints, const std::string& pubkey, bool insecure = true) {
  return {{"active", true},
          {"dangerousInsecureTransportProtocol", insecure},
          {"endpoints", endpoints},
          {"pubkey", pubkey},
          {"windows", {{"installMode", "passive"}}}};
}

// A release description with one package for windows-x86_64.
inline Json release(const std::string& version, const std::string& url, const std::string& signature) {
  return {{"version", version},
          {"notes", "修复与改进"},
          {"pub_date", "2024-05-06T07:08:09.25+08:00"},
          {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", signature}}}}}};
}

// A headless application with the plug-in, serving on its own thread.
class UpdaterApp {
 public:
  explicit UpdaterApp(const Json& updater_section, updater_plugin::Limits limits = {}, std::string version = "1.2.0") {
    backend_ = hl::make_backend();
    shell::Config config = hl::test_config();
    config.version = std::move(version);
    config.plugins.emplace("updater", updater_section);
    hl::grant(config, {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                       "plugin:updater|download_and_install", "plugin:updater|Check"});
    auto app = shell::Builder(backend_).plugin(updater_plugin::updater_plugin_initialize(limits)).build(config);
    if (!app) {
      error_ = app.error().text;
      return;
    }
    running_ = std::make_unique<hl::Running>(std::move(*app));
  }

  bool ok() const { return running_ != nullptr; }
  const std::string& error() const { return error_; }
  hl::Reply call(const std::string& command, Json args = Json::object(), hl::Millis timeout = 20s) {
    return hl::invoke_wait(running_->handle(), "plugin:updater|" + command, std::move(args), {}, timeout);
  }
  hl::Recorder& recorder() { return backend_->recorder(); }
  bool serving() const { return running_ && running_->serving(); }

 private:
  std::shared_ptr<hl::HeadlessBackend> backend_;
  std::unique_ptr<hl::Running> running_;
  std::string error_;
};

// A key pair made once per test program, and packages signed with it.
class Signer {
 public:
  static Signer& get() {
    static Signer* signer = new Signer();
    return *signer;
  }
  bool ok() const { return key_.has_value(); }
  std::string public_key() const { return key_->public_base64(); }
  // The base64 of the signature file of `bytes`.
  std::string sign(const std::string& bytes, bool legacy = false) {
    auto file = dir_.path() / ("package-" + std::to_string(count_++));
    testing_support::write_file(file, bytes);
    auto text = testing_support::minisign_signature(*key_, file, legacy);
    return text ? testing_support::base64_text(*text) : std::string();
  }

 private:
  Signer() : key_(testing_support::make_minisign_key(dir_.path(), "updater-test")) {}
  testing_support::TempFolder dir_;
  std::optional<testing_support::MinisignKey> key_;
  int count_ = 0;
};

#define UPDATER_REQUIRE_MINISIGN()                                                 \
  do {                                                                             \
    if (!::updater_test::Signer::get().ok()) GTEST_SKIP() << "minisign is not installed"; \
  } while (0)

// A package of `size` bytes that the hand-off takes for an executable installer.
inline std::string installer_bytes(std::size_t size) {
  std::string out = "MZ";
  for (std::size_t i = 2; i < size; ++i) out.push_back(static_cast<char>((i * 131 + 7) % 251));
  return out;
}

// An address on 127.0.0.1 where nothing listens.
inline std::string unreachable_url(const std::string& path) { return "http://127.0.0.1:9" + path; }

}  // namespace updater_test
