// Stun_GetNATType: checks and resolves the three names, binds the socket, builds the four probes
// and runs the exchange.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "api/api.h"
#include "nat/nat.h"

NatResolver g_resolver = {getaddrinfo, freeaddrinfo};

namespace {

enum : size_t { SCRATCH_SIZE = 64 };

// The four probes' commands, probe 0 first.
constexpr uint32_t NAT_PROBE_COMMANDS[NAT_PROBE_COUNT] = {
    NAT_CMD_MAP_REQ, NAT_CMD_CHANGE_IP_PORT_REQ, NAT_CMD_CHANGE_PORT_REQ, NAT_CMD_MAP_REQ};

// Closes the socket on every path out of the call.
class SocketCloser {
public:
    explicit SocketCloser(ZEP_SOCKET sock) : m_sock(sock) {}
    ~SocketCloser() { ZEP_CloseSocket(m_sock, 0); }
    SocketCloser(const SocketCloser &) = delete;
    SocketCloser &operator=(const SocketCloser &) = delete;

private:
    ZEP_SOCKET m_sock;
};

// The codes and the closing message of one name's check.
struct NameFailure {
    int unresolved;
    int wrongFamily;
    const char *wrongFamilyText;
};

// The local address ends its message without the space that the servers' messages have.
constexpr NameFailure LOCAL_NAME = {STUN_ERR_LOCAL_RESOLVE, STUN_ERR_LOCAL_FAMILY,
                                    "get_ipFromAddrInfo fail\n"};
constexpr NameFailure SERVER1_NAME = {STUN_ERR_SERVER1_RESOLVE, STUN_ERR_SERVER1_FAMILY,
                                      "get_ipFromAddrInfo fail \n"};
constexpr NameFailure SERVER2_NAME = {STUN_ERR_SERVER2_RESOLVE, STUN_ERR_SERVER2_FAMILY,
                                      "get_ipFromAddrInfo fail \n"};

// Accepts IPv4 and IPv6 answers and refuses any other family with its message.
bool IsUsableFamily(const addrinfo *answer)
{
    if (answer->ai_family == AF_INET || answer->ai_family == AF_INET6)
        return true;
    printf("answer->ai_family(%d) is not AF_INET or AF_INET6 \n", answer->ai_family);
    return false;
}

// Resolves a name only to check it and to learn its family; the answer is released at once.
// Nothing of the answer but its family is used, so its address is not rendered.
// Returns STUN_OK, or the failure's code after its messages.
int CheckName(const char *name, const NameFailure &failure, int *family)
{
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo *answer = nullptr;
    const int error = g_resolver.resolve(name, nullptr, &hints, &answer);
    if (error != 0 || answer == nullptr) {
        printf("getaddrinfo failed, srv ip.%s errinfo.%s \n", name,
               gai_strerror(error != 0 ? error : EAI_NONAME));
        return failure.unresolved;
    }
    *family = answer->ai_family;
    const bool usable = IsUsableFamily(answer);
    g_resolver.release(answer);
    if (usable)
        return STUN_OK;
    printf("%s", failure.wrongFamilyText);
    return failure.wrongFamily;
}

// Checks a server's host and makes its address record from the caller's own text.
int MakeServerAddr(const char *host, int port, const NameFailure &failure, ZEP_Inet_Addr *addr)
{
    int family = 0;
    const int result = CheckName(host, failure, &family);
    if (result == STUN_OK) {
        // A text that cannot be converted goes unnoticed here; the sends to it then fail.
        ZEP_MakeAddrByString(family, host, port, addr);
    }
    return result;
}

} // namespace

bool get_ipFromAddrInfo(char *dest, const addrinfo *answer)
{
    if (dest == nullptr || answer == nullptr) {
        printf("in params is NULL \n");
        return false;
    }
    if (!IsUsableFamily(answer))
        return false;
    if (answer->ai_family == AF_INET) {
        memset(dest, 0, SCRATCH_SIZE);
        if (answer->ai_addr != nullptr && answer->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in ipv4;
            memcpy(&ipv4, answer->ai_addr, sizeof ipv4);
            inet_ntop(AF_INET, &ipv4.sin_addr, dest, SCRATCH_SIZE);
        }
    }
    return true;
}

extern "C" int Stun_GetNATType(const char *localAddr, const char *server1, int port1,
                               const char *server2, int port2, int *natType)
{
    if (localAddr == nullptr || server1 == nullptr || server2 == nullptr || natType == nullptr)
        return STUN_ERR_MISSING_ARG;

    int localFamily = 0;
    int result = CheckName(localAddr, LOCAL_NAME, &localFamily);
    if (result != STUN_OK)
        return result;

    const ZEP_SOCKET sock = ZEP_CreateSocket(localFamily, SOCK_DGRAM, 0);
    if (sock == ZEP_INVALID_SOCKET) {
        ZEP_OutputDebugString("tov: Create Socket Failed\n");
        return STUN_ERR_SOCKET;
    }
    SocketCloser closer(sock);

    char scratch[SCRATCH_SIZE];
    ZEP_Inet_Addr local;
    ZEP_MakeAddrByString(localFamily, localAddr, 0, &local);
    if (ZEP_Bind(sock, &local) == -1) {
        snprintf(scratch, sizeof scratch, "tov: bind failed, error num:%d\n",
                 ZEP_GetLastSocketError());
        ZEP_OutputDebugString(scratch);
        return STUN_ERR_BIND;
    }

    ZEP_Inet_Addr server1Addr;
    result = MakeServerAddr(server1, port1, SERVER1_NAME, &server1Addr);
    if (result != STUN_OK)
        return result;
    ZEP_Inet_Addr server2Addr;
    result = MakeServerAddr(server2, port2, SERVER2_NAME, &server2Addr);
    if (result != STUN_OK)
        return result;

    // BuildNatPacket sets each probe's sendLen.
    NatProbe probes[NAT_PROBE_COUNT] = {};
    ZEP_OutputDebugString("Start NAT Type checking: \n");
    for (int i = 0; i < NAT_PROBE_COUNT; ++i) {
        probes[i].seq = NatSeqNext();
        probes[i].cmd = NAT_PROBE_COMMANDS[i];
        // A body that fails to build leaves a header and digest trailer that are sent all the
        // same.
        BuildNatPacket(&probes[i]);
    }

    const uint16_t type = CheckNatType(localAddr, sock, &server1Addr, &server2Addr, probes);
    *natType = type;
    snprintf(scratch, sizeof scratch, "your NAT Type is: %d\n", type);
    ZEP_OutputDebugString(scratch);
    return STUN_OK;
}
