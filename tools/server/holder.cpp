// The holder of a port, from /proc.
#include "holder.h"

#include <dirent.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace {

// The processes and descriptors looked at, at most: the search runs once, at start-up.
constexpr size_t kMaxDescriptors = 1 << 20;
constexpr unsigned long kOverflowUid = 65534;

struct Socket {
    unsigned long inode;
    unsigned long uid;
};

// The address bytes of a table's hexadecimal field: 32-bit words that the kernel printed as
// numbers of this host's byte order.
bool ParseHexAddress(const char *text, size_t words, uint8_t *bytes)
{
    for (size_t i = 0; i < words; ++i) {
        char word[9];
        memcpy(word, text + i * 8, 8);
        word[8] = '\0';
        char *end = nullptr;
        const uint32_t value = static_cast<uint32_t>(strtoul(word, &end, 16));
        if (*end != '\0')
            return false;
        memcpy(bytes + i * 4, &value, 4);
    }
    return true;
}

// The sockets of one table (/proc/self/net/udp and the like) on port at bytes or the wildcard.
void FindInTable(const char *path, size_t words, const uint8_t *bytes, size_t size, uint16_t port,
                 std::vector<Socket> *found)
{
    FILE *table = fopen(path, "re");
    if (table == nullptr)
        return;
    char line[512];
    if (fgets(line, sizeof line, table) == nullptr) {
        fclose(table);
        return;
    }
    const uint8_t zero[16] = {};
    // A v4-mapped address in a table of IPv6 sockets, for an IPv4 port that a dual-stack
    // socket holds.
    uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (size == 4)
        memcpy(mapped + 12, bytes, 4);
    while (fgets(line, sizeof line, table) != nullptr) {
        char local[40];
        unsigned localPort = 0;
        unsigned long uid = 0, inode = 0;
        if (sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %*s %*s %*s %*s %*s %lu %*s %lu", local,
                   &localPort, &uid, &inode) != 4 ||
            localPort != port || strlen(local) != words * 8)
            continue;
        uint8_t seen[16];
        if (!ParseHexAddress(local, words, seen))
            continue;
        const size_t length = words * 4;
        const bool match = memcmp(seen, zero, length) == 0 ||
                           (length == size && memcmp(seen, bytes, size) == 0) ||
                           (length == 16 && size == 4 && memcmp(seen, mapped, 16) == 0);
        if (match && inode != 0)
            found->push_back({inode, uid});
    }
    fclose(table);
}

// The first process, by its PID, with a descriptor on one of the sockets; 0 when none is
// visible.
long FindProcess(const std::vector<Socket> &sockets, std::string *name)
{
    DIR *processes = opendir("/proc");
    if (processes == nullptr)
        return 0;
    long pid = 0;
    size_t looked = 0;
    const long self = getpid();
    while (pid == 0 && looked < kMaxDescriptors) {
        const dirent *process = readdir(processes);
        if (process == nullptr)
            break;
        char *end = nullptr;
        const long candidate = strtol(process->d_name, &end, 10);
        if (*end != '\0' || candidate <= 0 || candidate == self)
            continue;
        const std::string base = std::string("/proc/") + process->d_name;
        DIR *fds = opendir((base + "/fd").c_str());
        if (fds == nullptr)
            continue;
        while (pid == 0 && looked < kMaxDescriptors) {
            const dirent *fd = readdir(fds);
            if (fd == nullptr)
                break;
            ++looked;
            char target[64];
            const ssize_t n =
                readlink((base + "/fd/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            unsigned long inode = 0;
            if (sscanf(target, "socket:[%lu]", &inode) != 1)
                continue;
            for (const Socket &socket : sockets)
                if (socket.inode == inode)
                    pid = candidate;
        }
        closedir(fds);
        if (pid != 0) {
            FILE *comm = fopen((base + "/comm").c_str(), "re");
            char text[64] = "";
            if (comm != nullptr) {
                if (fgets(text, sizeof text, comm) != nullptr)
                    text[strcspn(text, "\n")] = '\0';
                fclose(comm);
            }
            *name = text;
        }
    }
    closedir(processes);
    return pid;
}

} // namespace

std::string NatdPortHolder(const sockaddr_storage &address, int type)
{
    uint8_t bytes[16];
    size_t size = 0;
    uint16_t port = 0;
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, &address, sizeof v6);
        memcpy(bytes, &v6.sin6_addr, 16);
        size = 16;
        port = ntohs(v6.sin6_port);
    } else {
        sockaddr_in v4;
        memcpy(&v4, &address, sizeof v4);
        memcpy(bytes, &v4.sin_addr, 4);
        size = 4;
        port = ntohs(v4.sin_port);
    }
    const bool stream = type == SOCK_STREAM;
    std::vector<Socket> sockets;
    // Through self, which a /proc that shows only processes still has.
    if (size == 4)
        FindInTable(stream ? "/proc/self/net/tcp" : "/proc/self/net/udp", 1, bytes, size, port,
                    &sockets);
    FindInTable(stream ? "/proc/self/net/tcp6" : "/proc/self/net/udp6", 4, bytes, size, port,
                &sockets);
    if (sockets.empty())
        return "";
    std::string name;
    const long pid = FindProcess(sockets, &name);
    if (pid != 0)
        return "pid " + std::to_string(pid) + " (" + name + ") holds it";
    // A user namespace shows the users it does not map as the overflow user.
    const unsigned long uid = sockets.front().uid;
    const std::string owner =
        uid == kOverflowUid ? "a socket" : "a socket of uid " + std::to_string(uid);
    return owner + " holds it, in a process hidden from natprobed (" +
           (stream ? "ss -ltnp" : "ss -lunp") + " names it)";
}
