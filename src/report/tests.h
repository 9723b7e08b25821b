// The report's tests, each in a file of its own with one shape over a record of its own: start
// (its sockets and first requests), step (what its answers so far let it send next), settled,
// conclude (its verdict into the report) and concluded (its event). The tests are siblings: the
// driver (run.cpp) hands one what it needs from another; below them lie the context they share
// (the run's clock, events, warnings and requests), the exchange and the pure decisions.
#ifndef NATPROBE_SRC_REPORT_TESTS_H
#define NATPROBE_SRC_REPORT_TESTS_H

#include <stdint.h>

#include "report/report.h"

// ---------------------------------------------------------------------------------------------
// The context every test shares.

// Server 1's other address and port, as its map-info answer told them.
struct ReportAlternate {
    bool settled;                           // the map-info answer came, or never will
    NatReportEndpoint otherAddress;         // B, when server 1 may have it
    uint16_t otherPort;                     // Q, 0 when unknown
    NatReportEndpoint otherPortEndpoint;    // A:Q
    NatReportEndpoint otherAddressEndpoint; // B:P
    NatReportEndpoint otherBothEndpoint;    // B:Q
};

struct ReportContext {
    const NatReportOptions *options;
    NatReport *report;
    ReportTargets targets;
    ReportExchange *exchange;
    uint64_t startMs;
    uint64_t deadlineMs;      // the whole budget
    uint64_t testsDeadlineMs; // the tests' share of it
    ReportAlternate alternate;
    // An absence the exchange concluded that the filtering verdict could not count.
    bool absenceWithdrawn;
    bool stoppedWarned;
    bool concluded[NATREPORT_TEST_COUNT];
    int protocols[2]; // NatReportProtocol of each server, as found before the first round
};

// Milliseconds since the run started.
uint32_t ContextElapsed(const ReportContext &context);
// Whether the run is cancelled, through the callback or the handle.
bool ContextCancelled(ReportContext *context);
// Sends an event to the caller; false once the run is cancelled.
bool ContextEmit(ReportContext *context, int kind, int test, int probe,
                 const NatReportEndpoint *destination, const NatReportEndpoint *source,
                 const NatReportEndpoint *mapped, const char *text);
// The CONCLUDED event of a test, once.
void ContextConclude(ReportContext *context, int test, const char *text);
// Adds a warning unless the record has NATREPORT_MAX_WARNINGS already.
void ReportAddWarning(NatReport *report, int code, const char *text);
// Copies a request of the exchange into the report's probe of the same index.
void ContextFillProbe(ReportContext *context, int index);
// The exchange's events, as the caller's SENT and ANSWER events; the exchange's context is the
// ReportContext.
int ContextOnExchangeEvent(void *opaque, int kind, int index);

// A request by index, null for -1 (never sent).
const ReportRequest *ContextRequest(const ReportContext &context, int index);
// Done, or never to be sent.
bool ContextSettled(const ReportContext &context, int index, bool willStart);
bool ContextAnswered(const ReportContext &context, int index);
// The mapped endpoint of an answered request, else unknown.
NatReportEndpoint ContextMapped(const ReportContext &context, int index);
int ContextStart(ReportContext *context, int test, int socket, int listen, uint32_t kind,
                 const ZEP_Inet_Addr &destination, const NatReportEndpoint &expectFrom, int absence,
                 uint16_t answerPort = 0, uint32_t gapMs = 0);
// A map request to A:P, answered to the socket that sends it.
int ContextMapPrimary(ReportContext *context, int test, int socket);
// A socket of the run's family on the local address, or -1.
int ContextAddSocket(ReportContext *context, int test);

// What server 1's answers show across every test.
// A request to one of server 1's sockets, the hairpin datagram and server 2's aside.
bool ToServer1(const ReportContext &context, const ReportRequest &request);
// Server 1 answered a request whose first copy left after sinceMs.
bool Server1AnsweredAfter(const ReportContext &context, uint64_t sinceMs);
// An absence of server 1's answer that stands up to server 1's answers (see run.cpp's driver).
bool AbsentWhileServer1Answers(const ReportContext &context, const ReportRequest &request);
// Once: server 1 stopped answering mid-run, or answered only part of what it was sent
// (server1Answered: some main request of the run had its answer).
void WarnServer1Stopped(ReportContext *context, bool server1Answered);

// ---------------------------------------------------------------------------------------------
// Servers and mapping: the mapping socket asks A:P (map-info and map), C:P, and once the
// filtering test's change requests have settled, A:Q and B:P.

struct MappingTest {
    int socket;
    int primaryInfo, primaryMap, server2Map, otherPortMap, otherAddressMap;
    bool laterStarted; // has asked A:Q and B:P, or never will
};
void MappingInit(MappingTest *test);
// The test's socket; NATREPORT_OK or the error the socket gave.
int MappingOpen(ReportContext *context, MappingTest *test);
void MappingStart(ReportContext *context, MappingTest *test);
// Fills the context's alternate once map-info settles; NATREPORT_ERR_SAME_SERVER when server 2
// turns out to be server 1.
int MappingSettleAlternate(ReportContext *context, const MappingTest &test);
// filteringChanges: the filtering test's change requests have settled.
void MappingStep(ReportContext *context, MappingTest *test, bool filteringChanges);
bool MappingSettled(const ReportContext &context, const MappingTest &test);
void MappingConclude(ReportContext *context, const MappingTest &test);
void MappingConcluded(ReportContext *context);
// The mapped endpoint that A:P reported to the mapping socket.
NatReportEndpoint MappingPrimary(const ReportContext &context, const MappingTest &test);

