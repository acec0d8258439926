// The permission table of plug-in commands and the glob patterns it uses.
#include "shell/common/internal.hpp"

#include <vector>

namespace shell {

namespace detail {

bool glob(std::string_view p, std::string_view t, bool cross_slash) {
  // dp[i][j]: the pattern from i matches the text from j. Filled from the ends,
  // so time and space are the product of the lengths whatever the pattern holds.
  const std::size_t P = p.size(), T = t.size();
  std::vector<std::vector<bool>> dp(P + 1, std::vector<bool>(T + 1, false));
  dp[P][T] = true;
  for (std::size_t ii = P; ii-- > 0;) {
    const std::size_t i = ii;
    if (p[i] == '*') {
      std::size_t k = i;
      while (k < P && p[k] == '*') ++k;
      const bool crosses = cross_slash || k - i >= 2;
      dp[i][T] = dp[k][T];
      for (std::size_t jj = T; jj-- > 0;)
        dp[i][jj] = dp[k][jj] || ((crosses || t[jj] != '/') && dp[i][jj + 1]);
    } else {
      for (std::size_t j = 0; j < T; ++j)
        dp[i][j] = (p[i] == t[j] || (p[i] == '?' && (cross_slash || t[j] != '/'))) && dp[i + 1][j + 1];
    }
  }
  return dp[0][0];
}

}  // namespace detail

bool glob_match(std::string_view pattern, std::string_view text) { return detail::glob(pattern, text, true); }

Outcome<const PermissionGrant*> check_permission(const PermissionTable& table, std::string_view command,
                                                    std::string_view window_label, std::string_view webview_label,
                                                    bool local) {
  auto it = table.find(command);
  if (it != table.end()) {
    for (const auto& grant : it->second) {
      if (grant.local != local) continue;
      bool label_ok = false;
      for (const auto& p : grant.windows) label_ok = label_ok || glob_match(p, window_label);
      for (const auto& p : grant.webviews) label_ok = label_ok || glob_match(p, webview_label);
      if (label_ok) return &grant;
    }
  }
  return fail(ErrorKind::Other, "Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace shell
