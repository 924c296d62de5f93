#pragma once

#include "platform/input/LoginSession.h"
#include "platform/wayland/CaptureState.h"
#include "platform/wayland/ClickSourceChoice.h"
#include "platform/wayland/CursorGeometry.h"
#include "platform/wayland/GnomeDisplayConfig.h"
#include "platform/wayland/PositionSource.h"
#include "platform/wayland/PositionSourceChoice.h"
#include "platform/wayland/PositionSources.h"
#include "platform/wayland/WaylandPointerDesktop.h"
#include "pointer/DesktopSession.h"

#include <QJsonArray>
#include <QRect>
#include <QString>

#include <memory>
#include <optional>
#include <set>
#include <vector>

class KWinClickSource;
class QDBusServiceWatcher;
class ShellExtensionWatch;
class WaylandOutputs;

// Whether a Wayland compositor answers at $WAYLAND_DISPLAY.
bool waylandDisplayAvailable(QString &error);

// A Wayland session: the displays from the compositor's outputs, the
// pointer position while anyone tracks from one PositionSource at a time
// (the compositor's own word where it gives it, else the screen cast).
// What the compositor does not show is reported, never guessed from
// XWayland.
class WaylandSession final : public DesktopSession
{
public:
    static std::unique_ptr<WaylandSession> open(QString &error);
    ~WaylandSession() override;

    PointerDesktop &desktop() override { return pointer_; }
    DisplayList current() override;
    CaptureStatus status() const override;

private:
    explicit WaylandSession(std::unique_ptr<WaylandOutputs> outputs);
    // The position source and the pointer devices.
    void beginCapture() override;
    void endCapture() override;
    void outputsChanged();
    void announce();
    PositionSourceOffer offer() const;
    // Serves clicks from the source the session offers now.
    void chooseClicks();
    // The position source that served clicks gave way: the devices take
    // over at once.
    void clicksGaveWay(PositionSource &gone);
    std::unique_ptr<PositionSource> makeSource(PositionSourceKind kind);
    std::vector<StreamPlacement::Output> layout() const;
    // Where the source shows the pointer; or, not `shownOnly`, where it was
    // last shown while it shows no cursor.
    std::optional<CursorGeometry::Point> position(bool shownOnly) const;
    void setClicks(const ClickState &clicks);
    void statusMaybeChanged();
    // Follows which compositor owns its name on the bus, so that starting a
    // capture asks the bus nothing.
    void watchCompositors();
    // Looks at what GNOME Shell says of the helper's extension, and follows it.
    void watchShell();
    void shellChanged();
    // The click source the first capture will serve from, before it began.
    ClickSourceKind firstClicks() const;
    // KWin's click source where KWin runs and the plugin is installed.
    bool kwinPluginInstalled() const;
    KWinClickSource *kwinClicks();
    void kwinClicksChanged();

    std::unique_ptr<WaylandOutputs> outputs_;
    GnomeDisplayConfig gnome_;
    QJsonArray announced_; // the display list pages last heard of
    PositionSources sources_;
    CursorGeometry::Point origin_;
    WaylandPointerDesktop pointer_;
    LoginSession login_;
    ClickState clicks_;
    CaptureStatus reported_; // the status last said to have changed
    ClickSourceKind clickKind_ = ClickSourceKind::Devices; // serving, or last served
    bool clicksFellBack_ = false; // the compositor's clicks stopped in this capture
    bool capturing_ = false; // between beginCapture() and endCapture()
    bool captured_ = false; // a capture began in this session
    std::unique_ptr<KWinClickSource> kwinClicks_; // made where KWin runs
    std::set<ClickSourceKind> clicksFailed_; // click sources that cannot serve here
    // Why the compositor's clicks do not serve where its positions do.
    QString clickFallback_;
    bool x11Session_ = false; // this desktop has an X11 session to log in to
    std::unique_ptr<QDBusServiceWatcher> compositors_;
    bool kwinOwned_ = false; // org.kde.KWin has an owner
    bool shellOwned_ = false; // org.gnome.Shell has an owner
    // The shell that owns the name takes the helper's extension; so taken
    // until its version says otherwise.
    bool shellTakes_ = true;
    // What the shell says of the extension; made once a shell is seen.
    std::unique_ptr<ShellExtensionWatch> shellWatch_;
};
