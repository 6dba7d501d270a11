// The exported capture interface: one short function per export that checks
// its arguments and calls the object that does the work.
#include "r4400.h"
