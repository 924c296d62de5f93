// GSettings through GIO; kept apart so GLib's headers meet no Qt macros.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include "platform/input/GnomeSettingsMapping.h"
#include "platform/input/InputSettings.h"

namespace {

struct Unref
{
    void operator()(gpointer object) const { g_object_unref(object); }
    void operator()(GSettingsSchemaSource *source) const { g_settings_schema_source_unref(source); }
    void operator()(GSettingsSchema *schema) const { g_settings_schema_unref(schema); }
    void operator()(gchar *text) const { g_free(text); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

using Schema = Owned<GSettingsSchema>;

const char *const mouseId = "org.gnome.desktop.peripherals.mouse";
const char *const touchpadId = "org.gnome.desktop.peripherals.touchpad";

// Both schemas' settings objects; a key the installed schema lacks is not
// read.
class Store
{
public:
    static std::unique_ptr<Store> open(const std::string &keyfile)
    {
        GSettingsSchemaSource *installed = g_settings_schema_source_get_default();
        if (!installed)
            return nullptr;
        Schema mouse(g_settings_schema_source_lookup(installed, mouseId, TRUE));
        Schema touchpad(g_settings_schema_source_lookup(installed, touchpadId, TRUE));
        if (!mouse || !touchpad || !g_settings_schema_has_key(mouse.get(), "left-handed"))
            return nullptr;
        Owned<GSettingsBackend> backend(
            keyfile.empty() ? nullptr : g_keyfile_settings_backend_new(keyfile.c_str(), "/", nullptr));
        auto store = std::unique_ptr<Store>(new Store);
        store->mouseSchema_ = std::move(mouse);
        store->touchpadSchema_ = std::move(touchpad);
        store->mouse_.reset(g_settings_new_full(store->mouseSchema_.get(), backend.get(), nullptr));
        store->touchpad_.reset(g_settings_new_full(store->touchpadSchema_.get(), backend.get(), nullptr));
        return store;
    }

    GSettings *mouse() const { return mouse_.get(); }
    GSettings *touchpad() const { return touchpad_.get(); }

    GnomeInput::Keys read() const
    {
        GnomeInput::Keys keys;
        keys.mouseLeftHanded = boolean(mouse(), mouseSchema_, "left-handed").value_or(false);
        keys.mouseMiddleEmulation = boolean(mouse(), mouseSchema_, "middle-click-emulation");
        keys.tapToClick = boolean(touchpad(), touchpadSchema_, "tap-to-click").value_or(false);
        keys.tapAndDrag = boolean(touchpad(), touchpadSchema_, "tap-and-drag");
        keys.tapAndDragLock = boolean(touchpad(), touchpadSchema_, "tap-and-drag-lock");
        keys.tapButtonMap = text(touchpad(), touchpadSchema_, "tap-button-map", keys.tapButtonMap);
        keys.clickMethod = text(touchpad(), touchpadSchema_, "click-method", keys.clickMethod);
        keys.sendEvents = text(touchpad(), touchpadSchema_, "send-events", keys.sendEvents);
        keys.touchpadLeftHanded
            = text(touchpad(), touchpadSchema_, "left-handed", keys.touchpadLeftHanded);
        keys.touchpadMiddleEmulation = boolean(touchpad(), touchpadSchema_, "middle-click-emulation");
        return keys;
    }

private:
    Store() = default;

    static std::optional<bool> boolean(GSettings *settings, const Schema &schema, const char *key)
    {
        if (!g_settings_schema_has_key(schema.get(), key))
            return std::nullopt;
        return g_settings_get_boolean(settings, key) != FALSE;
    }
    // Enumerations are read by their nicks.
    static QString text(GSettings *settings, const Schema &schema, const char *key, const QString &otherwise)
    {
        if (!g_settings_schema_has_key(schema.get(), key))
            return otherwise;
        Owned<gchar> value(g_settings_get_string(settings, key));
        return QString::fromUtf8(value.get());
    }

    Schema mouseSchema_;
    Schema touchpadSchema_;
    Owned<GSettings> mouse_;
    Owned<GSettings> touchpad_;
};

class Gnome final : public InputSettings
{
public:
    explicit Gnome(std::unique_ptr<Store> store)
        : store_(std::move(store))
    {
        // Connected before the keys are read: GSettings reports a change
        // only of keys read while someone listens.
        for (GSettings *settings : { store_->mouse(), store_->touchpad() })
            handlers_.push_back({ settings, g_signal_connect(settings, "changed", G_CALLBACK(changed), this) });
        keys_ = store_->read();
    }
    ~Gnome() override
    {
        for (const auto &[settings, handler] : handlers_)
            g_signal_handler_disconnect(settings, handler);
    }

    DeviceSettings of(const PointerIdentity &device) override { return GnomeInput::settingsFor(keys_, device); }
    bool followsDesktop() const override { return true; }

private:
    static void changed(GSettings *, gchar *, gpointer self)
    {
        auto *gnome = static_cast<Gnome *>(self);
        gnome->keys_ = gnome->store_->read();
        if (auto changed = gnome->onChanged) // a copy: the handler may drop this object
            changed();
    }

    std::unique_ptr<Store> store_;
    std::vector<std::pair<GSettings *, gulong>> handlers_;
    GnomeInput::Keys keys_;
};

} // namespace

namespace GnomeInput {

std::optional<Keys> read(const std::string &keyfile)
{
    const auto store = Store::open(keyfile);
    if (!store)
        return std::nullopt;
    return store->read();
}

} // namespace GnomeInput

std::shared_ptr<InputSettings> InputSettings::gnome(const std::string &keyfile)
{
    auto store = Store::open(keyfile);
    if (!store)
        return nullptr;
    return std::make_shared<Gnome>(std::move(store));
}
