/* A screen-cast consumer for the desktop tests: connects to PipeWire through
 * a file descriptor from the ScreenCast portal's OpenPipeWireRemote, opens a
 * stream for each node given and prints the cursor metadata it receives, one
 * line per position change:
 *
 *   pipewire_probe FD NODE...   ->   "cursor NODE X Y" (stream pixels)
 *
 * Frame data is never touched; buffers are returned as soon as they come. */

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <stdio.h>
#include <stdlib.h>

#define MAX_STREAMS 8
/* Room for the cursor and a bitmap of side x side pixels. */
#define CURSOR_META_SIZE(side) \
    (sizeof(struct spa_meta_cursor) + sizeof(struct spa_meta_bitmap) + (side) * (side) * 4)

struct probe {
    struct pw_stream *stream;
    struct spa_hook listener;
    uint32_t node;
    int has_last;
    int32_t last_x, last_y;
};

static void on_process(void *data)
{
    struct probe *p = data;
    struct pw_buffer *b;
    while ((b = pw_stream_dequeue_buffer(p->stream))) {
        struct spa_meta_cursor *c =
            spa_buffer_find_meta_data(b->buffer, SPA_META_Cursor, sizeof *c);
        if (c && spa_meta_cursor_is_valid(c)
            && (!p->has_last || c->position.x != p->last_x || c->position.y != p->last_y)) {
            p->has_last = 1;
            p->last_x = c->position.x;
            p->last_y = c->position.y;
            printf("cursor %u %d %d\n", p->node, c->position.x, c->position.y);
        }
        pw_stream_queue_buffer(p->stream, b);
    }
}

static void on_param_changed(void *data, uint32_t id, const struct spa_pod *param)
{
    struct probe *p = data;
    if (id != SPA_PARAM_Format || !param)
        return;
    uint8_t buffer[256];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const struct spa_pod *meta = spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
        SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(CURSOR_META_SIZE(64), CURSOR_META_SIZE(1),
                                                      CURSOR_META_SIZE(1024)));
    pw_stream_update_params(p->stream, &meta, 1);
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .param_changed = on_param_changed,
    .process = on_process,
};

int main(int argc, char **argv)
{
    if (argc < 3 || argc - 2 > MAX_STREAMS) {
        fprintf(stderr, "usage: %s FD NODE...\n", argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    setvbuf(stdout, NULL, _IOLBF, 0);
    struct pw_main_loop *loop = pw_main_loop_new(NULL);
    struct pw_context *context = pw_context_new(pw_main_loop_get_loop(loop), NULL, 0);
    struct pw_core *core = pw_context_connect_fd(context, atoi(argv[1]), NULL, 0);
    if (!core) {
        fprintf(stderr, "cannot connect to PipeWire\n");
        return 1;
    }
    static struct probe probes[MAX_STREAMS];
    for (int i = 0; i < argc - 2; ++i) {
        struct probe *p = &probes[i];
        p->node = (uint32_t)atoi(argv[i + 2]);
        p->stream = pw_stream_new(core, "vorn-probe",
                                  pw_properties_new(PW_KEY_MEDIA_TYPE, "Video",
                                                    PW_KEY_MEDIA_CATEGORY, "Capture", NULL));
        pw_stream_add_listener(p->stream, &p->listener, &stream_events, p);
        uint8_t buffer[512];
        struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const struct spa_pod *format = spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
            SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format, SPA_POD_CHOICE_ENUM_Id(4, SPA_VIDEO_FORMAT_BGRx,
                                                            SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                                            SPA_VIDEO_FORMAT_RGBx),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&SPA_RECTANGLE(320, 240),
                                                                  &SPA_RECTANGLE(1, 1),
                                                                  &SPA_RECTANGLE(8192, 8192)),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(30, 1),
                                                                      &SPA_FRACTION(0, 1),
                                                                      &SPA_FRACTION(1000, 1)));
        pw_stream_connect(p->stream, PW_DIRECTION_INPUT, p->node,
                          PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS, &format, 1);
    }
    pw_main_loop_run(loop);
    return 0;
}
