// The non-blocking lobby client: a small state machine over one non-blocking socket,
// driven by Poll() on the caller's thread. Nothing here blocks or sleeps.
#include "client/AsyncLobbyClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tessil {

AsyncLobbyClient::AsyncLobbyClient(Options options)
    : opt_(std::move(options)), nextRetry_(opt_.firstRetry) {}

AsyncLobbyClient::~AsyncLobbyClient() {
    closeSocket();
}

// The state is stored before the callback runs, so the callback sees the new one and may itself
// change it again. Repeating the current state is silent.
void AsyncLobbyClient::setState(State s, const std::string& why) {
    if (s == state_) return;
    state_ = s;
    if (onState_) onState_(s, why);
}

void AsyncLobbyClient::Start() {
    if (state_ != State::Stopped) return;
    nextRetry_ = opt_.firstRetry;
    connectNow();
}

void AsyncLobbyClient::Stop() {
    closeSocket();
    queued_.clear();
    setState(State::Stopped, "stopped");
}

// Resets everything that belongs to one connection, and may be called with none open. Unsent bytes
// are dropped and the reader is replaced, so half a frame from the old connection cannot run into
// the next. Requests in queued_ are left alone.
void AsyncLobbyClient::closeSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    out_.clear();
    reader_ = FrameReader();
    verdict_ = authOk_ = false;
}

// Ends the attempt or session. With reconnect on, queued requests are kept for the next session
// and the delay doubles up to the limit: a first retry of 500 ms and a maximum of 3 s give waits
// of 500, 1000, 2000, 3000 and 3000 ms.
void AsyncLobbyClient::fail(const std::string& why) {
    closeSocket();
    if (!opt_.reconnect) {
        queued_.clear();
        setState(State::Stopped, why);
        return;
    }
    retryAt_ = Clock::now() + nextRetry_;
    nextRetry_ = std::min(nextRetry_ * 2, opt_.maxRetry);
    setState(State::Waiting, why);
}

void AsyncLobbyClient::connectNow() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // Name resolution may block; numeric addresses (the usual case for a game) do not.
    const std::string port = std::to_string(opt_.port);
    if (const int rc = getaddrinfo(opt_.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        fail(std::string("cannot resolve ") + opt_.host + ": " + gai_strerror(rc));
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        freeaddrinfo(found);
        fail(std::string("socket: ") + std::strerror(errno));
        return;
    }
    const int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    // Saved at once, as freeaddrinfo may overwrite errno.
    const int err = errno;
    freeaddrinfo(found);
    // Stored before the error check so that fail closes the descriptor.
    fd_ = fd;
    if (rc != 0 && err != EINPROGRESS) {
        fail(std::string("connect: ") + std::strerror(err));
        return;
    }
    connectDeadline_ = Clock::now() + opt_.connectTimeout;
    setState(State::Connecting);
    if (rc == 0) finishConnect();
}

void AsyncLobbyClient::finishConnect() {
    // Writability only says that the connect has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        fail(std::string("connect: ") + std::strerror(err));
        return;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The buffer was emptied with the previous socket, so the handshake is the first frame on the
    // new connection.
    out_ += EncodeFrame(FrameKind::Handshake, SerializeIdentity(opt_.identity));
    enterSetup(State::Handshaking);
}

// Handshake and login each get the full setup time-out, counted from the moment the step begins.
void AsyncLobbyClient::enterSetup(State s) {
    setupDeadline_ = Clock::now() + opt_.setupTimeout;
    setState(s);
}

short AsyncLobbyClient::Events() const {
    if (fd_ < 0) return 0;
    if (state_ == State::Connecting) return POLLOUT;
    // Write readiness is asked for only while bytes are waiting; otherwise an idle socket would
    // end every wait immediately.
    return static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT));
}

// True means accepted, not sent: the frame waits in the buffer for a later Poll. The maxQueued
// limit applies to requests held back while the client is not ready, and beyond it they are
// refused.
bool AsyncLobbyClient::SendRequest(std::string_view json) {
    if (state_ == State::Ready) {
        out_ += EncodeFrame(FrameKind::Data, EncodeRequestBody(json));
        return true;
    }
    if (queued_.size() >= opt_.maxQueued) return false;
    queued_.emplace_back(json);
    return true;
}

bool AsyncLobbyClient::SendCommand(std::string_view cmd,
                                   const std::vector<RequestMember>& members) {
    return SendRequest(BuildRequestJson(cmd, members));
}

void AsyncLobbyClient::becomeReady() {
    ++sessions_;
    // The delay is reset only here and not on a mere TCP connect, so a server that accepts and
    // then refuses still meets growing pauses.
    nextRetry_ = opt_.firstRetry;
    setState(State::Ready);
    // The state is checked again because the callback run by setState may have stopped the client.
    while (!queued_.empty() && state_ == State::Ready) {
        out_ += EncodeFrame(FrameKind::Data, EncodeRequestBody(queued_.front()));
        queued_.pop_front();
    }
}

