#include "app/program/lib.hpp"
#include "shell/gtk/gtk.hpp"

int main(int argc, char** argv) { launcher::run(argc, argv, shell::gtk::make_backend()); }
