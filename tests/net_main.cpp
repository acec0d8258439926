// The net tests' program: the launcher's tasks and the fake services' threads
// may still be at work when the last test ends, so the program ends the way the
// launcher does (see app/program/lib.cpp), without exit-time destructors and library
// clean-up running under them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int code = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
