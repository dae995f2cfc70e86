// Raw framed-protocol test client and free-port finder (see AppTestClient.h).
// One test thread per client.
#include "tests/server/support/AppTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/MsgFrame.h"
#include "protocol/TextUtils.h"

namespace tessil::apptest {

AppTestClient::~AppTestClient() {
    Close();
}

// May be called repeatedly. The -1 it leaves makes SendAll and NextText fail at once instead of
// using a descriptor number the system may have handed out again.
void AppTestClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Drops an earlier connection first, so one client can connect several times in a test.
bool AppTestClient::Connect(uint16_t port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        Close();
        return false;
    }
    return true;
}

// Loops because send may take only part: of 10 bytes with 4 taken, the next call starts at offset
// 4 with 6. On false, some bytes may already have gone out.
bool AppTestClient::SendAll(const std::string& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
        // test process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

// True means only that the frame was sent; the server's verdict is not read here.
bool AppTestClient::Handshake(std::string_view id) {
    TMsgClientInfo info;
    info.FID = std::string(id);
    info.FUser = "user";
    info.FPassword = "pw";
    info.FVersion = "1.0";
    return SendAll(EncodeFrame(mtHandshake, info.SerializeTo()));
}

bool AppTestClient::Request(std::string_view json) {
    return SendAll(EncodeFrame(mtData, "TXT" + Base64Encode(json)));
}

// `until` is a fixed point in time, so many short reads cannot stretch the wait.
bool AppTestClient::ReadExact(char* out, size_t n, std::chrono::steady_clock::time_point until) {
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Also keeps a negative value from poll, which would take it as no time limit.
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t r = ::recv(fd_, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

std::optional<std::string> AppTestClient::NextText(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (fd_ >= 0) {
        char head[kHeaderSize];
        if (!ReadExact(head, kHeaderSize, until)) return std::nullopt;
        TMsgHeader h = TMsgHeader::Decode(head);
        // Refuses lengths above 1 MiB before allocating the body.
        if (h.MsgLen > (1u << 20)) return std::nullopt;
        std::string body(h.MsgLen, '\0');
        if (h.MsgLen > 0 && !ReadExact(body.data(), body.size(), until)) return std::nullopt;
        // Frames of other types have had their bodies read too, so the next pass starts at a
        // header.
        if (h.MsgType == mtData) return DecodeStr(body);
    }
    return std::nullopt;
}

// Texts without `needle` are consumed and lost, so wait for replies in their order of arrival.
std::optional<std::string> AppTestClient::WaitText(std::string_view needle,
                                                   std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        auto text = NextText(left);
        if (!text) return std::nullopt;
        if (text->find(needle) != std::string::npos) return text;
    }
    return std::nullopt;
}

}  // namespace tessil::apptest
