/*
 * natprobe.h - tells what kind of NAT stands between this host and the public network, and under
 * which public address the host is seen.
 *
 * Call Stun_Init once before any detection, Stun_GetNATType to detect, Stun_GetNATIP for the public
 * address the first server reported, and Stun_Finit once for each Stun_Init that returned true.
 */
#ifndef NATPROBE_NATPROBE_H
#define NATPROBE_NATPROBE_H

#ifndef __cplusplus
#    include <stdbool.h>
#endif

#if defined(_WIN32)
#    if defined(NATPROBE_BUILDING)
#        define NATPROBE_EXTERN __declspec(dllexport)
#    elif defined(NATPROBE_STATIC)
#        define NATPROBE_EXTERN
#    else
#        define NATPROBE_EXTERN __declspec(dllimport)
#    endif
#else
#    define NATPROBE_EXTERN __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The result of a detection, written through the last argument of Stun_GetNATType. */
typedef enum NatType {
    NAT_TYPE_UNDETERMINED = 0,           /* the first probe unanswered, another answered */
    NAT_TYPE_FULL_CONE = 1,              /* a NAT that lets any host answer */
    NAT_TYPE_RESTRICTED_CONE = 2,        /* a NAT that admits answers from contacted hosts */
    NAT_TYPE_PORT_RESTRICTED_CONE = 3,   /* a NAT that admits only the contacted host and port */
    NAT_TYPE_SYMMETRIC = 4,              /* a NAT that maps each destination to another port */
    NAT_TYPE_OPEN_INTERNET = 5,          /* no NAT and no filtering */
    NAT_TYPE_SYMMETRIC_UDP_FIREWALL = 6, /* no NAT, but unsolicited answers are dropped */
    NAT_TYPE_UDP_BLOCKED = 7,            /* no probe was answered at all */
    NAT_TYPE_UNCLASSIFIED_NAT = 8        /* a NAT, but only the first probe was answered */
} NatType;

#define NAT_TYPE_COUNT 9

/* Short name of a NatType code, for printing; "unknown" outside 0 to 8. */
static inline const char *NatTypeName(int code)
{
    static const char *const names[NAT_TYPE_COUNT] = {
        "undetermined",           "full-cone",   "restricted-cone",
        "port-restricted-cone",   "symmetric",   "open-internet",
        "symmetric-udp-firewall", "udp-blocked", "unclassified-nat"};
    return code >= 0 && code < NAT_TYPE_COUNT ? names[code] : "unknown";
}

/* Results of Stun_GetNATType. */
enum {
    STUN_OK = 0,                   /* the exchange ran; the NatType was written */
    STUN_ERR_MISSING_ARG = -1,     /* the local address, a server host or natType is null */
    STUN_ERR_LOCAL_RESOLVE = -2,   /* the local address does not resolve */
    STUN_ERR_LOCAL_FAMILY = -3,    /* the local address is neither IPv4 nor IPv6 */
    STUN_ERR_SOCKET = -4,          /* the socket cannot be created */
    STUN_ERR_BIND = -5,            /* the socket cannot be bound to the local address */
    STUN_ERR_SERVER1_RESOLVE = -6, /* the host of server 1 does not resolve */
    STUN_ERR_SERVER1_FAMILY = -7,  /* the host of server 1 is neither IPv4 nor IPv6 */
    STUN_ERR_SERVER2_RESOLVE = -8, /* the host of server 2 does not resolve */
    STUN_ERR_SERVER2_FAMILY = -9   /* the host of server 2 is neither IPv4 nor IPv6 */
};

/* Starts the library; the first successful call starts the runtime. Returns true, or false when
 * the runtime failed to start (a later call tries again). */
NATPROBE_EXTERN bool Stun_Init(void);

/* Balances one successful Stun_Init; the last one stops the runtime. Always returns true. */
NATPROBE_EXTERN bool Stun_Finit(void);

/*
 * Stores in *ip a pointer to the library's public-address text: the address that server 1
 * reported to the latest detection whose first probe was answered, or the empty text before any.
 * Always the same pointer; the text is always NUL-terminated within 64 bytes and must not be
 * written. The buffer is one for the whole process, not one per thread or per detection: a
 * detection on another thread may change the text while it is read, and may have replaced this
 * thread's result by the time its Stun_GetNATType returned. A program that detects on several
 * threads runs each detection and the copy of the text under one lock of its own. Returns true,
 * or false (writing nothing) when ip is null.
 */
NATPROBE_EXTERN bool Stun_GetNATIP(char **ip);

/*
 * Detects the NAT type. localAddr is the numeric address to bind (port chosen by the system) and
 * the text compared with the public address; server1 receives three probes on port1, server2 one
 * on port2. Blocks for the name resolutions and the exchange: at once for a decisive answer, about
 * one second for a restricted cone, about five seconds when the exchange runs all its rounds.
 * Detections may run on several threads at once.
 *
 * Returns STUN_OK and writes the NatType to *natType, or one of STUN_ERR_MISSING_ARG to
 * STUN_ERR_SERVER2_FAMILY, leaving *natType as it was.
 */
NATPROBE_EXTERN int Stun_GetNATType(const char *localAddr, const char *server1, int port1,
                                    const char *server2, int port2, int *natType);

#ifdef __cplusplus
}
#endif

#endif /* NATPROBE_NATPROBE_H */
