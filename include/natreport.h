/*
 * natreport.h - the NAT behaviour report: how the NAT in front of this host maps and filters, the
 * public endpoint, port allocation, hairpinning, mapping lifetime and NAT layers, in one bounded
 * run against two servers, natprobed or STUN.
 *
 * NatReport_Run is synchronous on the caller's thread, prints nothing and may run on several
 * threads at once. Everything it learns goes into the NatReport record and, as it happens, to an
 * optional event callback. What it could not conclude within its time budget is reported as
 * unknown, never guessed. The library needs the runtime started (ZEP_InitEx, or Stun_Init of
 * libnatprobe) before its first call, and never starts or stops it itself: a runtime that does not
 * count its starts would otherwise be stopped under libnatprobe or the caller.
 *
 * The interface stays binary compatible across the releases of libnatreport.so.0:
 * - NatReportOptions and NatReport begin with their size and only ever grow at their end. The
 *   size a program was built with travels with every call (NatReport_DefaultOptions and
 *   NatReport_Run below pass sizeof), and the library reads and writes no byte past it: a program
 *   built against an older, smaller header keeps working with a newer library, its missing
 *   options taking their defaults. A size the library does not know (smaller than the first
 *   release's record, larger than its own, or never set) gives NATREPORT_ERR_SIZE.
 * - Every other record (endpoints, probes, hops, events, server checks) is frozen: records inside
 *   arrays cannot grow without moving what follows them. What a later release adds goes into new
 *   fields at the end of NatReport or NatReportOptions, or into new calls.
 * - Enumerations keep their numbers; new values are added, never renumbered.
 * - Names are exported functions, so a program prints the names of values added after it was
 *   built.
 */
#ifndef NATPROBE_NATREPORT_H
#define NATPROBE_NATREPORT_H

#include <stddef.h>
#include <stdint.h>

#ifndef __cplusplus
#    include <stdbool.h>
#endif

#if defined(_WIN32)
#    if defined(NATREPORT_BUILDING)
#        define NATREPORT_EXTERN __declspec(dllexport)
#    elif defined(NATPROBE_STATIC)
#        define NATREPORT_EXTERN
#    else
#        define NATREPORT_EXTERN __declspec(dllimport)
#    endif
#else
#    define NATREPORT_EXTERN __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header; NatReport_Version gives the library's, which may be newer. */
#define NATREPORT_VERSION_MAJOR 0
#define NATREPORT_VERSION_MINOR 1
#define NATREPORT_VERSION_PATCH 0
#define NATREPORT_VERSION_STRING "0.1.0"
/* 0xMMmmpp: major, minor and patch in a number that compares in release order. */
#define NATREPORT_VERSION                                                                          \
    ((NATREPORT_VERSION_MAJOR << 16) | (NATREPORT_VERSION_MINOR << 8) | NATREPORT_VERSION_PATCH)

/* Results of the calls; NatReport_ErrorText gives a line for each. */
enum {
    NATREPORT_OK = 0,                   /* the run ended; the record holds what it found */
    NATREPORT_ERR_MISSING_ARG = -1,     /* options, a server host or the result is null */
    NATREPORT_ERR_LOCAL_ADDRESS = -2,   /* the local address is not a numeric address */
    NATREPORT_ERR_SERVER1_RESOLVE = -3, /* server 1 does not resolve */
    NATREPORT_ERR_SERVER2_RESOLVE = -4, /* server 2 does not resolve */
    NATREPORT_ERR_FAMILY = -5,          /* the servers and the local address differ in family */
    NATREPORT_ERR_SOCKET = -6,          /* a socket cannot be created or bound */
    NATREPORT_ERR_SAME_SERVER = -7,     /* server 2 is server 1, or server 1's other address */
    NATREPORT_ERR_CANCELLED = -8,       /* the event callback cancelled; the record is partial */
    NATREPORT_ERR_RUNTIME = -9,         /* the runtime failed: its random source gives nothing */
    NATREPORT_ERR_PORT = -10,           /* a server port is not 1 to 65535 */
    NATREPORT_ERR_NO_MEMORY = -11,      /* the run's records could not be allocated */
    NATREPORT_ERR_SIZE = -12            /* a record's size is not one this library knows */
};

