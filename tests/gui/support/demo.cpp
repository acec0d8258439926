#include "support/demo.hpp"

namespace gui {

std::map<std::string, std::string> shell_environment(std::map<std::string, std::string> more) {
  std::map<std::string, std::string> env = {{"GDK_BACKEND", "x11"}, {"GDK_SCALE", "1"}, {"NO_AT_BRIDGE", "1"}};
  // Whatever a program asks of another host than this machine (a build's own
  // service names before the fake patch service has answered, say) goes to a
  // closed local port through the environment's proxy: no test looks a name
  // up or leaves the machine.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy"}) env[name] = "http://127.0.0.1:9";
  env["no_proxy"] = "127.0.0.1,localhost,::1";
  for (auto& [k, v] : more) env[k] = v;
  return env;
}

std::unique_ptr<Child> start_demo(const std::string& program, std::vector<std::string> args,
                                  std::map<std::string, std::string> env) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, environment_with(shell_environment(std::move(env))));
}

std::optional<Json> page_report(Child& demo, const std::string& name, std::chrono::milliseconds timeout) {
  auto line = demo.wait_line("page: " + name + " ", timeout);
  if (!line) return std::nullopt;
  Json value = Json::parse(line->substr(("page: " + name + " ").size()), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::string> request(Child& demo, const std::string& line, std::chrono::milliseconds timeout) {
  std::size_t from = demo.line_count();
  if (!demo.send(line)) return std::nullopt;
  std::string command = line.substr(0, line.find(' '));
  auto reply = demo.wait_line("reply: " + command, timeout, from);
  if (!reply) return std::nullopt;
  std::string rest = reply->substr(std::string("reply: ").size() + command.size());
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  return rest;
}

}  // namespace gui
