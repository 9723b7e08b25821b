// The probe exchange and the classification: sends the four probes in rounds, matches answers,
// records the public address and decides the NatType. Calls the runtime and src/proto; the
// decision rules are pure functions without sockets or clocks.
#ifndef NATPROBE_SRC_NAT_NAT_H
#define NATPROBE_SRC_NAT_NAT_H

#include <stdint.h>

#include "natprobe.h"
#include "proto/proto.h"
#include "zep.h"

enum : int {
    NAT_PROBE_COUNT = 4,
    NAT_ROUNDS = 5,
    NAT_PASSES_PER_BURST = 5,
};

// The public address text that server 1 reported to the latest detection whose probe 0 was
// answered; empty at load.
extern char g_natIP[NAT_ADDRESS_SIZE];
// Replaces g_natIP. Writers are serialised, and byte 63 stays 0, so a reader always finds a NUL.
void NatIpStore(const char *address);

// Runs the exchange on a bound socket and returns the NatType (0 to 8). Writes g_natIP when probe
// 0 is answered.
uint16_t CheckNatType(const char *localAddr, ZEP_SOCKET sock, const ZEP_Inet_Addr *server1,
                      const ZEP_Inet_Addr *server2, NatProbe probes[NAT_PROBE_COUNT]);

#endif
