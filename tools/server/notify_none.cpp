// The messages to the service manager of a build without libsystemd: none are sent.
#include "notify.h"

void NatdNotifyReady() {}

void NatdNotifyStatus(const char *) {}

void NatdNotifyWatchdog() {}

uint64_t NatdWatchdogUsec()
{
    return 0;
}
