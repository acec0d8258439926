// The launcher as it ships, started with the account service's address read
// from "account_service.txt" in its working folder and error reports sent to
// a closed local port: the real window and page for the sign-in test.
#include "app/lib.hpp"
#include "app/start_options.hpp"
#include "shell/gtk/gtk.hpp"

#include <fstream>
#include <string>

int main(int argc, char** argv) {
  launcher::StartOptions options;
  std::ifstream in("account_service.txt");
  std::getline(in, options.services.account);
  options.report_url = [] { return std::string("http://127.0.0.1:9/gen_client_report"); };
  launcher::run(argc, argv, shell::gtk::make_backend(), std::move(options));
}
