// g_natIP, the public address text that outlives a detection.
#include <mutex>

#include "nat/nat.h"

char g_natIP[NAT_ADDRESS_SIZE] = {};

namespace {
std::mutex g_natIPLock;
}

void NatIpStore(const char *address)
{
    std::lock_guard<std::mutex> hold(g_natIPLock);
    // Byte by byte through atomic stores, so that a reader on another thread sees each byte whole,
    // and never past the last byte, which stays 0.
    size_t i = 0;
    for (; i + 1 < NAT_ADDRESS_SIZE && address[i] != '\0'; ++i)
        __atomic_store_n(&g_natIP[i], address[i], __ATOMIC_RELAXED);
    __atomic_store_n(&g_natIP[i], '\0', __ATOMIC_RELEASE);
}
