// Stun_Init, Stun_Finit and Stun_GetNATIP, and the library-wide initialisation state.
#include "api/api.h"
#include "nat/nat.h"

int32_t g_initCount = 0;
// A static object: constructed when the library is loaded, before any entry point can run, and
// destroyed at unload. Its constructor only sets up the mutex's words and cannot throw.
ZEP_Mutex g_initLock; // NOLINT(cert-err58-cpp)

extern "C" {

bool Stun_Init(void)
{
    ZEP_Guard hold(&g_initLock);
    if (g_initCount > 0) {
        ++g_initCount;
        return true;
    }
    if (ZEP_InitEx() != 0) {
        ZEP_OutputDebugString("tov: ZEP Init Faile");
        return false;
    }
    ZEP_OutputDebugString("tov: quarnet Init Success");
    ++g_initCount;
    return true;
}

bool Stun_Finit(void)
{
    ZEP_Guard hold(&g_initLock);
    if (--g_initCount == 0)
        ZEP_FiniEx();
    return true;
}

bool Stun_GetNATIP(char **ip)
{
    if (ip == nullptr)
        return false;
    *ip = g_natIP;
    return true;
}

} // extern "C"
