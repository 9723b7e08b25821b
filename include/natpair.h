/*
 * natpair.h - two hosts, one answer: whether two peers behind their NATs reach each other
 * directly, by which technique, in how long and with how many datagrams, or why they cannot.
 *
 * One side starts a session and gets a code (NATPAIR_EVENT_CODE) to hand to the other, which
 * passes it as NatPairOptions.code. Both run the quick parts of the behaviour report (mapping,
 * filtering, allocation, and the hop walk, whose hops give the first datagrams a hop limit one past
 * the side's outermost NAT), meet at server 1's rendezvous, agree on a plan from both reports, and
 * punch at an agreed start time. Every punch datagram carries the session and a MAC under a key
 * that only the two sides know, so neither the server nor anyone else can make an attempt look
 * successful.
 *
 * NatPair_Run is synchronous on the caller's thread, prints nothing and may run on several
 * threads at once; like NatReport_Run it needs the runtime started (ZEP_InitEx) by its caller. The
 * records follow the rules of natreport.h: they begin with their size, only grow at their end, and
 * enumerations keep their numbers.
 */
#ifndef NATPROBE_NATPAIR_H
#define NATPROBE_NATPAIR_H

#include "natreport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results besides the NATREPORT_ ones; NatPair_ErrorText gives a line for each. */
enum {
    NATPAIR_ERR_CODE = -20,        /* the code is not one that a first side gives */
    NATPAIR_ERR_NO_PEER = -21,     /* the other side did not come within the wait */
    NATPAIR_ERR_RENDEZVOUS = -22,  /* server 1 did not answer, or refused the session */
    NATPAIR_ERR_STUN_SERVER1 = -23 /* server 1 answers STUN only: the rendezvous needs natprobed */
};

/* How the two sides were to reach each other. */
typedef enum NatPairTechnique {
    NATPAIR_TECHNIQUE_NONE = 0,         /* no plan was made */
    NATPAIR_TECHNIQUE_DIRECT = 1,       /* to the side that lets anyone in (open, or full cone) */
    NATPAIR_TECHNIQUE_SIMULTANEOUS = 2, /* both to each other's public endpoint at once */
    NATPAIR_TECHNIQUE_PREDICTION = 3,   /* to the next ports of a sequential allocator */
    NATPAIR_TECHNIQUE_BIRTHDAY = 4,     /* many sockets on the hard side, many ports tried */
    NATPAIR_TECHNIQUE_RELAY = 5         /* theory leaves no direct path */
} NatPairTechnique;

/* What the run ended with. */
typedef enum NatPairOutcome {
    NATPAIR_OUTCOME_UNKNOWN = 0,      /* the run did not get as far as the punch */
    NATPAIR_OUTCOME_DIRECT = 1,       /* a round trip each way on a direct path */
    NATPAIR_OUTCOME_RELAY_NEEDED = 2, /* no direct path by theory; nothing was tried */
    NATPAIR_OUTCOME_FAILED = 3        /* the attempts ran out; why says which */
} NatPairOutcome;

/* What happened, as it happens. */
typedef enum NatPairEventKind {
    NATPAIR_EVENT_CODE = 0,   /* the session's code, to hand to the other side, in text */
    NATPAIR_EVENT_REPORT = 1, /* this side's report concluded */
    NATPAIR_EVENT_PEER = 2,   /* the other side is known: peer is set */
    NATPAIR_EVENT_PLAN = 3,   /* both sides agreed on the technique in text */
    NATPAIR_EVENT_PATH = 4,   /* a round trip from this side: peer is the path's far end */
    NATPAIR_EVENT_DONE = 5    /* the run ended: text is the result in words */
} NatPairEventKind;

#define NATPAIR_CODE_SIZE 112
#define NATPAIR_WHY_SIZE 512
#define NATPAIR_DEFAULT_BUDGET_MS 5000
#define NATPAIR_DEFAULT_WAIT_MS 120000

/* One event; what it points to is valid only until the callback returns. */
typedef struct NatPairEvent {
    int kind; /* NatPairEventKind */
    uint32_t elapsedMs;
    const NatReportEndpoint *local; /* this side's punch socket; never null */
    const NatReportEndpoint *peer;  /* null unless kind is PEER or PATH */
    const char *text;               /* a short line for people; never null */
} NatPairEvent;

/* Called on the caller's thread; return 0 to go on, anything else to cancel. The report that the
 * run starts with sends no events: to stop it within 50 ms, cancel through the handle. */
typedef int (*NatPairEventFn)(void *context, const NatPairEvent *event);

