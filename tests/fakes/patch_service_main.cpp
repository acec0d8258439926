// The fake patch service as a program, for the demo and end-to-end runs:
//
//   fake_patch_service [--game-url URL] [--sdk-url URL] [--report-url URL]
//                      [--cg-url URL] [--update-url URL]... [--switch NAME]...
//
// Prints its address on the first line and answers a PatchInfo of the given
// fields (without --switch: the switch "qrLogin") until standard input closes.
#include "patch_service.hpp"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  fakes::FakePatchService service;
  fakes::PatchAnswer a;
  a.sdk_url = "https://127.0.0.1";
  std::vector<std::string> switches;
  std::vector<std::string> updates;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--game-url") a.game_urls.push_back(value);
    else if (key == "--sdk-url") a.sdk_url = value;
    else if (key == "--report-url") a.report_url = value;
    else if (key == "--cg-url") a.cg_url = value;
    else if (key == "--update-url") updates.push_back(value);
    else if (key == "--switch") switches.push_back(value);
    else {
      std::cerr << "unknown argument " << key << "\n";
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::cerr << argv[argc - 1] << " needs a value\n";
    return 2;
  }
  if (switches.empty()) switches.push_back("qrLogin");
  a.func_switch = switches;
  if (!updates.empty()) a.update_urls = updates;
  service.set_answer(a);
  std::cout << service.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::_Exit(0);
}
