// A trivial C++ program that prints one line: the floor kedo's start-up is measured against.
// Given a directory, it also creates and removes it: the file-system work `kedo clean dist` does
// at every run (the download directory is made at start and removed by the command).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc > 1) {
    ::mkdir(argv[1], 0755);
    ::rmdir(argv[1]);
  }
  std::puts("anchor");
  return 0;
}
