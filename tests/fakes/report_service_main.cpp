// The fake report service as a program, for the demo and end-to-end runs:
// prints its step-1 address on the first line and serves until standard input
// closes or the process is told to stop. Every upload is printed as it comes.
#include "report_service.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

int main() {
  fakes::FakeReportService service;
  std::cout << service.url() << std::endl;
  std::thread printer([&service] {
    std::size_t seen = 0;
    for (;;) {
      if (!service.wait_for_uploads(seen + 1, std::chrono::hours(24))) continue;
      auto ups = service.uploads();
      for (; seen < ups.size(); ++seen) {
        std::cout << "upload " << ups[seen].file_name << " (" << ups[seen].content.size() << " bytes)" << std::endl;
      }
    }
  });
  printer.detach();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::_Exit(0);
}
