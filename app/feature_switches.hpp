// The feature switches that the patch service names: empty until its first answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace launcher {

std::vector<std::string> func_switches();
void replace_func_switches(std::vector<std::string> names);

// True when the feature-switch list holds exactly this name.
bool has_func_switch(std::string_view name);

}  // namespace launcher
