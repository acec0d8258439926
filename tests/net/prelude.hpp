// What every net test starts with: the test framework, the helpers for logs,
// folders, the shared headless application and polling, and the names the
// tests use from them.
#pragma once

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/shared_shell.hpp"
#include "support/start_options.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace launcher;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::LogCapture;
using testing_support::SharedShell;
using testing_support::TempFolder;
