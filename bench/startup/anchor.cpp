// A trivial C++ program that prints one line: the floor kedo's start-up is measured against.
#include <cstdio>

int main() {
  std::puts("anchor");
  return 0;
}
