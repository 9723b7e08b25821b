// Prints the sequence counter as this freshly loaded process found it, and the first number it
// draws, on one line.
#include <stdio.h>

#include "proto/proto.h"

int main()
{
    const unsigned atLoad = g_natSeq.load();
    const unsigned first = NatSeqNext();
    printf("%u %u\n", atLoad, first);
    return 0;
}
