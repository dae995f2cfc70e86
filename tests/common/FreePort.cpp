// A port the kernel hands out for bind(0) comes from the ephemeral range, where any client
// socket of a test running beside this one may take it as its source port before the server
// under test binds it ("Address already in use"). Below that range only an explicit bind
// takes a port, so the ports here come from there: each process starts at its own offset
// and walks on, checking each port with a bind of its own.
#include "tests/common/FreePort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace tessil::test {

namespace {

// Clear of the defaults the server and its panel listen on (29999, 29998).
constexpr int kFirst = 20000;
constexpr int kLast = 29899;

// The first port of the system's ephemeral range.
int EphemeralLow() {
    int lo = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &lo) != 1) lo = 32768;
        std::fclose(f);
    }
    return lo;
}

// 0 when port cannot be bound now; with port 0 the kernel's choice.
uint16_t TryBind(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    uint16_t got = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        got = ntohs(addr.sin_port);
    ::close(fd);
    return got;
}

}  // namespace

uint16_t FreePort() {
    static const int span = std::min(EphemeralLow() - 1, kLast) - kFirst + 1;
    if (span < 100) return TryBind(0);  // an unusual port range: the kernel's choice
    static std::mutex mutex;
    static int next = static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u) % span);
    std::lock_guard lock(mutex);
    for (int tries = 0; tries < span; ++tries) {
        const int port = kFirst + next;
        next = (next + 1) % span;
        if (uint16_t got = TryBind(port)) return got;
    }
    return TryBind(0);
}

}  // namespace tessil::test
