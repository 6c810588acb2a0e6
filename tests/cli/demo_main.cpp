// The demo executable: runs the demo tree the way the program's entry point runs its own.
#include <iostream>

#include "cli/demo_tree.h"

int main(int argc, char** argv) {
  kedo::cli::demo::State st;
  std::unique_ptr<kedo::cli::Command> root = kedo::cli::demo::NewTree(st);
  kedo::cli::Args args(argv + 1, argv + argc);
  if (kedo::Error err = root->Execute(args)) {
    std::cout << err.message() << "\n";
    return 1;
  }
  return 0;
}
