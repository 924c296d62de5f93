#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QDBusMessage;
class QDBusServiceWatcher;

// One screen-cast session through the desktop portal, for the cursor only:
// every monitor, cursor as metadata, kept until revoked so that the user is
// asked once. Each step answers through a Request object's Response signal.
class ScreenCastPortal : public QObject
{
    Q_OBJECT
public:
    struct Stream
    {
        quint32 node = 0; // the PipeWire node
        std::optional<QPoint> position; // in the compositor's logical layout
        QSize size; // logical
        // The portal's mapping_id: Plasma's development branch gives the
        // output's connector name; GNOME an id of its own.
        QString mappingId;
    };
    enum class Failure {
        Declined,
        Unsupported,
        Refused, // the desktop would not start the cast at all
        Broken,
    };

    explicit ScreenCastPortal(QDBusConnection bus, QObject *parent = nullptr);
    ~ScreenCastPortal() override;

    // Starts a session; `restoreToken` from an earlier one skips the dialog.
    // While a given-up restoring setup winds down, the start waits for it
    // and restores with the token it hands back; not past the wind-down
    // limit, nor once the portal's name changes hands (it restarted).
    void start(const QString &restoreToken);
    // Closes the session, or abandons one being set up: a session the
    // portal creates after this is closed as soon as it is heard of. A
    // restoring setup whose token the portal already holds runs on through
    // Start before it is closed: the portal takes the token when it is
    // handed over and gives it back only in Start's answer.
    void close();
    bool isActive() const { return generation_ == active_; }
    // How long a given-up restoring setup is waited for before the start
    // queued behind it goes ahead all the same.
    void setWindDownLimit(std::chrono::milliseconds limit) { windDownLimit_.setInterval(limit); }

    // The streams, the token for next time, and a PipeWire remote (an fd the
    // callee owns).
    std::function<void(const std::vector<Stream> &, const QString &token, int pipewireFd)>
        onStarted;
    std::function<void(Failure)> onFailed;
    // The restore token of a Start that was given up before its streams
    // were handed over, answered or not when it was: the token it was
    // started with may not work again.
    std::function<void(const QString &token)> onRestoreToken;

private Q_SLOTS:
    void response(const QDBusMessage &message);
    void sessionClosed(const QDBusMessage &message);
    void ownerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    using Results = QVariantMap;
    using Next = std::function<void(const Results &)>;
    void checkVersion();
    void request(const QString &method, QList<QVariant> args, QVariantMap options, Next next);
    void createSession();
    void selectSources();
    void startCast();
    void openRemote(const std::vector<Stream> &streams, const QString &token);
    void fail(Failure failure);
    void giveUp(bool windDown);
    void woundDown(const QString &token);
    void forgetSession();
    void closeSession(const QString &session);
    void unsubscribe(const QString &requestPath);

    QDBusConnection bus_;
    QDBusServiceWatcher *owner_ = nullptr; // of the portal's name
    QString restoreToken_;
    QString session_; // object path of the portal session
    std::optional<QDBusPendingCall> closing_; // the last Close sent
    // What a request's answer still matters for once it is given up: the
    // session a CreateSession makes is closed, the token a Start hands out
    // is kept. Other answers are not waited for.
    enum class Late { Ignored, ClosesSession, KeepsToken };
    struct Pending
    {
        Next next;
        Failure refusal; // what an error response means
        Late late;
    };
    std::map<QString, Pending> pending_; // request path → what to do with its response
    // Requests given up by close() whose answers are still awaited.
    std::map<QString, Late> abandoned_;
    bool windingDown_ = false;
    QTimer windDownLimit_;
    std::optional<QString> queued_; // a start asked for while winding down
    unsigned tokens_ = 0;
    unsigned generation_ = 0; // bumped by every start and close
    unsigned active_ = ~0u; // the generation being set up or running
};
