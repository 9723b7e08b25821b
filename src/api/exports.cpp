// The runtime's inline class members that the library's export table carries beside the Stun_
// functions. The library itself calls none of them: this file is compiled with
// -fkeep-inline-functions so that every member defined inline in the runtime's header is emitted
// here, and the linker's version script (natprobe.map) exports exactly the listed ones.
#include "zep.h"
