// Page-file lookup with its fallbacks, content types and request-path decoding.
#include "shell/common/uri.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

// Sorted by key, as the embedding tool writes them.
const shell::EmbeddedFile kFiles[] = {
    {"/about.html", "<p>about</p>"},
    {"/assets/icon.png", "\x89PNG\r\n\x1a\n...."sv},
    {"/assets/组 21.png", "\x89PNG\r\n\x1a\nzz"sv},
    {"/docs/index.html", "<p>docs</p>"},
    {"/index.html", "<p>page</p>"},
    {"/main.js", "export {}"},
};

TEST(ShellAssets, LookupAndFallbacks) {
  struct Case {
    const char* path;
    const char* key;
  };
  // A path is found as it stands, with a missing leading slash added, with .html appended, or as a
  // folder holding index.html. Whatever is left gets /index.html, which is also how /MAIN.JS shows
  // that keys are compared by case.
  const Case cases[] = {
      {"/main.js", "/main.js"},
      {"main.js", "/main.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"index.html", "/index.html"},
      {"/assets/javascript.svg", "/index.html"},
      {"/assets/组 21.png", "/assets/组 21.png"},
      {"/MAIN.JS", "/index.html"},
  };
  for (const auto& c : cases) {
    auto f = shell::lookup_asset(kFiles, c.path);
    ASSERT_TRUE(f) << c.path;
    // The key is the real check: since a miss falls back to the main page, a found file alone
    // proves little.
    EXPECT_EQ(f->key, c.key) << c.path;
  }
  // With no files the last fallback is missing too, so the lookup returns nothing.
  EXPECT_FALSE(shell::lookup_asset(std::span<const shell::EmbeddedFile>{}, "/index.html"));
}

TEST(ShellAssets, ContentTypes) {
  struct Case {
    const char* key;
    std::string_view bytes;
    const char* type;
  };
  // A known signature wins over the name, so photo.png starting with ff d8 ff is a JPEG and noext
  // is still a GIF. The WEBP bytes need the sv suffix, as a plain C string would end at the first
  // zero after RIFF.
  const Case cases[] = {
      {"/index.html", "<html>", "text/html; charset=utf-8"},
      {"/main.js", "export {}", "text/javascript"},
      {"/css/theme.css", "body{}", "text/css"},
      {"/assets/a.PNG", "\x89PNG\r\n\x1a\n", "image/png"},
      {"/assets/photo.png", "\xff\xd8\xff\xe0....", "image/jpeg"},        // the bytes decide
      {"/assets/noext", "GIF89a....", "image/gif"},
      {"/assets/x.webp", "RIFF\0\0\0\0WEBPVP8 "sv, "image/webp"},
      {"/assets/javascript.svg", "<svg/>", "image/svg+xml"},
      {"/data.bin", "\x01\x02", "application/octet-stream"},
      {"/README", "text", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::content_type(c.key, c.bytes), c.type) << c.key;
}

TEST(ShellAssets, PercentDecode) {
  EXPECT_EQ(shell::percent_decode("/assets/%E7%BB%84%2021.png"), "/assets/组 21.png");
  // A plus sign stays a plus, since this is a path and not form data, while %2F does become a
  // slash.
  EXPECT_EQ(shell::percent_decode("/a+b%2Fc"), "/a+b/c");
  EXPECT_EQ(shell::percent_decode("/plain"), "/plain");
  // Refused are escapes cut short, digits that are not hexadecimal, and an encoded zero byte.
  for (auto bad : {"/%", "/%4", "/%zz", "/%00"}) EXPECT_FALSE(shell::percent_decode(bad)) << bad;
}

}  // namespace
