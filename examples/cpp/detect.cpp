// detect.cpp - detects the NAT type with libnatprobe from C++ and prints it with the public
// address. The library's start and stop are held by one object, so that every path stops it.
//
//   detect LOCAL-ADDRESS SERVER1 PORT1 SERVER2 PORT2
//
// Exits 0 when the detection ran, 1 when it failed, 2 on bad arguments.
#include <charconv>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <natprobe.h>

namespace {

// One Stun_Init, balanced by Stun_Finit when it succeeded.
class NatprobeSession {
public:
    NatprobeSession() : m_started(Stun_Init()) {}
    ~NatprobeSession()
    {
        if (m_started)
            Stun_Finit();
    }
    NatprobeSession(const NatprobeSession &) = delete;
    NatprobeSession &operator=(const NatprobeSession &) = delete;

    bool started() const { return m_started; }

private:
    bool m_started;
};

// A port number from 1 to 65535 with nothing after it.
std::optional<int> parsePort(const char *text)
{
    int value = 0;
    const char *end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, value);
    if (error != std::errc() || last != end || value < 1 || value > 65535)
        return std::nullopt;
    return value;
}

} // namespace

int main(int argc, char **argv)
{
    const std::optional<int> port1 = argc == 6 ? parsePort(argv[3]) : std::nullopt;
    const std::optional<int> port2 = argc == 6 ? parsePort(argv[5]) : std::nullopt;
    if (!port1 || !port2) {
        std::cerr << "usage: " << argv[0] << " LOCAL-ADDRESS SERVER1 PORT1 SERVER2 PORT2\n";
        return 2;
    }

    NatprobeSession session;
    if (!session.started()) {
        std::cerr << "detect: the library did not start\n";
        return 1;
    }
    int natType = NAT_TYPE_UNDETERMINED;
    const int result = Stun_GetNATType(argv[1], argv[2], *port1, argv[4], *port2, &natType);
    if (result != STUN_OK) {
        std::cerr << "detect: detection failed with code " << result << '\n';
        return 1;
    }
    // Copy the text: the library's buffer changes with the next detection.
    char *ip = nullptr;
    Stun_GetNATIP(&ip);
    const std::string publicAddress = ip;

    std::cout << "NAT type: " << natType << " (" << NatTypeName(natType) << ")\n"
              << "public address: " << (publicAddress.empty() ? "(none)" : publicAddress) << '\n';
    return 0;
}
