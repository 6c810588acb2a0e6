// The kedo executable: everything happens in the command package.
#ifdef KEDO_HAVE_CMD
#include "cmd/kedo.h"

int main(int argc, char** argv) { return kedo::cmd::Execute(argc, argv); }
#else
int main() { return 0; }
#endif
