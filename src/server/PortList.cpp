#include "server/PortList.h"

#include <cstdio>

namespace PortList {

Server::Ports parse(const QByteArray &value, QString &warning)
{
    warning.clear();
    if (value.isEmpty())
        return Server::defaultPorts();
    Server::Ports list;
    for (const QByteArray &item : value.split(',')) {
        bool ok = false;
        const uint port = item.trimmed().toUInt(&ok);
        if (ok && port > 0 && port <= 65535)
            list.push_back(quint16(port));
    }
    if (!list.empty())
        return list;
    list = Server::defaultPorts();
    QStringList standard;
    for (const quint16 port : list)
        standard << QString::number(port);
    warning = QStringLiteral("VORN_HELPER_PORTS=\"%1\" names no port from 1 to 65535; using %2")
                  .arg(QString::fromLocal8Bit(value), standard.join(QStringLiteral(", ")));
    return list;
}

Server::Ports fromEnvironment()
{
    QString warning;
    Server::Ports ports = parse(qgetenv("VORN_HELPER_PORTS"), warning);
    if (!warning.isEmpty())
        std::fprintf(stderr, "vorn-helper: %s\n", qUtf8Printable(warning));
    return ports;
}

} // namespace PortList
