// Turns the servers of a command line into numeric addresses of one family, and finds the local
// address that routes to server 1. natprobe resolves names itself so that the libraries get
// numeric texts only.
#ifndef NATPROBE_TOOLS_CLI_RESOLVE_H
#define NATPROBE_TOOLS_CLI_RESOLVE_H

#include <string>

#include "options.h"

namespace cli {

// What went wrong, as the exit status tells it.
enum class ResolveFailure { None, Usage, Unresolved, NoRoute, Socket, Bind };

// Checks the local address of -l against -4/-6, resolves both servers to the family of server 1
// (or of -l), and, without -l, sets options->local to the address of the interface that routes to
// server 1. On failure, error holds the message.
ResolveFailure ResolveAll(Options *options, std::string *error);

// Whether a report should run once per family: no -4, -6 or -l, and both servers are names that
// resolve to IPv4 and to IPv6 addresses.
bool ResolvesInBothFamilies(const Options &options);

// The exit code of a failure; usage errors also point to --help.
int ExitCodeOf(ResolveFailure failure);

// Binds a socket of its own to the resolved local address and port and releases it at once, to
// tell why the library could not (an address of another host, a port in use).
ResolveFailure CheckBind(const Options &options, std::string *error);

// The message for a local address or port that cannot be bound; cause is the errno of the bind,
// 0 when only the library's result code tells.
std::string BindFailureMessage(const Options &options, int cause);

// The numeric text of a socket address, empty when it has none.
std::string NumericText(const sockaddr_storage &address);

} // namespace cli

#endif
