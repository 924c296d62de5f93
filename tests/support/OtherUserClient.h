#pragma once

// A TCP client that runs as another user: a child process that drops from
// root to uid 65534, connects to 127.0.0.1, sends its request and reports
// back through a pipe. Only root can do this; tests skip otherwise.
#include <QByteArray>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace loopback {

class OtherUserClient
{
public:
    static constexpr uid_t uid = 65534;
    static bool possible() { return ::geteuid() == 0; }
    static const char *whyNot() { return "only root can run a client as another user (uid 65534)"; }

    // The child reports its own port, then everything it receives until the
    // server closes (or 10 s pass).
    OtherUserClient(quint16 port, const QByteArray &request)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            ::_exit(run(port, request, ends[1]));
        }
        ::close(ends[1]);
        pipe_ = ends[0];
        ::fcntl(pipe_, F_SETFL, O_NONBLOCK);
    }
    ~OtherUserClient()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (pipe_ >= 0)
            ::close(pipe_);
    }
    OtherUserClient(const OtherUserClient &) = delete;
    OtherUserClient &operator=(const OtherUserClient &) = delete;

    // The child's port, once it has connected (0 when it could not).
    quint16 waitConnected(int timeout = 5000)
    {
        (void)QTest::qWaitFor([&] { return pump(), report_.size() >= 2 || eof_; }, timeout);
        return report_.size() >= 2 ? quint16(quint8(report_[0]) << 8 | quint8(report_[1])) : 0;
    }
    // Runs the event loop until the child has ended; true when it ended well.
    bool finish(int timeout = 15000)
    {
        if (!QTest::qWaitFor([&] { return pump(), eof_; }, timeout))
            return false;
        int status = 0;
        exited_ = ::waitpid(pid_, &status, 0) == pid_;
        return exited_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    QByteArray received() const { return report_.mid(2); }

private:
    static int run(quint16 port, const QByteArray &request, int out)
    {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            return 2;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
            return 3;
        sockaddr_in own{};
        socklen_t size = sizeof own;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &size);
        const quint16 ownPort = ntohs(own.sin_port);
        const char portBytes[2] = { char(ownPort >> 8), char(ownPort & 0xFF) };
        if (::write(out, portBytes, 2) != 2
            || ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
                != ssize_t(request.size()))
            return 4;
        const timeval limit{ 10, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char chunk[4096];
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
            if (::write(out, chunk, size_t(n)) != n)
                return 5;
        }
        return n == 0 ? 0 : 6;
    }
    void pump()
    {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(pipe_, chunk, sizeof chunk)) > 0)
            report_.append(chunk, n);
        if (n == 0 || pipe_ < 0)
            eof_ = true;
    }

    pid_t pid_ = -1;
    int pipe_ = -1;
    QByteArray report_;
    bool eof_ = false;
    bool exited_ = false;
};

} // namespace loopback
