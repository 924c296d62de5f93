/* A Wayland client the KDE test desktop drives KWin with. It reads commands
 * from standard input, one a line, and answers each with "ok" (or "error
 * ...") once KWin has processed it:
 *
 *   outputs            one line per output first, fields split by tabs:
 *                      output NAME X Y LOGICAL_W LOGICAL_H PIXEL_W PIXEL_H PRIMARY MAKE MODEL
 *   move X Y           pointer to (X, Y) in the global logical space
 *   button CODE 0|1    release or press an evdev button code
 *   key CODE 0|1       release or press an evdev key code
 *   scale NAME FACTOR  scales an output, as the display settings do
 *
 * Pointer input goes through org_kde_kwin_fake_input, which KWin grants only
 * to trusted clients (or all of them with KWIN_WAYLAND_NO_PERMISSION_CHECKS), and
 * so does kde_output_management_v2, which scales outputs. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"
#include "kde-output-device-v2-client-protocol.h"
#include "kde-output-management-v2-client-protocol.h"
#include "kde-output-order-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#define MAX_OUTPUTS 16

struct output {
    struct wl_output *wl;
    struct zxdg_output_v1 *xdg;
    char name[64];
    char make[64], model[64];
    int x, y, logical_w, logical_h, pixel_w, pixel_h;
};

static struct output outputs[MAX_OUTPUTS];
static int output_count;
static char primary[64];
static struct org_kde_kwin_fake_input *fake_input;
static struct zxdg_output_manager_v1 *xdg_outputs;
static struct kde_output_order_v1 *output_order;
static struct kde_output_management_v2 *management;
static struct kde_output_management_v2 *ordering; /* the same at version 3 */

/* KWin's output devices, for their names: the configuration names a device. */
struct device {
    struct kde_output_device_v2 *device;
    char name[64];
};
static struct device devices[MAX_OUTPUTS];
static int device_count;

/* Of a device's events only its name matters here. A dispatcher takes
 * every event by its name: a device of any version is heard without a
 * handler for each event that version has. */
static int device_event(const void *impl, void *proxy, uint32_t opcode,
                        const struct wl_message *message, union wl_argument *args)
{
    (void)impl, (void)opcode;
    struct device *device = wl_proxy_get_user_data(proxy);
    if (strcmp(message->name, "name") == 0)
        snprintf(device->name, sizeof device->name, "%s", args[0].s);
    return 0;
}

static void add_device(struct kde_output_device_v2 *proxy)
{
    if (device_count == MAX_OUTPUTS) {
        kde_output_device_v2_destroy(proxy);
        return;
    }
    struct device *d = &devices[device_count++];
    d->device = proxy;
    wl_proxy_add_dispatcher((struct wl_proxy *)proxy, device_event, NULL, d);
}

#ifdef KDE_OUTPUT_DEVICE_REGISTRY_V2_OUTPUT_SINCE_VERSION
/* KWin 6.7 lists its devices through a registry, no longer as globals. */
static void registry_output(void *data, struct kde_output_device_registry_v2 *r,
                            struct kde_output_device_v2 *device)
{
    (void)data, (void)r;
    add_device(device);
}
static void registry_finished(void *data, struct kde_output_device_registry_v2 *r)
{
    (void)data, (void)r;
}
static const struct kde_output_device_registry_v2_listener device_registry_listener = {
    .finished = registry_finished, .output = registry_output,
};
#endif

static int configured; /* 1 applied, -1 failed */

static void configuration_applied(void *data, struct kde_output_configuration_v2 *c)
{
    (void)data, (void)c;
    configured = 1;
}
static void configuration_failed(void *data, struct kde_output_configuration_v2 *c)
{
    (void)data, (void)c;
    configured = -1;
}

static const struct kde_output_configuration_v2_listener configuration_listener = {
    .applied = configuration_applied, .failed = configuration_failed,
};

static struct device *find_device(const char *name)
{
    for (int i = 0; i < device_count; ++i) {
        if (strcmp(devices[i].name, name) == 0)
            return &devices[i];
    }
    return NULL;
}

static struct kde_output_configuration_v2 *begin_configuration(struct kde_output_management_v2 *m)
{
    if (!m)
        return NULL;
    struct kde_output_configuration_v2 *c = kde_output_management_v2_create_configuration(m);
    kde_output_configuration_v2_add_listener(c, &configuration_listener, NULL);
    return c;
}

static int apply_configuration(struct wl_display *display, struct kde_output_configuration_v2 *c)
{
    kde_output_configuration_v2_apply(c);
    configured = 0;
    while (!configured && wl_display_dispatch(display) >= 0)
        ;
    kde_output_configuration_v2_destroy(c);
    return configured == 1;
}

