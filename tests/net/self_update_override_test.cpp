// The check with the endpoints that the patch service names: before any are
// named the configured ones are asked; afterwards exactly the named ones, in
// their order, plain HTTP included. The override lives for the whole process
// and nothing clears it, so its stages run in one test, in order.
#include "self_update_fixture.hpp"
#include "updater_plugin/endpoint_override.hpp"

#include <gtest/gtest.h>

using namespace updater_test;

TEST(SelfUpdateOverride, TheNamedEndpointsReplaceTheConfiguredOnes) {
  UPDATER_REQUIRE_MINISIGN();
  fakes::FakeUpdateServer server;
  const Json valid = release("1.3.0", server.url("/pkg.exe"), "c2ln");
  server.set("/configured.json", fakes::UpdateReply::json(valid));
  server.set("/a.json", fakes::UpdateReply::text(500, "down"));
  server.set("/b.json", fakes::UpdateReply::json(valid));
  auto asked = [&] {
    std::vector<std::string> paths;
    for (const auto& r : server.requests()) paths.push_back(r.path);
    server.clear_requests();
    return paths;
  };

  // Before any named endpoint: the configured one.
  {
    UpdaterApp app(section({server.url("/configured.json")}, Signer::get().public_key()));
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_TRUE(app.call("check").ok);
    EXPECT_EQ(asked(), std::vector<std::string>{"/configured.json"});
  }

  // Two named endpoints, plain HTTP, with transport that must be secure for
  // the configured list: asked as named, the configured one never.
  updater_plugin::set_update_endpoints_override({server.url("/a.json"), server.url("/b.json")});
  {
    UpdaterApp app(section({"https://127.0.0.1:9/configured.json"}, Signer::get().public_key(), false));
    ASSERT_TRUE(app.ok()) << app.error();
    auto r = app.call("check");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["version"], "1.3.0");
    EXPECT_EQ(asked(), (std::vector<std::string>{"/a.json", "/b.json"}));
  }

  // The named list does not stand in for an empty configured one.
  {
    UpdaterApp app(section({}, Signer::get().public_key()));
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_EQ(app.call("check").error(), "Updater does not have any endpoints set.");
    EXPECT_TRUE(asked().empty());
  }
}
