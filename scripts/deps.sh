# Sourced by the set-up scripts: makes sure the Debian packages a build needs are installed.
# As root it installs what is missing; otherwise it prints the apt-get line and fails.

natprobe_packages="cmake ninja-build make g++ pkg-config libpugixml-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev binutils"
# Optional at build time, used when present: the gateway queries of the report (NAT-PMP, UPnP-IGD),
# natprobed's metrics listener and its service manager notifications.
natprobe_optional_packages="libnatpmp-dev libminiupnpc-dev libmicrohttpd-dev libsystemd-dev"
# What the test suite and the lab use besides the build: kernel NAT tools, a port-mapping daemon
# and the clients that check it, a delayed link (vde2's hub and wirefilter), an HTTP client for the
# metrics scrape, clang-tidy, man-db, nss_wrapper for host names of the CLI test's own,
# abigail-tools for the ABI check of libnatreport, and coturn for its STUN clients
# (turnutils_natdiscovery) that the lab runs against natprobed.
natprobe_test_packages="nftables iproute2 conntrack libnss-wrapper libssl-dev miniupnpd-nftables natpmpc miniupnpc vde2 curl clang-tidy man-db abigail-tools coturn"

natprobe_require_packages() {
    local missing=() pkg
    for pkg in $natprobe_packages "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "error: missing packages; install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    echo "installing ${missing[*]}" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}
