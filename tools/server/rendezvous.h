// The rendezvous of natprobe pair: a table of sessions, each joined by at most two sources, in
// memory allocated once when the server starts. Shared by the workers behind one lock, and
// touched only by the pair kinds, so that the other kinds never wait for it.
#ifndef NATPROBE_TOOLS_SERVER_RENDEZVOUS_H
#define NATPROBE_TOOLS_SERVER_RENDEZVOUS_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "proto/proto.h"

enum : size_t {
    // The data a member registers: at most this many characters.
    NATD_PAIR_DATA_MAX = 384,
};

// What a pair request did to the table.
enum NatdPairVerdict : int {
    NATD_PAIR_ANSWER,     // answer the source, with the peer when peerKnown
    NATD_PAIR_REFUSED,    // a third source for a session of two
    NATD_PAIR_TABLE_FULL, // no room for a new session
    NATD_PAIR_UNKNOWN,    // a fetch for a session that the source is no member of
};

// A member's view of its peer, copied out of the table under its lock.
struct NatdPairPeer {
    bool known;
    sockaddr_storage source;
    char data[NATD_PAIR_DATA_MAX];
    size_t dataLength;
    uint32_t ageMs; // since the second member joined
    bool created;   // this request created the session
    bool joined;    // this request made the second member
};

class NatdRendezvous {
public:
    enum : size_t {
        WAYS = 8,
        SETS = 512,
        CAPACITY = WAYS * SETS, // sessions held at most
    };
    enum : uint32_t { LIFETIME_MS = 60000 };

    // seed keys the hash of session numbers, so that nobody can aim new sessions at one set.
    explicit NatdRendezvous(uint64_t seed);
    NatdRendezvous(const NatdRendezvous &) = delete;
    NatdRendezvous &operator=(const NatdRendezvous &) = delete;

    // Registers source under session with its data (register true) or looks the peer up
    // (register false); nowMs is a millisecond clock that may wrap.
    int handle(uint64_t session, bool registering, const sockaddr_storage *source, const char *data,
               size_t dataLength, uint32_t nowMs, NatdPairPeer *peer);

    // The live sessions as of nowMs.
    size_t live(uint32_t nowMs) const;

private:
    struct Member {
        bool present;
        sockaddr_storage source;
        uint16_t dataLength;
        char data[NATD_PAIR_DATA_MAX];
    };
    struct Session {
        uint64_t id; // 0: an empty slot
        uint32_t lastMs;
        uint32_t joinedMs;
        Member members[2];
    };
    struct FreeSessions {
        void operator()(Session *sessions) const { free(sessions); }
    };

    bool expired(const Session &session, uint32_t nowMs) const;

    uint8_t m_key[SIPHASH_KEY_SIZE];
    mutable std::mutex m_lock;
    std::unique_ptr<Session, FreeSessions> m_sessions;
};

#endif
