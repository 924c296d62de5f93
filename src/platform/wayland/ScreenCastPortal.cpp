#include "platform/wayland/ScreenCastPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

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
// Closing must not hold the helper up, at exit least of all.
constexpr int closeTimeoutMs = 1000;
// A restoring Start answers within a second or two; one given up that has
// not answered by this time never will, and the portal may well still be
// running.
constexpr std::chrono::seconds windDownLimit(20);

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
        stream.mappingId = properties.value(QStringLiteral("mapping_id")).toString();
        streams.push_back(stream);
    }
    arg.endArray();
    return streams;
}
} // namespace

ScreenCastPortal::ScreenCastPortal(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , bus_(std::move(bus))
    , owner_(new QDBusServiceWatcher(
          service, bus_, QDBusServiceWatcher::WatchForOwnerChange, this))
{
    windDownLimit_.setSingleShot(true);
    windDownLimit_.setInterval(windDownLimit);
    connect(&windDownLimit_, &QTimer::timeout, this, [this] {
        if (windingDown_)
            woundDown(QString());
    });
    connect(owner_, &QDBusServiceWatcher::serviceOwnerChanged, this,
        &ScreenCastPortal::ownerChanged);
}

ScreenCastPortal::~ScreenCastPortal()
{
    giveUp(false);
    // The process may be about to end: the portal must still hear of it,
    // within the Close call's own short time-out.
    if (closing_)
        closing_->waitForFinished();
}

void ScreenCastPortal::start(const QString &restoreToken)
{
    close();
    if (windingDown_) {
        queued_ = restoreToken;
        return;
    }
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
    giveUp(true);
}

void ScreenCastPortal::giveUp(bool windDown)
{
    ++generation_;
    queued_.reset();
    const bool restoring = !restoreToken_.isEmpty() && !session_.isEmpty() && !pending_.empty();
    if (windDown && (windingDown_ || restoring)) {
        if (!std::exchange(windingDown_, true))
            windDownLimit_.start();
        return;
    }
    windingDown_ = false;
    windDownLimit_.stop();
    // Closing a request (Request.Close) ends the dialog of one, but takes
    // xdg-desktop-portal-gnome 43 down with it: requests are only forgotten,
    // or awaited where their answer still matters.
    for (const auto &[requestPath, pending] : pending_) {
        if (pending.late == Late::Ignored)
            unsubscribe(requestPath);
        else
            abandoned_.emplace(requestPath, pending.late);
    }
    pending_.clear();
    if (!session_.isEmpty()) {
        closeSession(session_);
        forgetSession();
    }
}

void ScreenCastPortal::closeSession(const QString &session)
{
    closing_ = bus_.asyncCall(
        QDBusMessage::createMethodCall(service, session, sessionInterface, QStringLiteral("Close")),
        closeTimeoutMs);
}

void ScreenCastPortal::unsubscribe(const QString &requestPath)
{
    bus_.disconnect(service, requestPath, requestInterface, QStringLiteral("Response"), this,
        SLOT(response(QDBusMessage)));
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
    // Start is where the desktop begins to cast; an error there is a refusal.
    const bool starts = method == QLatin1String("Start");
    const Failure refusal = starts ? Failure::Refused : Failure::Broken;
    const Late late = starts ? Late::KeepsToken
        : method == QLatin1String("CreateSession") ? Late::ClosesSession
                                                   : Late::Ignored;
    pending_[requestPath] = Pending{ std::move(next), refusal, late };

    QDBusMessage call = QDBusMessage::createMethodCall(service, path, screenCast, method);
    args.append(options);
    call.setArguments(args);
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, watcher, refusal, requestPath, generation = generation_] {
            watcher->deleteLater();
            if (!watcher->isError())
                return;
            // No request was made: no response will come.
            unsubscribe(requestPath);
            pending_.erase(requestPath);
            abandoned_.erase(requestPath);
            if (windingDown_)
                woundDown(QString());
            else if (generation == generation_)
                fail(refusal);
        });
}

void ScreenCastPortal::response(const QDBusMessage &message)
{
    unsubscribe(message.path());
    const QList<QVariant> args = message.arguments();
    const uint code = args.value(0).toUInt();
    if (const auto given = abandoned_.find(message.path()); given != abandoned_.end()) {
        const Late late = given->second;
        abandoned_.erase(given);
        const QVariantMap results = qdbus_cast<QVariantMap>(args.value(1));
        const QString key = late == Late::ClosesSession ? QStringLiteral("session_handle")
                                                         : QStringLiteral("restore_token");
        const QString value = results.value(key).toString();
        if (code != 0 || value.isEmpty())
            return;
        if (late == Late::ClosesSession)
            closeSession(value);
        else if (onRestoreToken)
            onRestoreToken(value);
        return;
    }
    const auto found = pending_.find(message.path());
    if (found == pending_.end())
        return;
    const Pending pending = std::move(found->second);
    pending_.erase(found);
    if (code != 0 && windingDown_) {
        woundDown(QString());
        return;
    }
    if (code != 0) {
        fail(code == responseCancelled ? Failure::Declined : pending.refusal);
        return;
    }
    pending.next(qdbus_cast<QVariantMap>(args.value(1)));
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
            const QString token = results.value(QStringLiteral("restore_token")).toString();
            if (windingDown_) {
                woundDown(token);
                return;
            }
            const auto streams = streamsOf(results.value(QStringLiteral("streams")));
            if (streams.empty()) {
                fail(Failure::Broken);
                return;
            }
            openRemote(streams, token);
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
            if (generation != generation_) {
                if (!token.isEmpty() && onRestoreToken)
                    onRestoreToken(token);
                return;
            }
            const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
            // Kept from the programs the helper starts, a browser for one.
            const int fd = reply.isValid()
                ? ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0)
                : -1;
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
    if (windingDown_)
        woundDown(QString());
    else
        fail(Failure::Broken);
}

// Requests and a session being set up end with the portal that had them:
// none of them will be answered, and a new portal knows none of them. A
// running cast is left to PipeWire, which says when it ends.
void ScreenCastPortal::ownerChanged(const QString &, const QString &oldOwner, const QString &)
{
    if (oldOwner.isEmpty())
        return; // a portal started: nothing was asked of it yet
    const bool waiting = !pending_.empty();
    for (const auto &entry : pending_)
        unsubscribe(entry.first);
    for (const auto &entry : abandoned_)
        unsubscribe(entry.first);
    pending_.clear();
    abandoned_.clear();
    if ((waiting || windingDown_) && !session_.isEmpty())
        forgetSession();
    if (windingDown_)
        woundDown(QString());
    else if (waiting && isActive())
        fail(Failure::Broken);
}

// The given-up setup has its answer, or none will come: its token is kept,
// its session closed, and a start asked for meanwhile restores with that
// token, or else with its own.
void ScreenCastPortal::woundDown(const QString &token)
{
    const std::optional<QString> queued = std::exchange(queued_, std::nullopt);
    giveUp(false);
    if (!token.isEmpty() && onRestoreToken)
        onRestoreToken(token);
    if (queued)
        start(token.isEmpty() ? *queued : token);
}

void ScreenCastPortal::fail(Failure failure)
{
    giveUp(false);
    active_ = ~0u;
    if (onFailed)
        onFailed(failure);
}
