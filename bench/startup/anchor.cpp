// A trivial C++ program that prints one line: the floor kedo's start-up is measured against.
// Given a directory, it also creates and removes it: at most the file-system work of `kedo clean
// dist`, which removes the download directory made by an earlier run.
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
