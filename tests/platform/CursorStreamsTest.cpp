// The cursor streams' PipeWire side, against a PipeWire daemon of the
// test's own (or a remote that is gone at once): what they tell their owner
// reaches it, and the owner may end them from any of its callbacks.
#include "platform/wayland/CursorStreams.h"

#include "PrivateBus.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// A PipeWire daemon in a runtime folder of its own; no session manager, so
// streams are never linked, but the registry and its sync answer.
class PrivatePipeWire
{
public:
    PrivatePipeWire()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("pipewire")).isEmpty())
            return;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), dir.path());
        env.remove(QStringLiteral("PIPEWIRE_REMOTE"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        daemon.setProcessEnvironment(env);
        daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon.start(QStringLiteral("pipewire"), {});
        socket = dir.filePath(QStringLiteral("pipewire-0"));
        if (!waitFor([this] { return QFile::exists(socket); }, 10000))
            socket.clear();
    }
    ~PrivatePipeWire()
    {
        daemon.terminate();
        daemon.waitForFinished(2000);
    }

    // A new connection to the daemon, or -1.
    int connect() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = socket.toLocal8Bit();
        std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        return fd;
    }

    QString socket; // empty where the daemon did not come up

private:
    QTemporaryDir dir;
    QProcess daemon;
};

// A remote whose other end is already closed: PipeWire finds it broken in
// the first turn of its loop.
int goneRemote()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return -1;
    ::close(fds[1]);
    return fds[0];
}

// Whoever owns the streams may end them in any callback: closing the last
// tracking page, which a status change can do, ends the capture at once.
// What PipeWire reports while the streams are set up, before the owner has
// installed its callbacks, still reaches it.
TEST(CursorStreams, TheOwnerHearsEverythingAndMayEndThemInAnyCallback)
{
    PrivatePipeWire pipewire;
    enum class Told { Described, Broken };
    struct Row
    {
        const char *name;
        bool daemon; // a real PipeWire, else a remote that is gone
        Told ends; // the callback that ends the streams
    };
    const Row rows[] = {
        // No cast node is there: the nodes settle at the registry's sync.
        { "nodes_settled", true, Told::Described },
        // Broken in the turn of the loop that sets the connection up.
        { "broken_while_set_up", false, Told::Broken },
    };
    for (const Row &row : rows) {
        if (row.daemon && pipewire.socket.isEmpty()) {
            ADD_FAILURE() << row.name << ": no pipewire daemon came up";
            continue;
        }
        const int fd = row.daemon ? pipewire.connect() : goneRemote();
        ASSERT_GE(fd, 0) << row.name;
        QString error;
        std::unique_ptr<CursorStreams> streams = CursorStreams::open(fd, { 4242 }, error);
        ASSERT_TRUE(streams) << row.name << ": " << error.toStdString();
        const auto end = [&streams] { streams.reset(); };
        if (row.ends == Told::Described)
            streams->onDescribed = end;
        else
            streams->onBroken = end;
        EXPECT_TRUE(waitFor([&] { return !streams; }, 5000)) << row.name;
        streams.reset();
    }
}

} // namespace