/* How the NAT maps one local endpoint to public ones. */
typedef enum NatReportMapping {
    NATREPORT_MAPPING_UNKNOWN = 0,
    NATREPORT_MAPPING_NO_NAT = 1,                    /* servers see the local endpoint itself */
    NATREPORT_MAPPING_ENDPOINT_INDEPENDENT = 2,      /* one public endpoint for every destination */
    NATREPORT_MAPPING_ADDRESS_DEPENDENT = 3,         /* one per destination address */
    NATREPORT_MAPPING_ADDRESS_AND_PORT_DEPENDENT = 4 /* one per destination address and port */
} NatReportMapping;

/* Which unsolicited datagrams the NAT (or firewall) lets in to a mapping. */
typedef enum NatReportFiltering {
    NATREPORT_FILTERING_UNKNOWN = 0,
    NATREPORT_FILTERING_ENDPOINT_INDEPENDENT = 1,      /* from anyone */
    NATREPORT_FILTERING_ADDRESS_DEPENDENT = 2,         /* from any port of a contacted address */
    NATREPORT_FILTERING_ADDRESS_AND_PORT_DEPENDENT = 3 /* only from contacted endpoints */
} NatReportFiltering;

/* How the NAT picks public ports for new mappings. */
typedef enum NatReportAllocation {
    NATREPORT_ALLOCATION_UNKNOWN = 0,
    NATREPORT_ALLOCATION_PRESERVING = 1, /* the public port is the local port */
    NATREPORT_ALLOCATION_SEQUENTIAL = 2, /* new mappings take a narrow block by small steps */
    NATREPORT_ALLOCATION_RANDOM = 3
} NatReportAllocation;

/* A yes, a no, or not known: never read unknown as no. */
typedef enum NatReportTristate {
    NATREPORT_UNKNOWN = -1,
    NATREPORT_NO = 0,
    NATREPORT_YES = 1
} NatReportTristate;

/* The source of a hairpinned datagram as its receiver saw it. */
typedef enum NatReportHairpinSource {
    NATREPORT_HAIRPIN_SOURCE_UNKNOWN = 0,
    NATREPORT_HAIRPIN_SOURCE_PUBLIC = 1, /* the sender's public endpoint */
    NATREPORT_HAIRPIN_SOURCE_PRIVATE = 2 /* the sender's local endpoint */
} NatReportHairpinSource;

/* Whether direct peer-to-peer connections can work through this NAT. */
typedef enum NatReportP2p {
    NATREPORT_P2P_UNKNOWN = 0,
    NATREPORT_P2P_DIRECT = 1,           /* no NAT, no filter: peers reach this host directly */
    NATREPORT_P2P_HOLE_PUNCHING = 2,    /* works with hole punching against most peers */
    NATREPORT_P2P_PORT_PREDICTION = 3,  /* needs port prediction; a relay against like NATs */
    NATREPORT_P2P_RELAY = 4,            /* needs a relay against peers behind filtering NATs */
    NATREPORT_P2P_BLOCKED = 5,          /* UDP does not get through at all */
    NATREPORT_P2P_BIRTHDAY_PUNCHING = 6 /* needs a birthday punch; a relay against like NATs */
} NatReportP2p;

