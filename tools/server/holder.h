// Who holds a port that natprobed could not bind: the kernel's socket tables in /proc matched to
// the descriptors of the processes this one may see. Best effort, for the log line only.
#ifndef NATPROBE_TOOLS_SERVER_HOLDER_H
#define NATPROBE_TOOLS_SERVER_HOLDER_H

#include <sys/socket.h>

#include <string>

// What holds address and its port for sockets of type (SOCK_DGRAM or SOCK_STREAM), also by the
// wildcard address: "pid 1234 (name) holds it", "a socket of uid 107 holds it ..." when its
// process is hidden from this one, or an empty text when nothing was found.
std::string NatdPortHolder(const sockaddr_storage &address, int type);

#endif
