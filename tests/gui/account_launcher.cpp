// The launcher as it ships, started in test mode with the patch-service
// address read from "patch_service.txt" in its working folder (added to its
// arguments as start_mode=test patch_url=...) and error reports sent to a
// closed local port: the real window and page, reaching the account service
// that the fake patch service names, for the sign-in test.
#include "app/program/lib.hpp"
#include "app/program/start_options.hpp"
#include "shell/gtk/gtk.hpp"

#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::ifstream in("patch_service.txt");
  std::string patch;
  std::getline(in, patch);
  std::vector<std::string> extra = {"start_mode=test", "patch_url=" + patch};
  std::vector<char*> args(argv, argv + argc);
  for (auto& a : extra) args.push_back(a.data());
  args.push_back(nullptr);
  launcher::StartOptions options;
  options.report_url = [] { return std::string("http://127.0.0.1:9/gen_client_report"); };
  launcher::run(argc + static_cast<int>(extra.size()), args.data(), shell::gtk::make_backend(), std::move(options));
}