/* The tests of a report, each on its own sockets. */
typedef enum NatReportTest {
    NATREPORT_TEST_SERVERS = 0,    /* server 1's other address and port, setup faults */
    NATREPORT_TEST_MAPPING = 1,    /* one socket to A:P, A:Q, B:P and C:P */
    NATREPORT_TEST_FILTERING = 2,  /* answers from B:Q and from A:Q to fresh sockets */
    NATREPORT_TEST_ALLOCATION = 3, /* new mappings of the mapping socket and of extra sockets */
    NATREPORT_TEST_HAIRPIN = 4,    /* a datagram to the host's own public endpoint */
    NATREPORT_TEST_LIFETIME = 5,   /* idle mappings probed at staggered times */
    NATREPORT_TEST_HOPS = 6,       /* the hop walk toward server 1 */
    NATREPORT_TEST_GATEWAY = 7,    /* NAT-PMP and UPnP-IGD queries of the default gateway */
    NATREPORT_TEST_COUNT = 8
} NatReportTest;

/* The command word of a probe (NatReportProbe.command): what the request asked the server. */
typedef enum NatReportCommand {
    NATREPORT_COMMAND_MAP = 0x812,            /* report the source address and port */
    NATREPORT_COMMAND_CHANGE_IP_PORT = 0x813, /* answer from the other address and port */
    NATREPORT_COMMAND_CHANGE_PORT = 0x814,    /* answer from the same address, other port */
    NATREPORT_COMMAND_MAP_INFO = 0x815,       /* map, and name the other address and port */
    NATREPORT_COMMAND_ANSWER_TO_PORT = 0x816  /* map, answered to another port of the source */
} NatReportCommand;

/* Why a run or a check could not tell everything; each has one text in the warnings. */
typedef enum NatReportWarning {
    NATREPORT_WARN_SERVER1_SILENT = 1,      /* server 1 never answered */
    NATREPORT_WARN_SERVER1_UNREACHABLE = 2, /* port unreachable: nothing listens at server 1 */
    NATREPORT_WARN_SERVER2_SILENT = 3,
    NATREPORT_WARN_SERVER2_UNREACHABLE = 4,
    NATREPORT_WARN_NO_ALTERNATE = 5,        /* server 1 has no alternate address */
    NATREPORT_WARN_BUDGET = 6,              /* the budget ran out before every test concluded */
    NATREPORT_WARN_GATEWAY_UNSUPPORTED = 7, /* built without NAT-PMP or UPnP support */
    NATREPORT_WARN_OTHER = 8,
    NATREPORT_WARN_OTHER_ADDRESS_REFUSED = 9, /* server 1 named an other address it cannot have */
    NATREPORT_WARN_SERVER1_STOPPED = 10,      /* server 1 stopped answering (rate limited?) */
    NATREPORT_WARN_SERVER1_FOREIGN = 11,      /* server 1 answers, but in neither protocol */
    NATREPORT_WARN_SERVER2_FOREIGN = 12,
    NATREPORT_WARN_SERVER_FAULT = 13, /* a server's change answers or other address are false */
    NATREPORT_WARN_CAPABILITY = 14 /* a verdict needs what the servers did not show they can do */
} NatReportWarning;

/* The protocol of a server: what NatReportOptions asks for, what a report found. */
typedef enum NatReportProtocol {
    NATREPORT_PROTOCOL_UNKNOWN = 0,  /* options: ask both ways, the answer decides */
    NATREPORT_PROTOCOL_NATPROBE = 1, /* natprobed's own protocol */
    NATREPORT_PROTOCOL_STUN = 2,     /* STUN Binding: RFC 8489, RFC 3489 answers, RFC 5780 */
    NATREPORT_PROTOCOL_OTHER = 3     /* a report only: it answered, but in neither */
} NatReportProtocol;

/* What a server showed it can do, one bit each (NatReport.server1Capabilities): learnt from what
 * its answers did, never from what they claim. NatReport.server1CapabilitiesTested has the same
 * bits for what the run tested: a bit tested but not shown is a capability the server lacks, one
 * not tested is unknown. */
