#include "platform/wayland/WaylandOutputs.h"

#include "kde-output-order-v1-client-protocol.h"
#include "kde-primary-output-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <wayland-client.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

struct WaylandOutputs::Output
{
    WaylandOutputs *owner = nullptr;
    uint32_t globalName = 0;
    wl_output *output = nullptr;
    zxdg_output_v1 *xdg = nullptr;
    int pixelWidth = 0;
    int pixelHeight = 0;
    int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    QString name;

    ~Output()
    {
        if (xdg)
            zxdg_output_v1_destroy(xdg);
        if (output) {
            if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
                wl_output_release(output);
            else
                wl_output_destroy(output);
        }
    }

    bool placed() const { return width > 0 && height > 0; }
};

// The C callbacks of the protocols; every one marks the list as changed,
// and the change is announced once the read that carried it is handled.
struct OutputListeners
{
    using Output = WaylandOutputs::Output;

    static void geometry(void *data, wl_output *, int32_t, int32_t, int32_t, int32_t, int32_t,
        const char *, const char *, int32_t transform)
    {
        auto *o = static_cast<Output *>(data);
        o->transform = transform;
        o->owner->changed();
    }
    static void mode(void *data, wl_output *, uint32_t flags, int32_t w, int32_t h, int32_t)
    {
        auto *o = static_cast<Output *>(data);
        if (!(flags & WL_OUTPUT_MODE_CURRENT))
            return;
        o->pixelWidth = w;
        o->pixelHeight = h;
        o->owner->changed();
    }
    static void done(void *, wl_output *) { }
    static void scale(void *, wl_output *, int32_t) { }
    static void name(void *data, wl_output *, const char *name)
    {
        static_cast<Output *>(data)->name = QString::fromUtf8(name);
    }
    static void description(void *, wl_output *, const char *) { }

    static void logicalPosition(void *data, zxdg_output_v1 *, int32_t x, int32_t y)
    {
        auto *o = static_cast<Output *>(data);
        o->x = x;
        o->y = y;
        o->owner->changed();
    }
    static void logicalSize(void *data, zxdg_output_v1 *, int32_t w, int32_t h)
    {
        auto *o = static_cast<Output *>(data);
        o->width = w;
        o->height = h;
        o->owner->changed();
    }
    static void xdgDone(void *, zxdg_output_v1 *) { }
    static void xdgName(void *data, zxdg_output_v1 *, const char *name)
    {
        static_cast<Output *>(data)->name = QString::fromUtf8(name);
    }
    static void xdgDescription(void *, zxdg_output_v1 *, const char *) { }

    static void global(
        void *data, wl_registry *, uint32_t name, const char *interface, uint32_t version)
    {
        static_cast<WaylandOutputs *>(data)->global(name, interface, version);
    }
    static void globalRemove(void *data, wl_registry *, uint32_t name)
    {
        static_cast<WaylandOutputs *>(data)->globalRemove(name);
    }

    static void primaryOutput(void *data, kde_primary_output_v1 *, const char *name)
    {
        auto *self = static_cast<WaylandOutputs *>(data);
        self->primaryName_ = QString::fromUtf8(name);
        self->changed();
    }
    static void orderOutput(void *data, kde_output_order_v1 *, const char *name)
    {
        static_cast<WaylandOutputs *>(data)->order_.push_back(QString::fromUtf8(name));
    }
    static void orderDone(void *data, kde_output_order_v1 *)
    {
        auto *self = static_cast<WaylandOutputs *>(data);
        if (!self->order_.empty())
            self->primaryName_ = self->order_.front();
        self->order_.clear();
        self->changed();
    }
};

namespace {
const wl_output_listener outputListener = { OutputListeners::geometry, OutputListeners::mode,
    OutputListeners::done, OutputListeners::scale, OutputListeners::name,
    OutputListeners::description };
const zxdg_output_v1_listener xdgOutputListener = { OutputListeners::logicalPosition,
    OutputListeners::logicalSize, OutputListeners::xdgDone, OutputListeners::xdgName,
    OutputListeners::xdgDescription };
const kde_primary_output_v1_listener primaryListener = { OutputListeners::primaryOutput };
const kde_output_order_v1_listener orderListener
    = { OutputListeners::orderOutput, OutputListeners::orderDone };
const wl_registry_listener registryListener
    = { OutputListeners::global, OutputListeners::globalRemove };

bool rotated(int32_t transform)
{
    return transform == WL_OUTPUT_TRANSFORM_90 || transform == WL_OUTPUT_TRANSFORM_270
        || transform == WL_OUTPUT_TRANSFORM_FLIPPED_90
        || transform == WL_OUTPUT_TRANSFORM_FLIPPED_270;
}
} // namespace

std::unique_ptr<WaylandOutputs> WaylandOutputs::open(QString &error)
{
    wl_display *display = wl_display_connect(nullptr);
    if (!display) {
        const QByteArray name = qgetenv("WAYLAND_DISPLAY");
        error = QStringLiteral("cannot connect to the Wayland compositor at \"%1\"; is the "
                               "session running, and is XDG_RUNTIME_DIR set?")
                    .arg(QString::fromLocal8Bit(name.isEmpty() ? "wayland-0" : name));
        return nullptr;
    }
    std::unique_ptr<WaylandOutputs> self(new WaylandOutputs(display));
    // The globals, then the outputs' first events.
    wl_display_roundtrip(display);
    wl_display_roundtrip(display);
    if (!self->xdgManager_) {
        error = QStringLiteral("the Wayland compositor offers no xdg-output; the displays "
                               "cannot be placed");
        return nullptr;
    }
    self->dirty_ = false;
    self->notifier_
        = std::make_unique<QSocketNotifier>(wl_display_get_fd(display), QSocketNotifier::Read);
    QObject::connect(
        self->notifier_.get(), &QSocketNotifier::activated, [s = self.get()] { s->dispatch(); });
    return self;
}

