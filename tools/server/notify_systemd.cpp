// Messages to systemd through sd_notify, which does nothing without NOTIFY_SOCKET.
#include <systemd/sd-daemon.h>

#include <string>

#include "notify.h"

void NatdNotifyReady()
{
    sd_notify(0, "READY=1");
}

void NatdNotifyStatus(const char *status)
{
    sd_notify(0, (std::string("STATUS=") + status).c_str());
}

void NatdNotifyWatchdog()
{
    sd_notify(0, "WATCHDOG=1");
}

uint64_t NatdWatchdogUsec()
{
    uint64_t usec = 0;
    return sd_watchdog_enabled(0, &usec) > 0 ? usec : 0;
}