static int set_scale(struct wl_display *display, const char *name, double factor)
{
    struct device *d = find_device(name);
    struct kde_output_configuration_v2 *c = d ? begin_configuration(management) : NULL;
    if (!c)
        return 0;
    kde_output_configuration_v2_scale(c, d->device, wl_fixed_from_double(factor));
    return apply_configuration(display, c);
}

/* "NAME X Y NAME X Y ...": every output's place at once (one at a time
 * could overlap another on the way), the first named the primary. */
static int set_layout(struct wl_display *display, const char *spec)
{
    struct kde_output_configuration_v2 *c = begin_configuration(ordering);
    if (!c)
        return 0;
    char name[64];
    int x, y, used;
    unsigned priority = 1;
    while (sscanf(spec, " %63s %d %d%n", name, &x, &y, &used) == 3) {
        struct device *d = find_device(name);
        if (!d) {
            kde_output_configuration_v2_destroy(c);
            return 0;
        }
        kde_output_configuration_v2_position(c, d->device, x, y);
        if (kde_output_configuration_v2_get_version(c) >= 3)
            kde_output_configuration_v2_set_priority(c, d->device, priority++);
        else if (priority++ == 1)
            kde_output_configuration_v2_set_primary_output(c, d->device);
        spec += used;
    }
    return apply_configuration(display, c);
}

static void output_geometry(void *data, struct wl_output *wl, int32_t x, int32_t y, int32_t pw,
                            int32_t ph, int32_t subpixel, const char *make, const char *model,
                            int32_t transform)
{
    (void)wl, (void)pw, (void)ph, (void)subpixel, (void)transform;
    struct output *o = data;
    o->x = x;
    o->y = y;
    snprintf(o->make, sizeof o->make, "%s", make);
    snprintf(o->model, sizeof o->model, "%s", model);
}

static void output_mode(void *data, struct wl_output *wl, uint32_t flags, int32_t w, int32_t h,
                        int32_t refresh)
{
    (void)wl, (void)refresh;
    struct output *o = data;
    if (flags & WL_OUTPUT_MODE_CURRENT) {
        o->pixel_w = w;
        o->pixel_h = h;
    }
}

static void output_done(void *data, struct wl_output *wl) { (void)data, (void)wl; }
static void output_scale(void *data, struct wl_output *wl, int32_t f) { (void)data, (void)wl, (void)f; }

static void output_name(void *data, struct wl_output *wl, const char *name)
{
    (void)wl;
    struct output *o = data;
    snprintf(o->name, sizeof o->name, "%s", name);
}

static void output_description(void *data, struct wl_output *wl, const char *d)
{
    (void)data, (void)wl, (void)d;
}

static const struct wl_output_listener output_listener = {
    output_geometry, output_mode, output_done, output_scale, output_name, output_description,
};

static void xdg_position(void *data, struct zxdg_output_v1 *xdg, int32_t x, int32_t y)
{
    (void)xdg;
    struct output *o = data;
    o->x = x;
    o->y = y;
}

static void xdg_size(void *data, struct zxdg_output_v1 *xdg, int32_t w, int32_t h)
{
    (void)xdg;
    struct output *o = data;
    o->logical_w = w;
    o->logical_h = h;
}

static void xdg_done(void *data, struct zxdg_output_v1 *xdg) { (void)data, (void)xdg; }

static void xdg_name(void *data, struct zxdg_output_v1 *xdg, const char *name)
{
    (void)xdg;
    struct output *o = data;
    snprintf(o->name, sizeof o->name, "%s", name);
}

static void xdg_description(void *data, struct zxdg_output_v1 *xdg, const char *d)
{
    (void)data, (void)xdg, (void)d;
}

static const struct zxdg_output_v1_listener xdg_listener = {
    xdg_position, xdg_size, xdg_done, xdg_name, xdg_description,
};

/* KWin lists the outputs in the user's order, the primary one first, and
 * again whenever the order changes. */
static int order_first = 1; /* the next output named is the first of a list */

static void order_output(void *data, struct kde_output_order_v1 *order, const char *name)
{
    (void)data, (void)order;
    if (order_first)
        snprintf(primary, sizeof primary, "%s", name);
    order_first = 0;
}

static void order_end(void *data, struct kde_output_order_v1 *order)
{
    (void)data, (void)order;
    order_first = 1;
}

static const struct kde_output_order_v1_listener order_listener = {order_output, order_end};

static uint32_t min_version(uint32_t a, uint32_t b) { return a < b ? a : b; }

