// The metrics listener of a build without libmicrohttpd: there is none.
#include "metrics.h"

struct NatdMetricsListener::Serving {};

bool NatdMetricsListener::available()
{
    return false;
}

// One declaration for both builds: the listener of the other build keeps the function.
bool NatdMetricsListener::start(
    const sockaddr_storage &,
    std::function<std::string()>, // NOLINT(performance-unnecessary-value-param)
    std::string *error)
{
    *error = "this natprobed was built without libmicrohttpd: --metrics-listen is not available";
    return false;
}

void NatdMetricsListener::stop() {}

NatdMetricsListener::NatdMetricsListener() = default;

NatdMetricsListener::~NatdMetricsListener() = default;
