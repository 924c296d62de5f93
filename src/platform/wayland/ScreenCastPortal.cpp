#include "platform/wayland/ScreenCastPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <unistd.h>

namespace {
const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString screenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

constexpr uint monitorSources = 1;
constexpr uint cursorMetadata = 4;
constexpr uint persistUntilRevoked = 2;
constexpr uint minimumVersion = 4; // persist modes and restore tokens
constexpr uint responseCancelled = 1;

std::optional<QPoint> pointOf(const QVariant &value)
{
    if (!value.isValid())
        return std::nullopt;
    int x = 0;
    int y = 0;
    const auto arg = value.value<QDBusArgument>();
    arg.beginStructure();
    arg >> x >> y;
    arg.endStructure();
    return QPoint(x, y);
}

std::vector<ScreenCastPortal::Stream> streamsOf(const QVariant &value)
{
    std::vector<ScreenCastPortal::Stream> streams;
    const auto arg = value.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        ScreenCastPortal::Stream stream;
        QVariantMap properties;
        arg.beginStructure();
        arg >> stream.node >> properties;
        arg.endStructure();
        stream.position = pointOf(properties.value(QStringLiteral("position")));
        if (const auto size = pointOf(properties.value(QStringLiteral("size"))))
            stream.size = QSize(size->x(), size->y());
        streams.push_back(stream);
    }
    arg.endArray();
    return streams;
}
} // namespace

ScreenCastPortal::ScreenCastPortal(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , bus_(std::move(bus))
{ }

ScreenCastPortal::~ScreenCastPortal()
{
    close();
    // The process may be about to end: the portal must still hear of it.
    if (closing_)
        closing_->waitForFinished();
}

void ScreenCastPortal::start(const QString &restoreToken)
{
    close();
    restoreToken_ = restoreToken;
    active_ = ++generation_;
    if (!bus_.isConnected()) {
        fail(Failure::Unsupported);
        return;
    }
    checkVersion();
}

void ScreenCastPortal::close()
{
    ++generation_;
    pending_.clear();
    if (!session_.isEmpty()) {
        closing_ = bus_.asyncCall(QDBusMessage::createMethodCall(
            service, session_, sessionInterface, QStringLiteral("Close")));
        forgetSession();
    }
}

void ScreenCastPortal::forgetSession()
{
    bus_.disconnect(service, session_, sessionInterface, QStringLiteral("Closed"), this,
        SLOT(sessionClosed(QDBusMessage)));
    session_.clear();
}

void ScreenCastPortal::checkVersion()
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
    get << screenCast;
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, watcher, generation = generation_] {
            watcher->deleteLater();
            if (generation != generation_)
                return;
            const QDBusPendingReply<QVariantMap> reply = *watcher;
            const QVariantMap properties = reply.isValid() ? reply.value() : QVariantMap();
            const uint version = properties.value(QStringLiteral("version")).toUInt();
            const uint modes = properties.value(QStringLiteral("AvailableCursorModes")).toUInt();
            if (version < minimumVersion || !(modes & cursorMetadata))
                fail(Failure::Unsupported);
            else
                createSession();
        });
}

void ScreenCastPortal::request(
    const QString &method, QList<QVariant> args, QVariantMap options, Next next)
{
    const QString token = QStringLiteral("vorn%1").arg(++tokens_);
    options.insert(QStringLiteral("handle_token"), token);
    // The request's path is known before the call, so its Response signal
    // is watched before it can be sent.
    QString sender = bus_.baseService().mid(1);
    sender.replace(u'.', u'_');
    const QString requestPath
        = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    bus_.connect(service, requestPath, requestInterface, QStringLiteral("Response"), this,
        SLOT(response(QDBusMessage)));
    pending_[requestPath] = std::move(next);

    QDBusMessage call = QDBusMessage::createMethodCall(service, path, screenCast, method);
    args.append(options);
    call.setArguments(args);
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, watcher, generation = generation_] {
            watcher->deleteLater();
            if (generation == generation_ && watcher->isError())
                fail(Failure::Broken);
        });
}

void ScreenCastPortal::response(const QDBusMessage &message)
{
    bus_.disconnect(service, message.path(), requestInterface, QStringLiteral("Response"), this,
        SLOT(response(QDBusMessage)));
    const auto found = pending_.find(message.path());
    if (found == pending_.end())
        return;
    const Next next = std::move(found->second);
    pending_.erase(found);
    const QList<QVariant> args = message.arguments();
    const uint code = args.value(0).toUInt();
    if (code != 0) {
        fail(code == responseCancelled ? Failure::Declined : Failure::Broken);
        return;
    }
    next(qdbus_cast<QVariantMap>(args.value(1)));
}

void ScreenCastPortal::createSession()
{
    const QVariantMap options{ { QStringLiteral("session_handle_token"),
        QStringLiteral("vorn%1").arg(++tokens_) } };
    request(QStringLiteral("CreateSession"), {}, options, [this](const Results &results) {
        session_ = results.value(QStringLiteral("session_handle")).toString();
        if (session_.isEmpty()) {
            fail(Failure::Broken);
            return;
        }
        bus_.connect(service, session_, sessionInterface, QStringLiteral("Closed"), this,
            SLOT(sessionClosed(QDBusMessage)));
        selectSources();
    });
}

void ScreenCastPortal::selectSources()
{
    QVariantMap options{
        { QStringLiteral("types"), monitorSources },
        { QStringLiteral("multiple"), true },
        { QStringLiteral("cursor_mode"), cursorMetadata },
        { QStringLiteral("persist_mode"), persistUntilRevoked },
    };
    if (!restoreToken_.isEmpty())
        options.insert(QStringLiteral("restore_token"), restoreToken_);
    request(QStringLiteral("SelectSources"), { QVariant::fromValue(QDBusObjectPath(session_)) },
        options, [this](const Results &) { startCast(); });
}

void ScreenCastPortal::startCast()
{
    request(QStringLiteral("Start"), { QVariant::fromValue(QDBusObjectPath(session_)), QString() },
        {}, [this](const Results &results) {
            const auto streams = streamsOf(results.value(QStringLiteral("streams")));
            if (streams.empty()) {
                fail(Failure::Broken);
                return;
            }
            openRemote(streams, results.value(QStringLiteral("restore_token")).toString());
        });
}

void ScreenCastPortal::openRemote(const std::vector<Stream> &streams, const QString &token)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, path, screenCast, QStringLiteral("OpenPipeWireRemote"));
    call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap();
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, watcher, streams, token, generation = generation_] {
            watcher->deleteLater();
            if (generation != generation_)
                return;
            const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
            const int fd = reply.isValid() ? ::dup(reply.value().fileDescriptor()) : -1;
            if (fd < 0) {
                fail(Failure::Broken);
                return;
            }
            if (onStarted)
                onStarted(streams, token, fd);
            else
                ::close(fd);
        });
}

void ScreenCastPortal::sessionClosed(const QDBusMessage &message)
{
    if (message.path() != session_)
        return;
    forgetSession();
    fail(Failure::Broken);
}

void ScreenCastPortal::fail(Failure failure)
{
    close();
    active_ = ~0u;
    if (onFailed)
        onFailed(failure);
}