enum {
    NATREPORT_CAP_OTHER_ADDRESS = 1 << 0,  /* named an other address it can have, not its own */
    NATREPORT_CAP_CHANGE_IP = 1 << 1,      /* answered a change request from the other address */
    NATREPORT_CAP_CHANGE_PORT = 1 << 2,    /* answered a change request from the other port */
    NATREPORT_CAP_RESPONSE_PORT = 1 << 3,  /* answered to the other port a request named */
    NATREPORT_CAP_RESPONSE_ORIGIN = 1 << 4 /* named the address its answer came from */
};
#define NATREPORT_CAP_COUNT 5

#define NATREPORT_ADDRESS_SIZE 64
#define NATREPORT_MAX_PROBES 64
#define NATREPORT_MAX_WARNINGS 8
#define NATREPORT_WARNING_SIZE 192
#define NATREPORT_MAX_HOPS 16
#define NATREPORT_EXPLANATION_SIZE 768
#define NATREPORT_DEFAULT_BUDGET_MS 3000

/* An address (numeric text, IPv6 without brackets) and a port; known is false when nothing was
 * learnt. */
typedef struct NatReportEndpoint {
    bool known;
    char address[NATREPORT_ADDRESS_SIZE];
    uint16_t port;
} NatReportEndpoint;

/* One request of the run and what came back for it. */
typedef struct NatReportProbe {
    int test;                      /* NatReportTest */
    int socketIndex;               /* the run's socket that sent it, from 0 */
    uint32_t command;              /* NatReportCommand */
    NatReportEndpoint destination; /* where it was sent */
    uint32_t copiesSent;
    bool answered;
    NatReportEndpoint source; /* where the accepted answer came from */
    NatReportEndpoint mapped; /* the endpoint the answering server saw */
    uint32_t rttMs;           /* from the first copy to the accepted answer; 0 when unanswered */
} NatReportProbe;

/* One hop of the walk toward server 1. */
typedef struct NatReportHop {
    int ttl;
    NatReportEndpoint router; /* known false when that hop did not answer */
    uint32_t rttMs;
} NatReportHop;

/*
 * What a run found. Enumerations hold their UNKNOWN value for what it could not conclude.
 *
 * The record is large: sizeof (NatReport) is 18,864 bytes on 64-bit Linux (18,840 in the first
 * release), most of it the probes, the warnings and the explanation. NatReport_Run needs about 15
 * KiB of the calling thread's stack besides (5 KiB without the hop walk; measured on x86-64 by
 * bench/run-report-bench), the rest of its state living on the heap. On a thread with a small
 * stack allocate the record (malloc, or static storage for one run at a time) rather than
 * declare it, and give the thread 32 KiB or more.
 */
