// Name resolution and the routed local address.
#include "resolve.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "output.h"

namespace cli {

namespace {

socklen_t LengthOf(const sockaddr_storage &address)
{
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

const char *FamilyName(int family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

// Names under .invalid never resolve; the resolver is not asked, so nothing leaves the host.
bool IsInvalidName(std::string host)
{
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(c | 0x20); });
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    const std::string suffix = ".invalid";
    return host == "invalid" ||
           (host.size() > suffix.size() &&
            host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// Resolves host to its first address of the family (AF_UNSPEC: any). Returns 0, or a resolver
// error code. The port is set in the socket address.
int Resolve(const std::string &host, int family, int flags, int port, sockaddr_storage *address)
{
    if (IsInvalidName(host))
        return EAI_NONAME;
    addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags;
    addrinfo *found = nullptr;
    const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0)
        return status;
    *address = {};
    memcpy(address, found->ai_addr,
           found->ai_addrlen <= sizeof *address ? found->ai_addrlen : sizeof *address);
    freeaddrinfo(found);
    return 0;
}

// Resolves a server to a numeric address of the family (AF_UNSPEC: any); a numeric address of
// another family is refused without asking the resolver.
bool ResolveServer(Server *server, int family, const char *which, std::string *error)
{
    sockaddr_storage numeric;
    if (Resolve(server->host, AF_UNSPEC, AI_NUMERICHOST, server->port, &numeric) == 0) {
        if (family != AF_UNSPEC && numeric.ss_family != family) {
            *error = std::string(which) + " '" + server->host + "' is an " +
                     FamilyName(numeric.ss_family) + " address; " + FamilyName(family) +
                     " is needed";
            return false;
        }
        server->socketAddress = numeric;
    } else {
        const int status = Resolve(server->host, family, 0, server->port, &server->socketAddress);
        if (status != 0) {
            *error = std::string("cannot resolve ") + which + " '" + server->host +
                     "': " + gai_strerror(status);
            return false;
        }
    }
    server->address = NumericText(server->socketAddress);
    if (server->address.empty())
        *error = std::string("cannot resolve ") + which + " '" + server->host + "'";
    return !server->address.empty();
}

// The address of the interface that routes to the server: a connected UDP socket sends nothing
// but has its source address chosen.
bool RoutedLocalAddress(const Server &server, std::string *local, std::string *error)
{
    const int fd = socket(server.socketAddress.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = "no route to server 1 (" + server.address +
                 "): cannot create a socket: " + strerror(errno);
        return false;
    }
    sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&server.socketAddress),
                            LengthOf(server.socketAddress)) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) == 0;
    const int cause = errno;
    close(fd);
    if (!ok) {
        *error = "no route to server 1 (" + server.address + "): " + strerror(cause);
        return false;
    }
    *local = NumericText(bound);
    if (local->empty())
        *error = "no local address routes to server 1 (" + server.address + ")";
    return !local->empty();
}

} // namespace

bool ResolvesInBothFamilies(const Options &options)
{
    if (options.family != AF_UNSPEC || !options.local.empty())
        return false;
    for (const Server &server : options.servers) {
        sockaddr_storage address;
        if (Resolve(server.host, AF_UNSPEC, AI_NUMERICHOST, server.port, &address) == 0)
            return false;
        for (const int family : {AF_INET, AF_INET6})
            if (Resolve(server.host, family, AI_ADDRCONFIG, server.port, &address) != 0)
                return false;
    }
    return true;
}

int ExitCodeOf(ResolveFailure failure)
{
    switch (failure) {
    case ResolveFailure::None:
        return kExitOk;
    case ResolveFailure::Usage:
        return kExitUsage;
    case ResolveFailure::Unresolved:
        return kExitUnresolved;
    case ResolveFailure::NoRoute:
        return kExitNoRoute;
    case ResolveFailure::Socket:
        return kExitSocket;
    case ResolveFailure::Bind:
        return kExitBind;
    }
    return kExitFailed;
}

ResolveFailure CheckBind(const Options &options, std::string *error)
{
    const sockaddr_storage &server = options.servers[0].socketAddress;
    sockaddr_storage local;
    if (Resolve(options.local, server.ss_family, AI_NUMERICHOST, options.localPort, &local) != 0) {
        *error = "not a numeric local address: '" + options.local + "'";
        return ResolveFailure::Usage;
    }
    const int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot create a socket: ") + strerror(errno);
        return ResolveFailure::Socket;
    }
    const bool bound = bind(fd, reinterpret_cast<const sockaddr *>(&local), LengthOf(local)) == 0;
    const int cause = errno;
    close(fd);
    if (bound)
        return ResolveFailure::None;
    *error = BindFailureMessage(options, cause);
    return ResolveFailure::Bind;
}

std::string BindFailureMessage(const Options &options, int cause)
{
    const std::string where =
        options.localPort != 0 ? EndpointText(options.local, options.localPort) : options.local;
    switch (cause) {
    case 0:
    case EADDRNOTAVAIL:
        return "cannot bind to the local address " + where + " (is it an address of this host?)";
    case EADDRINUSE:
        return "cannot bind to the local address " + where + ": the port is in use";
    case EACCES:
        return "cannot bind to the local address " + where +
               ": permission denied (ports below 1024 need privileges)";
    default:
        return "cannot bind to the local address " + where + ": " + strerror(cause);
    }
}

std::string NumericText(const sockaddr_storage &address)
{
    char text[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&address), LengthOf(address), text,
                    sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return std::string();
    return text;
}

ResolveFailure ResolveAll(Options *options, std::string *error)
{
    int family = options->family;
    if (!options->local.empty()) {
        sockaddr_storage address;
        if (Resolve(options->local, AF_UNSPEC, AI_NUMERICHOST, 0, &address) != 0) {
            *error = "not a numeric local address: '" + options->local + "'";
            return ResolveFailure::Usage;
        }
        if (family != AF_UNSPEC && address.ss_family != family) {
            *error = "the local address '" + options->local + "' is not " + FamilyName(family);
            return ResolveFailure::Usage;
        }
        family = address.ss_family;
    }
    Server &s1 = options->servers[0], &s2 = options->servers[1];
    if (!ResolveServer(&s1, family, "server 1", error))
        return ResolveFailure::Unresolved;
    // Both servers and the local address share the family of the one socket that probes.
    if (!ResolveServer(&s2, s1.socketAddress.ss_family, "server 2", error))
        return ResolveFailure::Unresolved;
    if (s1.address == s2.address && s1.port == s2.port) {
        *error = "server 2 is server 1 (" + s1.text + "); it must be another host";
        return ResolveFailure::Usage;
    }
    if (options->local.empty() && !RoutedLocalAddress(s1, &options->local, error))
        return ResolveFailure::NoRoute;
    return ResolveFailure::None;
}

} // namespace cli
