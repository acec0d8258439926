#include "app/program/lib.hpp"
#include "platform/process.hpp"
#include "shell/gtk/gtk.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  // Before any thread or child: no core file of the launcher, of its web
  // processes or of a game it starts lands in the player's folder.
  if (auto none = platform::forbid_core_files(); !none) std::fprintf(stderr, "%s\n", none.error().text.c_str());
  launcher::run(argc, argv, shell::gtk::make_backend());
}
