// The fake account service as a program, for the demo and end-to-end runs.
// Prints its base address on the first line and its demo account on the
// second, then serves until standard input closes. Lines on standard input
// script it:
//   qr STATUS...            the status sequence of the next QR codes (3 signs
//                           in the demo account, 0x3 answers 3 without one)
//   fail PATH STATUS        the next request to PATH answers the service's
//                           envelope with that HTTP status
//   garbage PATH | hang PATH | close PATH    the next request to PATH so
//   sms CODE                the SMS code sent from now on
//   requests                prints one line per request seen so far
#include "account_service.hpp"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

int main() {
  fakes::FakeAccountService service;
  auto demo = fakes::FakeAccountService::demo_account();
  std::cout << service.url() << std::endl;
  std::cout << "account " << demo.account << " password " << demo.password << " phone " << demo.phone
            << " sms 246810" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string word, path;
    in >> word;
    if (word == "qr") {
      std::vector<fakes::QrStep> steps;
      for (std::string s; in >> s;) {
        if (s == "0x3") {
          steps.push_back({3, false});
        } else {
          steps.push_back({std::atoi(s.c_str()), true});
        }
      }
      service.set_qr_steps(std::move(steps));
    } else if (word == "fail" && in >> path) {
      int status = 500;
      in >> status;
      service.script(path, {fakes::AccountReply::status_code(status)});
    } else if (word == "garbage" && in >> path) {
      service.script(path, {fakes::AccountReply::garbage()});
    } else if (word == "hang" && in >> path) {
      service.script(path, {fakes::AccountReply::hang()});
    } else if (word == "close" && in >> path) {
      service.script(path, {fakes::AccountReply::close()});
    } else if (word == "sms" && in >> path) {
      service.set_sms_code(path);
    } else if (word == "requests") {
      for (const auto& r : service.requests()) {
        std::cout << "request " << r.path << " #" << r.number << (r.accepted ? " accepted" : " refused: " + r.problem)
                  << " answered " << r.answered << std::endl;
      }
    } else if (!word.empty()) {
      std::cout << "unknown: " << line << std::endl;
    }
  }
  std::_Exit(0);
}
