// Starting the shell demo application (tests/gui/shell_demo.cpp) and reading
// what it prints.
#pragma once

#include "support/gui.hpp"

namespace gui {

// The environment every program on the shell gets in the gui tests: the X11
// backend of GDK at scale 1, no accessibility bus, and a closed local proxy for
// every host but this machine.
std::map<std::string, std::string> shell_environment(std::map<std::string, std::string> more = {});

// Starts the demo with these extra arguments and environment changes.
std::unique_ptr<Child> start_demo(const std::string& program, std::vector<std::string> args = {},
                                  std::map<std::string, std::string> env = {});

// The JSON of the demo's line "page: <name> <json>", waiting for it.
std::optional<Json> page_report(Child& demo, const std::string& name, std::chrono::milliseconds timeout = 30s);

// Sends a request line and answers the text of its "reply: <command> ..." line
// after the command word.
std::optional<std::string> request(Child& demo, const std::string& line, std::chrono::milliseconds timeout = 10s);

}  // namespace gui
