// Masks of personal data for log lines. Lengths count characters (code
// points), not bytes.
#pragma once

#include <string>
#include <string_view>

namespace launcher {

// Phone numbers (and the remembered account name of the start-up log): more than
// 7 characters keep their first 3 and last 4 around "****", else "***".
std::string mask_sensitive(std::string_view text);

// Account names and persons' names: 6 characters or more keep their first 3 and
// last 2 around "***", else "***".
std::string mask_name(std::string_view text);

// Identity-card numbers: 11 characters or more keep their first 6 and last 4
// around "****", else "***".
std::string mask_id_card(std::string_view text);

}  // namespace launcher
