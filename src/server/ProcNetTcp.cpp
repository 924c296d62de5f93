#include "server/ProcNetTcp.h"

#include <QByteArray>
#include <QList>

#include <arpa/inet.h>

namespace ProcNetTcp {
namespace {

// "0100007F:B9AD": the address is the kernel's network-order word printed as
// a number of this machine's byte order, the port is printed in host order.
bool parseEndpoint(const QByteArray &field, Ipv4Endpoint &endpoint)
{
    const qsizetype colon = field.indexOf(':');
    if (colon != 8 || field.size() != 13)
        return false;
    bool addressOk = false, portOk = false;
    const uint raw = field.first(8).toUInt(&addressOk, 16);
    const uint number = field.sliced(9).toUInt(&portOk, 16);
    if (!addressOk || !portOk)
        return false;
    endpoint.address = ntohl(raw);
    endpoint.port = quint16(number);
    return true;
}

} // namespace

std::optional<Entry> parseLine(QByteArrayView line)
{
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    const QList<QByteArray> fields = line.toByteArray().simplified().split(' ');
    if (fields.size() < 10 || !fields[0].endsWith(':'))
        return std::nullopt;
    Entry entry;
    if (!parseEndpoint(fields[1], entry.local) || !parseEndpoint(fields[2], entry.remote))
        return std::nullopt;
    bool stateOk = false, uidOk = false;
    entry.state = fields[3].toInt(&stateOk, 16);
    entry.uid = uid_t(fields[7].toUInt(&uidOk, 10));
    if (!stateOk || fields[3].size() != 2 || !uidOk)
        return std::nullopt;
    return entry;
}

} // namespace ProcNetTcp
