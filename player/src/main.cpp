// Kestrel: the recording player.
#include "program.h"

int main(int argc, char** argv) { return KestrelMain(argc, argv); }
