// The kedo executable: everything happens in the command package.
#include "cmd/kedo.h"

int main(int argc, char** argv) {
  return kedo::cmd::Execute(argc, argv);
}
