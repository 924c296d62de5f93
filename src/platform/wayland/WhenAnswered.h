#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>

// Sends `message` without waiting and calls `then` with its reply on the
// event loop, unless `context` is gone by then.
template <typename... Reply, typename Then>
void whenAnswered(const QDBusConnection &bus, const QDBusMessage &message, QObject *context, Then then)
{
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
        [watcher, then = std::move(then)] {
            watcher->deleteLater();
            then(QDBusPendingReply<Reply...>(*watcher));
        });
}