typedef struct NatReport {
    /* The bytes of the record that the library filled: its size in the header the caller was
     * built with. */
    uint32_t size;

    int mapping;                      /* NatReportMapping */
    int filtering;                    /* NatReportFiltering */
    NatReportEndpoint publicEndpoint; /* as server 1's primary socket A:P saw the mapping socket */
    NatReportEndpoint localEndpoint;  /* the mapping socket's own address and port */

    int portPreserving; /* NatReportTristate */
    int portParity;     /* NatReportTristate: the public port's parity is the local port's */
    int allocation;     /* NatReportAllocation */
    bool deltaKnown;
    int32_t delta; /* with NATREPORT_ALLOCATION_SEQUENTIAL: the constant or commonest step */

    int hairpinning;               /* NatReportTristate */
    int hairpinSource;             /* NatReportHairpinSource */
    bool hairpinFromMappingSocket; /* sent from the socket owning the mapping, else a second one */
    char hairpinWhy[NATREPORT_WARNING_SIZE];

    int natType; /* the classic NatType (0 to 8) the verdicts give, -1 when they give none */
    int p2p;     /* NatReportP2p */
    char p2pExplanation[NATREPORT_EXPLANATION_SIZE];

    /* The servers as resolved, and server 1's other address and port (known false when server 1
     * did not tell, or has no alternate address). */
    NatReportEndpoint server1;
    NatReportEndpoint server1Other;
    NatReportEndpoint server2;

    /* Mapping lifetime (only with NatReportOptions.lifetimeMaxS): the mapping lived at least
     * lifetimeMinS seconds and at most lifetimeMaxS (-1: it outlived the longest wait).
     * keepaliveS is the interval a device should refresh its mappings at, -1 also when the
     * mapping outlived the longest wait (no refresh is needed below it). All -1 when not run
     * or not concluded. */
    int32_t lifetimeMinS;
    int32_t lifetimeMaxS;
    int32_t keepaliveS;

    /* NAT layers. */
    int doubleNat; /* NatReportTristate */
    int cgnat;     /* NatReportTristate */
    NatReportHop hops[NATREPORT_MAX_HOPS];
    int hopCount;
    NatReportEndpoint gatewayExternal; /* the gateway's own external address (port 0) */
    int natPmp;                        /* NatReportTristate: the gateway speaks NAT-PMP */
    int upnp;                          /* NatReportTristate: the gateway is a UPnP IGD */

    NatReportProbe probes[NATREPORT_MAX_PROBES];
    int probeCount;
    int warningCodes[NATREPORT_MAX_WARNINGS]; /* NatReportWarning */
    char warnings[NATREPORT_MAX_WARNINGS][NATREPORT_WARNING_SIZE];
    int warningCount;
    uint32_t elapsedMs;
    /* The protocol each server answered in (NatReportProtocol: OTHER when it answered in
     * neither), and what it showed it can do (NATREPORT_CAP_ bits, see docs/report.md). */
    int server1Protocol;
    int server2Protocol;
    uint32_t server1Capabilities;
    uint32_t server2Capabilities;
    /* The NATREPORT_CAP_ bits each server was tested for (every bit it showed among them); a bit
     * clear here is unknown, not lacking: the server did not answer what would have shown it,
     * or the run never came to ask. */
    uint32_t server1CapabilitiesTested;
    uint32_t server2CapabilitiesTested;
} NatReport;

/* What happened, as it happens. */
typedef enum NatReportEventKind {
    NATREPORT_EVENT_TEST_STARTED = 0,
    NATREPORT_EVENT_SENT = 1,      /* a request (a copy of it) left */
    NATREPORT_EVENT_ANSWER = 2,    /* an answer was accepted: source and mapped are set */
    NATREPORT_EVENT_CONCLUDED = 3, /* a test concluded: text says what it found */
    NATREPORT_EVENT_WAITING = 4 /* a long wait (lifetime test, gateway queries): text says what */
} NatReportEventKind;

/*
 * One event. The event and everything it points to belong to the library and are valid only
 * until the callback returns: the endpoints point into the record being filled and may change as
 * the run goes on, the text into a buffer of the run. Copy what you keep.
 */
typedef struct NatReportEvent {
    int kind;                             /* NatReportEventKind */
    int test;                             /* NatReportTest */
    int probe;                            /* index into NatReport.probes, or -1 */
    const NatReportEndpoint *destination; /* null unless kind is SENT or ANSWER */
    const NatReportEndpoint *source;      /* null unless kind is ANSWER */
    const NatReportEndpoint *mapped;      /* null unless kind is ANSWER */
    uint32_t elapsedMs;
    const char *text; /* a short line for people; never null */
} NatReportEvent;

/* Called on the caller's thread, inside NatReport_Run. Return 0 to go on, anything else to
 * cancel: the run then stops at once and returns NATREPORT_ERR_CANCELLED. */
typedef int (*NatReportEventFn)(void *context, const NatReportEvent *event);

/*
 * A cancel handle: NatReport_Cancel on it, from any thread or from a signal handler, stops every
 * run that has it in its options. The run returns NATREPORT_ERR_CANCELLED with what it concluded
 * before the cancel, as when the event callback cancels; with or without a callback:
 * - within 50 ms while the servers' tests and the lifetime test run;
 * - during the hop walk, at its next copy, within half a second;
 * - while only the gateway queries run, within about 100 ms (their waits end every 80 ms);
 * - not while the resolver looks up a server's name, before the tests start.
 * A handle stays cancelled: give each run that may be cancelled a handle of its own.
 */
