// The probe server's answer path: request validation, the choice of the answering socket, the
// answer datagram and the counters, without sockets or clocks, so that tests, fuzz harnesses and
// benchmarks drive it directly; for natprobe's own protocol and for STUN Binding requests. Calls
// src/proto (wire constants, MD5, the answer builder, the STUN codec) and the rate limiter.
#ifndef NATPROBE_TOOLS_SERVER_ANSWER_H
#define NATPROBE_TOOLS_SERVER_ANSWER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "proto/proto.h"
#include "proto/stun.h"

class NatdRateLimiter;
class NatdRendezvous;

// Why a datagram got no answer although it was well formed or came close; each has a counter.
enum NatdInvalid : int {
    NATD_INVALID_SHORT,       // fewer bytes than a header and a digest trailer
    NATD_INVALID_OVERSIZE,    // longer than the largest probe a client builds
    NATD_INVALID_MAGIC,       // the first word is not the magic
    NATD_INVALID_FIXED_WORD,  // the second word is not the fixed word
    NATD_INVALID_BODY_LENGTH, // bodyLen does not match the datagram's length
    NATD_INVALID_DIGEST,      // the trailer is not the body's digest in lowercase hexadecimal
    NATD_INVALID_COMMAND,     // not one of the request commands
    NATD_INVALID_ANSWER_PORT, // an answer-to-port request whose port word is not 1 to 65535
    NATD_INVALID_SESSION,     // a pair request for session 0
    NATD_INVALID_PAIR_DATA,   // a pair-register request whose data is too long or not allowed
    NATD_INVALID_KINDS
};

// The request commands, in the order of their codes and of their counters.
enum NatdCommand : int {
    NATD_COMMAND_MAP,
    NATD_COMMAND_CHANGE_IP_PORT,
    NATD_COMMAND_CHANGE_PORT,
    NATD_COMMAND_MAP_INFO,
    NATD_COMMAND_ANSWER_TO_PORT,
    NATD_COMMAND_PAIR_REGISTER,
    NATD_COMMAND_PAIR_FETCH,
    NATD_COMMANDS
};

// STUN Binding requests by the answer they get, in the order of their counters.
enum NatdStunKind : int {
    NATD_STUN_BINDING,           // RFC 8489, asking for no change and no other port
    NATD_STUN_BINDING_RFC3489,   // without the magic cookie, asking for no change
    NATD_STUN_CHANGE_REQUEST,    // CHANGE-REQUEST asking for another address, port or both
    NATD_STUN_RESPONSE_PORT,     // RESPONSE-PORT without a change
    NATD_STUN_UNKNOWN_ATTRIBUTE, // a comprehension-required attribute not understood: error 420
    NATD_STUN_KINDS
};

// Why a STUN datagram got no answer although it was meant as STUN; each has a counter.
enum NatdStunInvalid : int {
    NATD_STUN_INVALID_OVERSIZE,    // longer than NATD_STUN_REQUEST_MAX
    NATD_STUN_INVALID_LENGTH,      // the length field is not the datagram's, or not of words
    NATD_STUN_INVALID_ATTRIBUTE,   // an attribute runs past the message, or one is malformed
    NATD_STUN_INVALID_FINGERPRINT, // FINGERPRINT misplaced or wrong
    NATD_STUN_INVALID_TYPE,        // not a Binding request
    NATD_STUN_INVALID_KINDS
};

// The sockets of a server, numbered address * 2 + port: address 0 is the primary address, 1 the
// alternate; port 0 is the primary port, 1 the alternate.
enum : int {
    NATD_SOCKET_PRIMARY = 0,
    NATD_SOCKET_OTHER_PORT = 1,
    NATD_SOCKET_OTHER_ADDRESS = 2,
    NATD_SOCKETS = 4,
};

enum : size_t {
    // Room for any address text inet_ntop writes, and its NUL.
    NATD_ADDRESS_TEXT_SIZE = 46,
    // The largest probe answer: a pair request's size, which every pair answer fits in and which
    // is larger than any map-info answer with its trailer.
    NATD_ANSWER_MAX = NAT_PAIR_PACKET_SIZE,
    // The largest STUN request: room for the padded requests of about 1500 bytes with which
    // behaviour discovery clients test fragmentation.
    NATD_STUN_REQUEST_MAX = 2048,
    // The largest STUN answer: one padded to the size of its request.
    NATD_STUN_ANSWER_MAX = NATD_STUN_REQUEST_MAX,
    // Room for an answer of either protocol.
    NATD_OUT_SIZE = NATD_ANSWER_MAX > NATD_STUN_ANSWER_MAX ? NATD_ANSWER_MAX : NATD_STUN_ANSWER_MAX,
};

// The server's addresses and ports as map-info answers name them: index 0 is the primary, 1 the
// alternate, as in the socket numbers. An address length of 0: no such address.
struct NatdEndpoints {
    char address[2][NATD_ADDRESS_TEXT_SIZE];
    size_t addressLength[2];
    uint16_t port[2];
    StunAddress stunAddress[2]; // the same addresses for STUN answers; family 0: none
};

// Fills endpoints from the numeric address texts that NatdSourceText writes (alternate null when
// the server has none) and the bound ports.
void NatdSetEndpoints(NatdEndpoints *endpoints, const char *primary, const char *alternate,
                      uint16_t port, uint16_t otherPort);

