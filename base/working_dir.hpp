// The launcher's working folder: everything it keeps (settings, logs, games)
// lies below the folder it was started in.
#pragma once

#include <string>

namespace launcher {

// The process's current folder at the first call, as text; "" when it cannot
// be read or is not UTF-8. Later changes of the current folder do not count.
std::string working_dir();

}  // namespace launcher