void AsyncLobbyClient::handle(const Frame& f, std::vector<Reply>& out) {
    if (f.Is(FrameKind::Handshake)) {
        if (f.body.empty() || f.body[0] != 'T') {
            fail("handshake refused: " + f.body);
            return;
        }
        verdict_ = true;
    } else if (f.Is(FrameKind::Data)) {
        Reply r = DecodeReply(f.body);
        if (r.cmd == "AUTHOK") authOk_ = true;
        // Worked out before the reply is moved into the list. The login reply is listed in either
        // case, so the caller sees a refusal as well.
        const bool loginReply = state_ == State::LoggingIn && r.cmd == "LOGIN";
        out.push_back(std::move(r));
        if (loginReply) {
            if (out.back().code == "E000") {
                becomeReady();
            } else {
                fail("login refused: " + out.back().code + " " + out.back().data);
                return;
            }
        }
    } else {
        return;  // heartbeats and client lists are not asked for by this client
    }
    // The handshake verdict and AUTHOK may arrive in either order; setup goes on with whichever
    // comes second. Without a user id the login step is left out.
    if (state_ == State::Handshaking && verdict_ && authOk_) {
        if (opt_.usrid.empty()) {
            becomeReady();
        } else {
            out_ += EncodeFrame(FrameKind::Data, EncodeRequestBody(BuildRequestJson(
                                                     "LOGIN", {{"usrid", opt_.usrid, false},
                                                               {"pass", opt_.pass, false},
                                                               {"gcode", opt_.gcode, false}})));
            enterSetup(State::LoggingIn);
        }
    }
}

void AsyncLobbyClient::readSome(std::vector<Reply>& replies) {
    // Frames are cut after every read, so the reader holds at most one frame in progress
    // (bounded by its limit), and a peer that never stops sending cannot keep one call here.
    char buf[64 * 1024];
    size_t taken = 0;
    while (fd_ >= 0 && taken < kReadPerPoll) {
        const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, kReadPerPoll - taken), 0);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            reader_.Feed(std::string_view(buf, static_cast<size_t>(n)));
            try {
                // The socket is tested before each frame because handling the previous one may
                // have failed and closed it.
                while (fd_ >= 0) {
                    auto f = reader_.Next();
                    if (!f) break;
                    handle(*f, replies);
                }
            } catch (const FrameError& e) {
                // After a framing error the next frame boundary is unknown, so the connection is
                // given up.
                fail(e.what());
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fail(n == 0 ? "closed by the server" : std::string("recv: ") + std::strerror(errno));
        return;
    }
}

void AsyncLobbyClient::writeSome() {
    while (fd_ >= 0 && !out_.empty()) {
        const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // The kernel may take only part of the buffer; the rest stays at the front for the
            // next round or the next Poll.
            out_.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fail(std::string("send: ") + std::strerror(errno));
        return;
    }
}

// Does one step without waiting and returns the number of replies delivered. Callbacks for replies
// run after all socket work, from a local list, so they may send requests or stop the client
// without disturbing the read loop.
int AsyncLobbyClient::Poll() {
    const auto now = Clock::now();
    if (state_ == State::Waiting && now >= retryAt_) connectNow();
    if (fd_ < 0) return 0;
    pollfd p{fd_, Events(), 0};
    if (::poll(&p, 1, 0) < 0) return 0;
    if (state_ == State::Connecting) {
        if (p.revents != 0) {
            finishConnect();
        } else if (now >= connectDeadline_) {
            fail("connect timed out");
        }
        // Goes on only if the connect has just succeeded, which lets the handshake leave in this
        // same call.
        if (state_ != State::Handshaking) return 0;
    }
    std::vector<Reply> replies;
    // Hang-ups and errors are read too, so recv supplies the actual reason for the failure.
    if (fd_ >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) readSome(replies);
    // A peer that accepts and then stays silent must not hold the attempt for ever.
    if ((state_ == State::Handshaking || state_ == State::LoggingIn) && now >= setupDeadline_)
        fail(state_ == State::Handshaking ? "handshake timed out" : "login timed out");
    writeSome();
    for (const Reply& r : replies) {
        if (onReply_) onReply_(r);
    }
    return static_cast<int>(replies.size());
}

int AsyncLobbyClient::PollFor(Millis timeout) {
    int waitMs = static_cast<int>(timeout.count());
    // Not past the next attempt or the end of the one under way.
    const auto wakeAt = [&](Clock::time_point at) {
        // The cast drops the fraction, so one is added: with 10.4 ms left the wait is 11 ms, not
        // 10, which would wake just before the deadline. A deadline already past gives zero.
        const auto until = std::chrono::duration_cast<Millis>(at - Clock::now()).count() + 1;
        waitMs = std::max(0, static_cast<int>(std::min<int64_t>(waitMs, until)));
    };
    if (state_ == State::Waiting) wakeAt(retryAt_);
    if (state_ == State::Connecting) wakeAt(connectDeadline_);
    if (state_ == State::Handshaking || state_ == State::LoggingIn) wakeAt(setupDeadline_);
    // Waits on the socket if there is one, or just sleeps until the next attempt. A stopped client
    // has nothing to wait for and goes straight to Poll.
    if (fd_ >= 0) {
        pollfd p{fd_, Events(), 0};
        ::poll(&p, 1, waitMs);
    } else if (state_ == State::Waiting && waitMs > 0) {
        ::poll(nullptr, 0, waitMs);
    }
    return Poll();
}

}  // namespace tessil
