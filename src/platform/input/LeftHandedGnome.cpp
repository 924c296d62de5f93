// GSettings through GIO; kept apart so GLib's headers meet no Qt macros.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include "platform/input/LeftHanded.h"

namespace {

template <typename T, void (*Free)(T *)>
struct Owned
{
    T *p;
    explicit Owned(T *value)
        : p(value)
    { }
    ~Owned()
    {
        if (p)
            Free(p);
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
};

void unrefObject(void *object)
{
    g_object_unref(object);
}
void unrefSource(GSettingsSchemaSource *source)
{
    g_settings_schema_source_unref(source);
}
void unrefSchema(GSettingsSchema *schema)
{
    g_settings_schema_unref(schema);
}
void freeString(gchar *text)
{
    g_free(text);
}
void unrefBackend(GSettingsBackend *backend)
{
    unrefObject(backend);
}
void unrefSettings(GSettings *settings)
{
    unrefObject(settings);
}

using Source = Owned<GSettingsSchemaSource, unrefSource>;
using Schema = Owned<GSettingsSchema, unrefSchema>;
using Backend = Owned<GSettingsBackend, unrefBackend>;
using Settings = Owned<GSettings, unrefSettings>;
using String = Owned<gchar, freeString>;

} // namespace

namespace LeftHanded {

std::optional<Gnome> readGnome(const std::string &keyfile)
{
    GSettingsSchemaSource *installed = g_settings_schema_source_get_default();
    if (!installed)
        return std::nullopt;
    Source source(g_settings_schema_source_ref(installed));
    Backend backend(keyfile.empty() ? nullptr : g_keyfile_settings_backend_new(keyfile.c_str(), "/", nullptr));
    Schema mouseSchema(g_settings_schema_source_lookup(source.p, "org.gnome.desktop.peripherals.mouse", TRUE));
    if (!mouseSchema.p || !g_settings_schema_has_key(mouseSchema.p, "left-handed"))
        return std::nullopt;
    Gnome gnome;
    {
        Settings mouse(g_settings_new_full(mouseSchema.p, backend.p, nullptr));
        gnome.mouse = g_settings_get_boolean(mouse.p, "left-handed");
    }
    Schema touchpadSchema(
        g_settings_schema_source_lookup(source.p, "org.gnome.desktop.peripherals.touchpad", TRUE));
    if (touchpadSchema.p && g_settings_schema_has_key(touchpadSchema.p, "left-handed")) {
        Settings touchpad(g_settings_new_full(touchpadSchema.p, backend.p, nullptr));
        String handedness(g_settings_get_string(touchpad.p, "left-handed"));
        gnome.touchpad = QString::fromUtf8(handedness.p);
    }
    return gnome;
}

} // namespace LeftHanded
