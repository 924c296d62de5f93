#pragma once

#include "pointer/Displays.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
struct wl_display;
struct wl_registry;
struct zxdg_output_manager_v1;
struct kde_primary_output_v1;
struct kde_output_order_v1;

// The compositor's monitors, from the helper's own Wayland connection:
// wl_output for the mode (pixels), xdg_output for the place in the logical
// layout, and KDE's primary-output or output-order protocol for which one
// is primary where the compositor offers one.
class WaylandOutputs
{
public:
    // Connects to $WAYLAND_DISPLAY; nothing and `error` set when it cannot.
    static std::unique_ptr<WaylandOutputs> open(QString &error);
    ~WaylandOutputs();
    WaylandOutputs(const WaylandOutputs &) = delete;
    WaylandOutputs &operator=(const WaylandOutputs &) = delete;

    std::vector<MonitorRecord> monitors() const;
    // Connector names of the monitors, in the order of monitors().
    std::vector<QString> names() const;

    // Called once at the end of each read that changed the monitors.
    std::function<void()> onChanged;

    // Out-of-band hint for compositors without a primary-output protocol.
    void setPrimaryName(const QString &name);

    struct Output; // one wl_output with its xdg_output
private:
    explicit WaylandOutputs(wl_display *display);
    void dispatch();
    void changed() { dirty_ = true; }

    void global(uint32_t name, const char *interface, uint32_t version);
    void globalRemove(uint32_t name);
    void addOutput(uint32_t name, uint32_t version);
    void watch(Output &output);

    wl_display *display_;
    wl_registry *registry_ = nullptr;
    zxdg_output_manager_v1 *xdgManager_ = nullptr;
    kde_primary_output_v1 *kdePrimary_ = nullptr;
    kde_output_order_v1 *kdeOrder_ = nullptr;
    std::vector<std::unique_ptr<Output>> outputs_;
    std::vector<QString> order_; // kde_output_order_v1, being received
    QString primaryName_;
    bool dirty_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;

    friend struct OutputListeners;
};