typedef struct NatPairOptions {
    uint32_t size; /* set by NatPair_DefaultOptions */

    const char *localAddr; /* numeric address to bind; null: the wildcard of the servers' family */
    const char *server1;   /* holds the rendezvous (the code names its address to the other) */
    int port1;
    const char *server2;
    int port2;
    const char *code;       /* null: start a session; else the code the first side gave */
    uint32_t budgetMs;      /* bound on the punch from the agreed start; 0: 5 s (a birthday
                             * punch ends sooner, 1.5 s after the start) */
    uint32_t waitMs;        /* how long to wait for the other side; 0: 120 s */
    NatPairEventFn onEvent; /* may be null */
    void *context;
    NatReportCancel *cancel; /* null: cancelled only through onEvent; NatReport_CancelCreate */
} NatPairOptions;

typedef struct NatPairResult {
    uint32_t size;

    int outcome;   /* NatPairOutcome */
    int technique; /* NatPairTechnique */
    int role;      /* 1: this side started the session; 2: it joined with the code */
    char code[NATPAIR_CODE_SIZE];

    NatReportEndpoint local;      /* this side's punch socket */
    NatReportEndpoint publicSelf; /* that socket as server 1 saw it */
    NatReportEndpoint peerPublic; /* the other side's punch socket as server 1 saw it */
    NatReportEndpoint peerLocal;  /* the other side's own address for it (a candidate) */
    NatReportEndpoint pathLocal;  /* the found path: the socket of this side ... */
    NatReportEndpoint pathRemote; /* ... and the other side's endpoint as it reached it */

    /* Both sides' reports, as the plan read them (NatReportMapping, ...Filtering,
     * ...Allocation). */
    int mapping;
    int filtering;
    int allocation;
    int peerMapping;
    int peerFiltering;
    int peerAllocation;

    uint32_t rttMs;             /* the round trip on the found path */
    uint32_t timeMs;            /* from the agreed start to a round trip each way */
    uint32_t datagrams;         /* punch datagrams this side sent */
    uint32_t rejected;          /* datagrams at the punch sockets that failed the session's MAC */
    uint32_t elapsedMs;         /* the whole run, the report and the wait included */
    char why[NATPAIR_WHY_SIZE]; /* the plan's reason and, on failure, what ran out */
} NatPairResult;

/* Sets every field to its default and size to size: NATREPORT_OK, NATREPORT_ERR_MISSING_ARG, or
 * NATREPORT_ERR_SIZE with nothing written. Call it through NatPair_DefaultOptions. */
NATREPORT_EXTERN int NatPair_InitOptions(NatPairOptions *options, size_t size);
static inline int NatPair_DefaultOptions(NatPairOptions *options)
{
    return NatPair_InitOptions(options, sizeof *options);
}

/*
 * Runs one side of a pair into a record of resultSize bytes. Returns NATREPORT_OK with the
 * outcome in the record (a failed punch is an outcome, not an error), NATREPORT_ERR_CANCELLED,
 * NATREPORT_ERR_SIZE with nothing written, or with the record cleared but for code and why:
 * NATREPORT_ERR_MISSING_ARG, NATREPORT_ERR_PORT, NATREPORT_ERR_LOCAL_ADDRESS,
 * NATREPORT_ERR_SERVER1_RESOLVE, NATREPORT_ERR_SERVER2_RESOLVE, NATREPORT_ERR_FAMILY,
 * NATREPORT_ERR_RUNTIME (its random source gives nothing), NATREPORT_ERR_SOCKET, NATPAIR_ERR_CODE,
 * NATPAIR_ERR_NO_PEER, NATPAIR_ERR_RENDEZVOUS, NATPAIR_ERR_STUN_SERVER1 (once the report found it
 * out, with no wait). Blocks for the report (its default budget), the wait for the other side
 * (waitMs at most) and the punch (budgetMs at most). A cancel is seen within 50 ms, but not while
 * the report resolves a server's name.
 */
NATREPORT_EXTERN int NatPair_RunSized(const NatPairOptions *options, NatPairResult *result,
                                      size_t resultSize);
static inline int NatPair_Run(const NatPairOptions *options, NatPairResult *result)
{
    return NatPair_RunSized(options, result, sizeof *result);
}

/* A line for people for any result of NatPair_ and NatReport_ calls; never null. */
NATREPORT_EXTERN const char *NatPair_ErrorText(int result);
/* "none", "direct", "simultaneous", "prediction", "birthday", "relay"; "unknown" else. */
NATREPORT_EXTERN const char *NatPair_TechniqueName(int technique);
/* "unknown", "direct", "relay-needed", "failed"; "unknown" for a value it does not know. */
NATREPORT_EXTERN const char *NatPair_OutcomeName(int outcome);

#ifdef __cplusplus
}
#endif

#endif /* NATPROBE_NATPAIR_H */