typedef struct NatReportCancel NatReportCancel;

typedef struct NatReportOptions {
    /* The size of this record as the caller was built with it; set by NatReport_DefaultOptions. */
    uint32_t size;

    const char *localAddr; /* numeric address to bind; null: the wildcard of the servers' family */
    const char *server1;   /* host or numeric address */
    int port1;
    const char *server2;
    int port2;
    uint32_t budgetMs;        /* bound on the whole run but the lifetime test; 0: the default 3 s */
    uint32_t lifetimeMaxS;    /* 0: no lifetime test; else the longest idle time probed */
    bool hops;                /* walk the hops toward server 1 */
    bool gateway;             /* ask the default gateway through NAT-PMP and UPnP-IGD */
    NatReportEventFn onEvent; /* may be null */
    void *context;
    NatReportCancel *cancel; /* null: the run is cancelled only through onEvent */
    int localPort; /* the mapping test's socket binds this port (1 to 65535); 0: the system's
                      choice. The other sockets always take ports of the system's choice. */
    int protocol1; /* NatReportProtocol of server 1: NATPROBE, STUN, or UNKNOWN (the default) */
    int protocol2;
} NatReportOptions;

/* The library's version as NATREPORT_VERSION numbers it, and as text ("0.1.0"). */
NATREPORT_EXTERN unsigned int NatReport_Version(void);
NATREPORT_EXTERN const char *NatReport_VersionString(void);

/* A line for people for a result of these calls ("the servers and the local address differ in
 * family"); "unknown result" for a code this library does not know. Never null. */
NATREPORT_EXTERN const char *NatReport_ErrorText(int result);

/*
 * Sets every field of the options, as far as size bytes go, to its default (no servers) and size
 * to size. Returns NATREPORT_OK, NATREPORT_ERR_MISSING_ARG, or NATREPORT_ERR_SIZE with nothing
 * written. Call it through NatReport_DefaultOptions.
 */
NATREPORT_EXTERN int NatReport_InitOptions(NatReportOptions *options, size_t size);
static inline int NatReport_DefaultOptions(NatReportOptions *options)
{
    return NatReport_InitOptions(options, sizeof *options);
}

/* A new cancel handle, or null when there is no memory for one. */
NATREPORT_EXTERN NatReportCancel *NatReport_CancelCreate(void);
/* Cancels the runs that have the handle; safe from any thread and from a signal handler. */
NATREPORT_EXTERN void NatReport_Cancel(NatReportCancel *cancel);
/* Frees the handle once no run has it any more; null is ignored. */
NATREPORT_EXTERN void NatReport_CancelDestroy(NatReportCancel *cancel);

/*
 * Runs the report into a record of reportSize bytes. Returns NATREPORT_OK with the record filled,
 * NATREPORT_ERR_CANCELLED with what was concluded before the cancel, NATREPORT_ERR_SIZE with
 * nothing written when reportSize is not a size of NatReport that the library knows (or with the
 * record cleared when options->size is not one of NatReportOptions), or another NATREPORT_ERR_
 * code with the record cleared but for its warnings: NATREPORT_ERR_MISSING_ARG,
 * NATREPORT_ERR_PORT (a server port or localPort out of range), NATREPORT_ERR_LOCAL_ADDRESS,
 * NATREPORT_ERR_SERVER1_RESOLVE, NATREPORT_ERR_SERVER2_RESOLVE, NATREPORT_ERR_FAMILY,
 * NATREPORT_ERR_RUNTIME, NATREPORT_ERR_SOCKET (also when localPort is in use),
 * NATREPORT_ERR_NO_MEMORY, NATREPORT_ERR_SAME_SERVER (server 2 is one of server 1's sockets, as
 * given or as server 1 names them). Blocks for a few round trips plus retransmissions, never
 * longer than the budget; with lifetimeMaxS, for that many seconds more.
 */
