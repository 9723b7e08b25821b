// natprobed's messages to the service manager: readiness, status and the watchdog. Built over
// libsystemd when it is found; without it, or when the process was not started as a notifying
// service, every call does nothing.
#ifndef NATPROBE_TOOLS_SERVER_NOTIFY_H
#define NATPROBE_TOOLS_SERVER_NOTIFY_H

#include <stdint.h>

// Every socket is bound and the workers run.
void NatdNotifyReady();
// One line that the service manager shows as the service's status.
void NatdNotifyStatus(const char *status);
// The workers are alive.
void NatdNotifyWatchdog();
// The watchdog's interval in microseconds that the service manager expects from this process;
// 0 when it expects none.
uint64_t NatdWatchdogUsec();

#endif
