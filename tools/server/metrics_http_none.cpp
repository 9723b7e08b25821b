// The metrics listener of a build without libmicrohttpd: there is none.
#include "metrics.h"

bool NatdMetricsListener::available()
{
    return false;
}

bool NatdMetricsListener::start(const sockaddr_storage &, std::function<std::string()>,
                                std::string *error)
{
    *error = "this natprobed was built without libmicrohttpd: --metrics-listen is not available";
    return false;
}

void NatdMetricsListener::stop() {}

NatdMetricsListener::~NatdMetricsListener() = default;