struct NatdCounters {
    uint64_t requests[NATD_COMMANDS]; // valid requests by command
    uint64_t answers;
    uint64_t invalid[NATD_INVALID_KINDS];
    uint64_t noAlternate; // change-ip-port requests to a server without an alternate address
    uint64_t tooLarge;    // valid requests whose answer would have been larger than they are
    uint64_t rateLimited; // valid requests over their source's rate
    uint64_t sendFailed;  // answers the kernel refused to send
    uint64_t stunRequests[NATD_STUN_KINDS]; // STUN Binding requests by kind
    uint64_t stunInvalid[NATD_STUN_INVALID_KINDS];
    uint64_t stunAnswered;  // STUN requests given an answer, before it is sent
    uint64_t pairRefused;   // a third source for a session of two
    uint64_t pairTableFull; // new sessions that found no room
    uint64_t pairUnknown;   // fetches from no member of a live session
    uint64_t pairCreated;   // sessions created
    uint64_t pairJoined;    // sessions that their second member joined
};

// What a request asked for, read out of a valid datagram.
struct NatdRequest {
    uint32_t seqWord; // echoed whole
    uint32_t cmd;
    uint16_t answerPort; // the port an answer-to-port request names; 0 for the other kinds
    uint64_t session;    // a pair request's session; 0 for the other kinds
    const char *data;    // a pair-register request's data, in the datagram
    size_t dataLength;
};

// The last request body whose digest was checked, and that digest. Clients send the same body
// again and again, so a body equal to the remembered one is checked against the remembered
// digest: the same verdict as computing it, at the cost of a comparison.
struct NatdDigestMemo {
    enum : size_t { CAPACITY = 256 };
    size_t length; // 0: nothing remembered
    uint8_t body[CAPACITY];
    char digest[NAT_DIGEST_TEXT_SIZE];
};

// What the handling of datagrams needs besides the datagram itself.
struct NatdContext {
    bool haveAlternate;             // the server has an alternate address
    NatdRateLimiter *rateLimiter;   // null when requests are not limited
    uint32_t nowMs;                 // a millisecond clock for the rate limiter
    NatdDigestMemo *digestMemo;     // one per worker; null to compute every digest
    const NatdEndpoints *endpoints; // named by map-info answers; required
    bool answerDigest;              // end answers with their body's digest where it fits
    bool stun;                      // answer STUN Binding requests
    // The largest STUN answer in hundredths of its request's size; 0: no cap but the kind's own.
    uint32_t stunMaxAmplification;
    NatdRendezvous *rendezvous; // null: the pair kinds are refused as pair-unknown
};

enum : int { NATD_VALID = -1 };

// Checks a received datagram of length bytes. Returns NATD_VALID and fills request, or the
// NatdInvalid kind that refuses it. memo, when given, is consulted and updated.
int NatdCheckRequest(const uint8_t *data, size_t length, NatdRequest *request,
                     NatdDigestMemo *memo = nullptr);

// The socket that answers cmd received on socket on, or -1 when it cannot be answered (no
// alternate address for a change of address, or not a request command). The extended kinds are
// answered from the receiving socket, like a map request.
int NatdAnswerSocket(uint32_t cmd, int on, bool haveAlternate);

// Writes the numeric text of the source's address (IPv6 without brackets) into text, which has
// room for NATD_ADDRESS_TEXT_SIZE bytes, and its port into *port. Returns the text's length, or 0
// for a family other than IPv4 and IPv6.
size_t NatdSourceText(const sockaddr_storage *source, char *text, uint16_t *port);

// Handles one datagram received on socket on from source: counts it and, when it is to be
// answered, writes the answer into out (room for NATD_OUT_SIZE bytes), stores the answering
// socket in *answerOn and the port to send it to in *answerPort, and returns the answer's length.
// The answer always goes to the source's own address; only an answer-to-port request, or a STUN
// request with RESPONSE-PORT, moves the port away from the source's. With context.stun, a
// datagram that StunIdentify takes for STUN goes to NatdHandleStun. Returns 0 when it gets no
// answer.
size_t NatdHandleDatagram(const NatdContext &context, const uint8_t *data, size_t length, int on,
                          const sockaddr_storage *source, uint8_t *out, int *answerOn,
                          uint16_t *answerPort, NatdCounters *counters);

// The STUN half of NatdHandleDatagram, for a datagram that StunIdentify takes for STUN.
size_t NatdHandleStun(const NatdContext &context, const uint8_t *data, size_t length, int on,
                      const sockaddr_storage *source, uint8_t *out, int *answerOn,
                      uint16_t *answerPort, NatdCounters *counters);

// Renders the counters as one line of name=value pairs without a line end; returns its length
// (cut to size - 1 when the buffer is too small).
size_t NatdFormatCounters(const NatdCounters &counters, char *text, size_t size);

// The names that NatdFormatCounters gives the request commands and the invalid kinds, for other
// renderings of the same counters.
const char *NatdCommandName(int command);
const char *NatdInvalidName(int kind);
const char *NatdStunKindName(int kind);
const char *NatdStunInvalidName(int kind);

#endif
