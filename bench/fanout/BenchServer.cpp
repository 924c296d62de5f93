// bench_server PORT [--trigger UDPPORT] [--pointer monitors|poll-only]
//
// The helper's Server on 127.0.0.1:PORT with a hello of its own. With
// --trigger, each datagram on 127.0.0.1:UDPPORT is broadcast to the tracking
// clients as one "down" message whose t is the datagram's text: the fan-out
// alone, without X. With --pointer, the X11 pointer source runs while a
// client tracks, as in the tray mode; poll-only leaves the button monitors
// off so every press comes from the 120 Hz poll.
#include "platform/x11/X11Session.h"
#include "pointer/PointerSource.h"
#include "pointer/PollOnlyDesktop.h"
#include "server/Messages.h"
#include "server/Server.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr,
            "usage: bench_server PORT [--trigger UDPPORT] [--pointer monitors|poll-only]\n");
        return 2;
    }
    Server server({ quint16(std::atoi(argv[1])) });
    server.hello = [] { return Messages::hello(QStringLiteral("bench"), {}, {}, 0); };

    QUdpSocket trigger;
    std::unique_ptr<X11Session> x11;
    std::unique_ptr<PollOnlyDesktop> pollOnly;
    std::unique_ptr<PointerSource> source;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--trigger") == 0) {
            if (!trigger.bind(QHostAddress::LocalHost, quint16(std::atoi(argv[i + 1]))))
                return 1;
            QObject::connect(&trigger, &QUdpSocket::readyRead, &server, [&] {
                while (trigger.hasPendingDatagrams()) {
                    const double t = trigger.receiveDatagram().data().toDouble();
                    server.broadcast(Messages::pointer(PointerEvent::down(t, 100.5, 200.5, 0)));
                }
            });
        } else if (std::strcmp(argv[i], "--pointer") == 0) {
            QString error;
            x11 = X11Session::open(error);
            if (!x11) {
                std::fprintf(stderr, "bench_server: %s\n", qUtf8Printable(error));
                return 1;
            }
            PointerDesktop *desktop = &x11->desktop();
            if (std::strcmp(argv[i + 1], "poll-only") == 0) {
                pollOnly = std::make_unique<PollOnlyDesktop>(*desktop);
                desktop = pollOnly.get();
            }
            source = std::make_unique<PointerSource>(*desktop);
            source->onEvent
                = [&](const PointerEvent &e) { server.broadcast(Messages::pointer(e)); };
        }
    }
    // Capture runs exactly while someone tracks, as in the tray mode.
    server.onChange = [&] {
        if (!source)
            return;
        if (server.trackingCount() > 0)
            source->start();
        else
            source->stop();
    };
    server.startListening(0);
    if (!server.port())
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
