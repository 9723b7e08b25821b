// The library's entry points: lifecycle, the public-address text and the detection call. Calls
// src/nat, src/proto and the runtime; holds the library-wide state that outlives a call.
#ifndef NATPROBE_SRC_API_API_H
#define NATPROBE_SRC_API_API_H

#include <netdb.h>
#include <stdint.h>

#include "natprobe.h"
#include "zep.h"

extern int32_t g_initCount;
extern ZEP_Mutex g_initLock;
// Writes the dotted IPv4 text of an answer entry into dest (64 bytes); true for IPv4 and IPv6.
bool get_ipFromAddrInfo(char *dest, const addrinfo *answer);

// The resolver the detection call uses; tests replace it to return unusual answers.
struct NatResolver {
    int (*resolve)(const char *node, const char *service, const addrinfo *hints, addrinfo **res);
    void (*release)(addrinfo *res);
};
extern NatResolver g_resolver;

#endif
