// The fake launcher-update server as a program, for the demo and end-to-end
// runs: `fake_update_server PATH=FILE ...` serves each file at its path (a
// ".json" file as a release description, anything else as a package), prints
// its address on the first line, and serves until standard input closes.
#include "update_server.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  fakes::FakeUpdateServer server;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos || arg[0] != '/') {
      std::cerr << "usage: fake_update_server /PATH=FILE ..." << std::endl;
      return 2;
    }
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << arg.substr(eq + 1) << std::endl;
      return 2;
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto path = arg.substr(0, eq);
    fakes::UpdateReply reply = path.ends_with(".json") ? fakes::UpdateReply{200, bytes.str(), "application/json"}
                                                        : fakes::UpdateReply::package(bytes.str());
    server.set(path, std::move(reply));
  }
  std::cout << server.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