static void global(void *data, struct wl_registry *registry, uint32_t id, const char *interface,
                   uint32_t version)
{
    (void)data;
    if (strcmp(interface, wl_output_interface.name) == 0 && output_count < MAX_OUTPUTS) {
        struct output *o = &outputs[output_count++];
        o->wl = wl_registry_bind(registry, id, &wl_output_interface, min_version(version, 4));
        wl_output_add_listener(o->wl, &output_listener, o);
    } else if (strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
        xdg_outputs = wl_registry_bind(registry, id, &zxdg_output_manager_v1_interface,
                                       min_version(version, 3));
    } else if (strcmp(interface, kde_output_order_v1_interface.name) == 0) {
        output_order = wl_registry_bind(registry, id, &kde_output_order_v1_interface, 1);
        kde_output_order_v1_add_listener(output_order, &order_listener, NULL);
    } else if (strcmp(interface, kde_output_device_v2_interface.name) == 0) {
        add_device(wl_registry_bind(registry, id, &kde_output_device_v2_interface,
                                    min_version(version, 2)));
#ifdef KDE_OUTPUT_DEVICE_REGISTRY_V2_OUTPUT_SINCE_VERSION
    } else if (strcmp(interface, kde_output_device_registry_v2_interface.name) == 0
               && version >= KDE_OUTPUT_DEVICE_REGISTRY_V2_OUTPUT_SINCE_VERSION) {
        /* Its devices come at its version, whatever events that has. */
        struct kde_output_device_registry_v2 *r = wl_registry_bind(
            registry, id, &kde_output_device_registry_v2_interface,
            KDE_OUTPUT_DEVICE_REGISTRY_V2_OUTPUT_SINCE_VERSION);
        kde_output_device_registry_v2_add_listener(r, &device_registry_listener, NULL);
#endif
    } else if (strcmp(interface, kde_output_management_v2_interface.name) == 0) {
        /* Version 3 wants every output's priority in each configuration:
         * scaling alone goes through version 2. */
        management = wl_registry_bind(registry, id, &kde_output_management_v2_interface,
                                      min_version(version, 2));
        ordering = wl_registry_bind(registry, id, &kde_output_management_v2_interface,
                                    min_version(version, 3));
    } else if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
        fake_input = wl_registry_bind(registry, id, &org_kde_kwin_fake_input_interface,
                                      min_version(version, 4));
    }
}

static void global_remove(void *data, struct wl_registry *registry, uint32_t id)
{
    (void)data, (void)registry, (void)id;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(void)
{
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "cannot connect to the Wayland display\n");
        return 1;
    }
    wl_registry_add_listener(wl_display_get_registry(display), &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!fake_input || !xdg_outputs) {
        fprintf(stderr, "the compositor lacks fake input or xdg-output\n");
        return 1;
    }
    for (int i = 0; i < output_count; ++i) {
        outputs[i].xdg = zxdg_output_manager_v1_get_xdg_output(xdg_outputs, outputs[i].wl);
        zxdg_output_v1_add_listener(outputs[i].xdg, &xdg_listener, &outputs[i]);
    }
    org_kde_kwin_fake_input_authenticate(fake_input, "vorn tests", "drive the test desktop");
    wl_display_roundtrip(display);

    setvbuf(stdout, NULL, _IOLBF, 0);
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        double x, y;
        unsigned code, pressed;
        char name[64];
        if (strncmp(line, "outputs", 7) == 0) {
            for (int i = 0; i < output_count; ++i) {
                const struct output *o = &outputs[i];
                printf("output\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%s\t%s\n", o->name, o->x, o->y,
                       o->logical_w, o->logical_h, o->pixel_w, o->pixel_h,
                       strcmp(o->name, primary) == 0, o->make, o->model);
            }
        } else if (sscanf(line, "move %lf %lf", &x, &y) == 2) {
            org_kde_kwin_fake_input_pointer_motion_absolute(fake_input, wl_fixed_from_double(x),
                                                            wl_fixed_from_double(y));
        } else if (sscanf(line, "scale %63s %lf", name, &x) == 2) {
            if (!set_scale(display, name, x)) {
                printf("error KWin did not scale %s\n", name);
                continue;
            }
        } else if (strncmp(line, "layout ", 7) == 0) {
            if (!set_layout(display, line + 7)) {
                printf("error KWin did not take the layout %s", line + 7);
                continue;
            }
        } else if (sscanf(line, "button %u %u", &code, &pressed) == 2) {
            org_kde_kwin_fake_input_button(fake_input, code, pressed ? WL_POINTER_BUTTON_STATE_PRESSED
                                                                     : WL_POINTER_BUTTON_STATE_RELEASED);
        } else if (sscanf(line, "key %u %u", &code, &pressed) == 2) {
            org_kde_kwin_fake_input_keyboard_key(fake_input, code, pressed ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                                           : WL_KEYBOARD_KEY_STATE_RELEASED);
        } else {
            printf("error unknown command\n");
            continue;
        }
        if (wl_display_roundtrip(display) < 0) {
            printf("error the connection broke\n");
            return 1;
        }
        printf("ok\n");
    }
    wl_display_disconnect(display);
    return 0;
}
