// The permission check of plug-in commands against a table shaped like the
// launcher's own, and the glob patterns it uses.
#include "shell/shell.hpp"

#include <gtest/gtest.h>

namespace {

// Maps each full command name to a list of grants. Only open_url carries a scope, and the grants
// name windows but no webviews.
shell::PermissionTable launcher_like_table() {
  shell::PermissionTable t;
  auto add = [&](std::string cmd, std::optional<shell::Json> scope = std::nullopt) {
    shell::PermissionGrant g;
    g.windows = {"main"};
    g.local = true;
    g.scope = std::move(scope);
    t[std::move(cmd)].push_back(std::move(g));
  };
  for (auto c : {"version", "name", "shell_version", "identifier", "bundle_type"}) add(std::string("plugin:app|") + c);
  for (auto c : {"listen", "unlisten", "emit", "emit_to"}) add(std::string("plugin:event|") + c);
  add("plugin:process|restart");
  add("plugin:resources|close");
  add("plugin:window|title");
  add("plugin:opener|open_url", shell::Json{{"allow", {{{"url", "https://*"}}, {{"url", "http://*"}}}}});
  return t;
}

TEST(ShellPermissions, Table) {
  const auto table = launcher_like_table();
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  // Each refused case differs from a grant in one respect: a command that was not granted though
  // its plug-in has others, a capital letter, a window label that merely starts with main, or a
  // page that is not local.
  const Case cases[] = {
      {"plugin:app|version", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:window|title", "main", true, true},
      {"plugin:app|show", "main", true, false},
      {"plugin:app|hide", "main", true, false},
      {"plugin:process|exit", "main", true, false},
      {"plugin:log|log", "main", true, false},
      {"plugin:app|Version", "main", true, false},
      {"plugin:app|version", "other", true, false},
      {"plugin:app|version", "main2", true, false},
      {"plugin:app|version", "main", false, false},
  };
  for (const auto& c : cases) {
    auto r = shell::check_permission(table, c.command, c.window, c.window, c.local);
    EXPECT_EQ(static_cast<bool>(r), c.allowed) << c.command << " from " << c.window << (c.local ? "" : " (remote)");
    // A command allowed by mistake has no error to read; the check above has already reported it.
    if (!c.allowed && !r) {
      EXPECT_EQ(r.error().text, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }

  // The check returns the matching grant and is not given the address, so comparing the address
  // with the scope is left to the plug-in.
  auto opener = shell::check_permission(table, "plugin:opener|open_url", "main", "main", true);
  ASSERT_TRUE(opener);
  ASSERT_TRUE((*opener)->scope);
  EXPECT_EQ((*opener)->scope->at("allow").size(), 2u);
}

TEST(ShellPermissions, WebviewPatternIsAnAlternative) {
  shell::PermissionTable t;
  shell::PermissionGrant g;
  g.webviews = {"view-*"};
  t["plugin:x|y"].push_back(g);
  EXPECT_TRUE(shell::check_permission(t, "plugin:x|y", "main", "view-1", true));
  // The labels are swapped here: a window called view-1 must not satisfy a pattern meant for
  // webviews.
  EXPECT_FALSE(shell::check_permission(t, "plugin:x|y", "view-1", "main", true));
}

TEST(ShellPermissions, Glob) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star matches any run of characters, including none and including slashes, while a question
  // mark needs exactly one, so ma?n does not match man. The slash after host ends the host name:
  // host.evil has a dot at that place and fails. The long run of a's has no b, which would make a
  // matcher that retries every split very slow.
  const Case cases[] = {
      {"main", "main", true},       {"main", "Main", false},   {"main", "main ", false}, {"*", "", true},
      {"*", "anything", true},      {"m*n", "main", true},     {"m*n", "mai", false},    {"ma?n", "main", true},
      {"ma?n", "man", false},       {"*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"https://*", "https://x.example/a/b?c", true},       {"https://*", "mailto:a@b", false},
      {"https://host/*", "https://host.evil/x", false},    {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