NATREPORT_EXTERN int NatReport_RunSized(const NatReportOptions *options, NatReport *report,
                                        size_t reportSize);
static inline int NatReport_Run(const NatReportOptions *options, NatReport *report)
{
    return NatReport_RunSized(options, report, sizeof *report);
}

/* What a quick check found of one server. */
typedef struct NatReportServerCheck {
    NatReportEndpoint server; /* as resolved */
    bool answered;            /* a map request was answered */
    bool refused;             /* the system reported port unreachable for it */
    NatReportEndpoint mapped; /* the endpoint the server saw */
    NatReportEndpoint other;  /* its other address and port, when it told (known false else;
                                 the port alone is set when it has no alternate address) */
    bool toldOther;           /* it answered the map-info request (it knows the extended kinds) */
} NatReportServerCheck;

/*
 * Asks each of two servers once for the mapping and its other address and port, both within
 * budgetMs (0: 1000 ms), from a socket of its own bound to localAddr (null: wildcard). Returns
 * NATREPORT_OK with both checks filled (also when a server is silent), or a NATREPORT_ERR_ code:
 * NATREPORT_ERR_MISSING_ARG, NATREPORT_ERR_PORT, NATREPORT_ERR_LOCAL_ADDRESS,
 * NATREPORT_ERR_SERVER1_RESOLVE, NATREPORT_ERR_SERVER2_RESOLVE, NATREPORT_ERR_FAMILY,
 * NATREPORT_ERR_RUNTIME, NATREPORT_ERR_SOCKET, NATREPORT_ERR_NO_MEMORY, or
 * NATREPORT_ERR_SAME_SERVER when server 2 is one of server 1's sockets (its address or its other
 * address, on its port or its other port); the checks are then filled with what was learnt.
 */
NATREPORT_EXTERN int NatReport_CheckServers(const char *localAddr, const char *server1, int port1,
                                            const char *server2, int port2, uint32_t budgetMs,
                                            NatReportServerCheck checks[2]);

/*
 * NatReport_CheckServers, asking each server both ways (its own protocol and STUN Binding) unless
 * protocols[i] names one, and setting protocols[i] to the one it answered in (NATREPORT_PROTOCOL_
 * UNKNOWN when it was silent, OTHER when it answered in neither). A STUN server's check has
 * toldOther when it named an other address (OTHER-ADDRESS or CHANGED-ADDRESS). The same results.
 */
NATREPORT_EXTERN int NatReport_CheckServerProtocols(const char *localAddr, const char *server1,
                                                    int port1, const char *server2, int port2,
                                                    uint32_t budgetMs,
                                                    NatReportServerCheck checks[2],
                                                    int protocols[2]);
/* Printable names, as the JSON output of natprobe report uses them; "unknown" for a value the
 * library does not know. Never null. */
NATREPORT_EXTERN const char *NatReport_MappingName(int mapping);
NATREPORT_EXTERN const char *NatReport_FilteringName(int filtering);
NATREPORT_EXTERN const char *NatReport_AllocationName(int allocation);
NATREPORT_EXTERN const char *NatReport_P2pName(int p2p);
NATREPORT_EXTERN const char *NatReport_TestName(int test);
/* "map", "change-ip-port", "change-port", "map-info", "answer-to-port". */
NATREPORT_EXTERN const char *NatReport_CommandName(uint32_t command);
/* "natprobe", "stun", "other"; "unknown" for UNKNOWN. */
NATREPORT_EXTERN const char *NatReport_ProtocolName(int protocol);
/* "other-address", "change-ip", "change-port", "response-port", "response-origin" for one
 * NATREPORT_CAP_ bit; "unknown" for anything else. */
NATREPORT_EXTERN const char *NatReport_CapabilityName(uint32_t capability);

#ifdef __cplusplus
}
#endif

#endif /* NATPROBE_NATREPORT_H */