// The response-port capability, asked in every run with one request: a socket whose mapping at
// A:P is made already (an allocation socket's) asks A:P to answer to the mapping socket's public
// port. The answer goes to this host's own public address, and any NAT lets it in, as the mapping
// socket sent to A:P itself.
struct ResponsePortTest {
    int request; // -1 until the mapping socket's public port is known
};
void ResponsePortInit(ResponsePortTest *test);
// Sends the request from askSocket once A:P told the mapping socket's public port.
void ResponsePortStep(ReportContext *context, ResponsePortTest *test, const MappingTest &mapping,
                      int askSocket);
bool ResponsePortSettled(const ReportContext &context, const ResponsePortTest &test,
                         const MappingTest &mapping);

// ---------------------------------------------------------------------------------------------
// Filtering: two sockets, each proving its path to A:P, then asking for an answer from B:Q and
// from A:Q.

struct FilteringTest {
    int otherAddressSocket, otherPortSocket;
    int otherAddressPathMap, otherPortPathMap, otherAddressChange, otherPortChange;
    bool started; // the change requests have left, or never will
};
void FilteringInit(FilteringTest *test);
int FilteringOpen(ReportContext *context, FilteringTest *test);
void FilteringStart(ReportContext *context, FilteringTest *test);
void FilteringStep(ReportContext *context, FilteringTest *test);
// The change requests have settled (the mapping test's later requests wait for them).
bool FilteringChangesSettled(const ReportContext &context, const FilteringTest &test);
bool FilteringSettled(const ReportContext &context, const FilteringTest &test);
void FilteringConclude(ReportContext *context, const FilteringTest &test);
void FilteringConcluded(ReportContext *context);

// ---------------------------------------------------------------------------------------------
// Allocation: three more sockets, each with a mapping of its own and loss samples, and every
// mapping the run's map requests made.

enum { REPORT_ALLOCATION_SOCKETS = 3 };
struct AllocationTest {
    int sockets[REPORT_ALLOCATION_SOCKETS];
    int maps[REPORT_ALLOCATION_SOCKETS];
};
void AllocationInit(AllocationTest *test);
int AllocationOpen(ReportContext *context, AllocationTest *test);
void AllocationStart(ReportContext *context, AllocationTest *test);
// Every map request on an open socket has settled.
bool AllocationSettled(const ReportContext &context);
void AllocationConclude(ReportContext *context);
void AllocationConcluded(ReportContext *context);

// ---------------------------------------------------------------------------------------------
// Hairpin: a socket proves its mapping through A:P, then sends to its own public endpoint.

struct HairpinTest {
    int socket;
    int map;
    int hairpin;
};
void HairpinInit(HairpinTest *test);
int HairpinOpen(ReportContext *context, HairpinTest *test);
void HairpinStart(ReportContext *context, HairpinTest *test);
// server2Map: the mapping socket's request to C:P; mappingLater: the mapping test's later
// requests have left.
void HairpinStep(ReportContext *context, HairpinTest *test, int server2Map, bool mappingLater);
bool HairpinSettled(const ReportContext &context, const HairpinTest &test, int server2Map,
                    bool mappingLater);
void HairpinConclude(ReportContext *context, const HairpinTest &test, int server2Map);
void HairpinConcluded(ReportContext *context);

// ---------------------------------------------------------------------------------------------
// Lifetime: idle mappings asked after each wait whether they still let an answer in.

// One idle mapping of the lifetime test and the ask that probes it.
struct LifetimeSlot {
    int idleSocket;
    int mapRequest;
    uint32_t waitS; // 0 for the control, asked at once
    uint64_t dueMs; // 0 until the idle mapping is known
    int askSocket;
    int askRequest;
    // The asking socket's own map request to A:P, sent with the ask: its answer proves that A:P
    // answered that host right then, so that a silent ask means an expired mapping.
    int proofRequest;
    bool done;
    int heard;        // NatReportTristate
    uint32_t actualS; // the idle time it was asked after, to the nearest second
};
struct LifetimeTest {
    LifetimeSlot control;
    LifetimeSlot slots[REPORT_MAX_LIFETIME_WAITS];
    int slotCount;
    uint64_t endMs; // the longest wait plus the tail, from the test's start
    uint64_t lastWaitingMs;
};
void LifetimeStart(ReportContext *context, LifetimeTest *test);
// Steps every slot (mainReady: the main tests' later requests have left, or the main tests
// ended); true while any is pending and the test's end has not come. Lowers *nextMs to the next
// wait's end.
bool LifetimeStep(ReportContext *context, LifetimeTest *test, uint64_t nowMs, bool mainReady,
                  uint64_t *nextMs);
// Ends what is open, concludes into the report and sends the event (server1Answered as for
// WarnServer1Stopped).
void LifetimeConclude(ReportContext *context, LifetimeTest *test, bool server1Answered);
// A WAITING event at most every REPORT_WAITING_EVENT_MS while only the lifetime test runs.
enum { REPORT_WAITING_EVENT_MS = 1000 };
void LifetimeEmitWaiting(ReportContext *context, LifetimeTest *test, uint64_t nowMs);

// ---------------------------------------------------------------------------------------------
// The verdicts drawn from every test's record: the classic NatType, the peer-to-peer verdict and
// the servers' warnings.

// server1Answered: some main request of the run had server 1's answer.
void VerdictsDecide(ReportContext *context, const MappingTest &mapping, bool server1Answered);
// Each server's protocol and capabilities into the report, its faults warned of, and a filtering
// verdict withdrawn that server 1's change answers cannot back.
void VerdictsServers(ReportContext *context);
void VerdictsServerWarnings(ReportContext *context, const MappingTest &mapping,
                            bool server1Answered);

#endif
