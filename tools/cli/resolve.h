// Turns the servers of a command line into numeric addresses of one family, and finds the local
// address that routes to server 1. natprobe resolves names itself so that the libraries get
// numeric texts only.
#ifndef NATPROBE_TOOLS_CLI_RESOLVE_H
#define NATPROBE_TOOLS_CLI_RESOLVE_H

#include <string>

#include "options.h"

namespace cli {

// What went wrong, as the exit status tells it.
enum class ResolveFailure { None, Usage, Unresolved, NoRoute };

// Checks the local address of -l against -4/-6, resolves both servers to the family of server 1
// (or of -l), and, without -l, sets options->local to the address of the interface that routes to
// server 1. On failure, error holds the message.
ResolveFailure ResolveAll(Options *options, std::string *error);

// The numeric text of a socket address, empty when it has none.
std::string NumericText(const sockaddr_storage &address);

} // namespace cli

#endif