WaylandOutputs::WaylandOutputs(wl_display *display)
    : display_(display)
{
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &registryListener, this);
}

WaylandOutputs::~WaylandOutputs()
{
    notifier_.reset();
    outputs_.clear();
    if (kdeOrder_)
        kde_output_order_v1_destroy(kdeOrder_);
    if (kdePrimary_) {
        if (kde_primary_output_v1_get_version(kdePrimary_)
            >= KDE_PRIMARY_OUTPUT_V1_DESTROY_SINCE_VERSION)
            kde_primary_output_v1_destroy(kdePrimary_);
        else
            wl_proxy_destroy(reinterpret_cast<wl_proxy *>(kdePrimary_));
    }
    if (xdgManager_)
        zxdg_output_manager_v1_destroy(xdgManager_);
    wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
}

void WaylandOutputs::global(uint32_t name, const char *interface, uint32_t version)
{
    if (std::strcmp(interface, wl_output_interface.name) == 0) {
        addOutput(name, version);
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
        xdgManager_ = static_cast<zxdg_output_manager_v1 *>(wl_registry_bind(
            registry_, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
        for (auto &output : outputs_)
            watch(*output);
    } else if (std::strcmp(interface, kde_primary_output_v1_interface.name) == 0) {
        kdePrimary_ = static_cast<kde_primary_output_v1 *>(wl_registry_bind(
            registry_, name, &kde_primary_output_v1_interface, std::min(version, 2u)));
        kde_primary_output_v1_add_listener(kdePrimary_, &primaryListener, this);
    } else if (std::strcmp(interface, kde_output_order_v1_interface.name) == 0) {
        kdeOrder_ = static_cast<kde_output_order_v1 *>(
            wl_registry_bind(registry_, name, &kde_output_order_v1_interface, 1));
        kde_output_order_v1_add_listener(kdeOrder_, &orderListener, this);
    }
}

void WaylandOutputs::globalRemove(uint32_t name)
{
    const auto gone = std::remove_if(outputs_.begin(), outputs_.end(),
        [name](const std::unique_ptr<Output> &o) { return o->globalName == name; });
    if (gone != outputs_.end()) {
        outputs_.erase(gone, outputs_.end());
        changed();
    }
}

void WaylandOutputs::addOutput(uint32_t name, uint32_t version)
{
    auto output = std::make_unique<Output>();
    output->owner = this;
    output->globalName = name;
    output->output = static_cast<wl_output *>(
        wl_registry_bind(registry_, name, &wl_output_interface, std::min(version, 4u)));
    wl_output_add_listener(output->output, &outputListener, output.get());
    if (xdgManager_)
        watch(*output);
    outputs_.push_back(std::move(output));
    changed();
}

void WaylandOutputs::watch(Output &output)
{
    if (output.xdg)
        return;
    output.xdg = zxdg_output_manager_v1_get_xdg_output(xdgManager_, output.output);
    zxdg_output_v1_add_listener(output.xdg, &xdgOutputListener, &output);
}

void WaylandOutputs::dispatch()
{
    while (wl_display_prepare_read(display_) != 0)
        wl_display_dispatch_pending(display_);
    wl_display_flush(display_);
    if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) {
        // The compositor is gone, and with it the session.
        std::fprintf(stderr, "vorn-helper: lost the connection to the Wayland compositor\n");
        notifier_->setEnabled(false);
        QCoreApplication::exit(1);
        return;
    }
    // A new output is bound, and its xdg-output asked for, while the events
    // are handled: sent now, or their answers wait for unrelated traffic.
    wl_display_flush(display_);
    if (dirty_) {
        dirty_ = false;
        if (onChanged)
            onChanged();
    }
}

void WaylandOutputs::setPrimaryName(const QString &name)
{
    primaryName_ = name;
}

std::vector<MonitorRecord> WaylandOutputs::monitors() const
{
    std::vector<MonitorRecord> records;
    for (const auto &o : outputs_) {
        if (!o->placed())
            continue;
        MonitorRecord r;
        r.id = o->globalName;
        r.x = o->x;
        r.y = o->y;
        r.width = o->width;
        r.height = o->height;
        const bool swap = rotated(o->transform);
        r.pixelWidth = swap ? o->pixelHeight : o->pixelWidth;
        r.pixelHeight = swap ? o->pixelWidth : o->pixelHeight;
        r.primary = !primaryName_.isEmpty() && o->name == primaryName_;
        records.push_back(r);
    }
    // Without word from the compositor, the monitor at the layout's origin.
    const bool flagged = std::any_of(
        records.begin(), records.end(), [](const MonitorRecord &r) { return r.primary; });
    if (!flagged) {
        for (MonitorRecord &r : records) {
            if (r.x == 0 && r.y == 0) {
                r.primary = true;
                break;
            }
        }
    }
    return records;
}

std::vector<QString> WaylandOutputs::names() const
{
    std::vector<QString> list;
    for (const auto &o : outputs_) {
        if (o->placed())
            list.push_back(o->name);
    }
    return list;
}
