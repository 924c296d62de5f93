#include "platform/wayland/CursorStreams.h"

#include "platform/linux/Uptime.h"
#include "platform/wayland/CursorGeometry.h"

#include <QSocketNotifier>
#include <QTimer>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {
// Compositors size the cursor meta for their largest cursor bitmap, as one
// fixed value (mutter: 384×384). A range that holds it keeps the metadata.
constexpr std::size_t cursorMetaSize(int side)
{
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t(side) * side * 4;
}
} // namespace

struct CursorStreams::Stream
{
    CursorStreams *owner = nullptr;
    std::size_t index = 0;
    quint32 target = 0; // the cast node
    pw_stream *stream = nullptr;
    spa_hook listener{};
    int width = 0;
    int height = 0;

    ~Stream()
    {
        if (stream) {
            spa_hook_remove(&listener);
            pw_stream_destroy(stream);
        }
    }
};

// A cast node, bound for its properties: its media.name can say which
// output it shows.
struct CursorStreams::Node
{
    CursorStreams *owner = nullptr;
    quint32 id = 0;
    pw_proxy *proxy = nullptr;
    spa_hook listener{};
    QString name;

    ~Node()
    {
        spa_hook_remove(&listener);
        pw_proxy_destroy(proxy);
    }
};

struct StreamEvents
{
    using Stream = CursorStreams::Stream;

    static void stateChanged(void *data, pw_stream_state, pw_stream_state state, const char *)
    {
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
            static_cast<Stream *>(data)->owner->broke();
    }

    static void paramChanged(void *data, uint32_t id, const spa_pod *param)
    {
        auto *s = static_cast<Stream *>(data);
        if (id != SPA_PARAM_Format || !param)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0)
            return;
        if (s->width != int(info.size.width) || s->height != int(info.size.height)) {
            s->width = int(info.size.width);
            s->height = int(info.size.height);
            s->owner->described();
        }

        // Any kind of buffer will do: the frames are never looked at.
        std::uint8_t bytes[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
        const spa_pod *params[3];
        params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(&b,
            SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(
                int(cursorMetaSize(64)), int(cursorMetaSize(1)), int(cursorMetaSize(1024)))));
        params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(&b,
            SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(
                (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_DmaBuf))));
        // For the time each cursor position was taken.
        params[2] = static_cast<const spa_pod *>(spa_pod_builder_add_object(&b,
            SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
            SPA_POD_Int(int(sizeof(spa_meta_header)))));
        pw_stream_update_params(s->stream, params, 3);
    }

    static void process(void *data)
    {
        auto *s = static_cast<Stream *>(data);
        // Only the newest buffer's cursor matters; all go straight back.
        CursorStreams *owner = s->owner;
        while (pw_buffer *buffer = pw_stream_dequeue_buffer(s->stream)) {
            const auto *cursor = static_cast<const spa_meta_cursor *>(
                spa_buffer_find_meta_data(buffer->buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
            const auto *header = static_cast<const spa_meta_header *>(
                spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)));
            // A neighbour's report of a pointer that is not on it leaves the
            // latest alone; the latest stream's own says the pointer left.
            if (cursor && spa_meta_cursor_is_valid(cursor)
                && CursorGeometry::onStream(
                    cursor->position.x, cursor->position.y, s->width, s->height))
                owner->setLatest(CursorStreams::Sample{ s->index, double(cursor->position.x),
                    double(cursor->position.y),
                    CursorStreams::sampleTime(header ? header->pts : -1, Uptime::seconds()) });
            else if (cursor && owner->latest_ && owner->latest_->stream == s->index
                && !owner->coversDesktop_)
                owner->setLatest(std::nullopt); // the pointer left this stream's screen
            pw_stream_queue_buffer(s->stream, buffer);
        }
    }

    static void nodeInfo(void *data, const pw_node_info *info)
    {
        auto *node = static_cast<CursorStreams::Node *>(data);
        if (!(info->change_mask & PW_NODE_CHANGE_MASK_PROPS) || !info->props)
            return;
        const char *name = spa_dict_lookup(info->props, PW_KEY_MEDIA_NAME);
        const QString now = QString::fromUtf8(name ? name : "");
        if (now == node->name)
            return;
        node->name = now;
        node->owner->described();
    }

    static void global(
        void *data, uint32_t id, uint32_t, const char *type, uint32_t, const spa_dict *)
    {
        auto *self = static_cast<CursorStreams *>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0)
            return;
        const bool cast = std::any_of(self->streams_.begin(), self->streams_.end(),
            [id](const auto &s) { return s->target == id; });
        if (!cast)
            return;
        auto node = std::make_unique<CursorStreams::Node>();
        node->owner = self;
        node->id = id;
        node->proxy = static_cast<pw_proxy *>(
            pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!node->proxy)
            return;
        pw_proxy_add_object_listener(node->proxy, &node->listener, &nodeListener, node.get());
        self->nodes_.push_back(std::move(node));
        self->bound_ = true;
    }

    // A sync answered after the nodes were bound comes after their info.
    static void coreDone(void *data, uint32_t id, int seq)
    {
        auto *self = static_cast<CursorStreams *>(data);
        if (id != PW_ID_CORE || seq != self->syncSeq_ || self->settled_)
            return;
        if (self->bound_) {
            self->bound_ = false;
            self->syncSeq_ = pw_core_sync(self->core_, PW_ID_CORE, 0);
            return;
        }
        self->settled_ = true;
        self->described();
    }

    static const pw_node_events nodeListener;

    static void coreError(void *data, uint32_t id, int, int, const char *)
    {
        if (id == PW_ID_CORE)
            static_cast<CursorStreams *>(data)->broke();
    }
};

const pw_node_events StreamEvents::nodeListener = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = StreamEvents::nodeInfo;
    return events;
}();

namespace {
pw_stream_events streamEvents()
{
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = StreamEvents::stateChanged;
    events.param_changed = StreamEvents::paramChanged;
    events.process = StreamEvents::process;
    return events;
}
const pw_stream_events streamListener = streamEvents();

pw_core_events coreEvents()
{
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = StreamEvents::coreError;
    events.done = StreamEvents::coreDone;
    return events;
}
const pw_core_events coreListener = coreEvents();

pw_registry_events registryEvents()
{
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = StreamEvents::global;
    return events;
}
const pw_registry_events registryListener = registryEvents();

// What the stream can take: raw video of any size and rate.
const spa_pod *formatOffer(spa_pod_builder &b)
{
    const spa_rectangle size = SPA_RECTANGLE(1920, 1080);
    const spa_rectangle minSize = SPA_RECTANGLE(1, 1);
    const spa_rectangle maxSize = SPA_RECTANGLE(16384, 16384);
    const spa_fraction rate = SPA_FRACTION(60, 1);
    const spa_fraction minRate = SPA_FRACTION(0, 1);
    const spa_fraction maxRate = SPA_FRACTION(360, 1);
    return static_cast<const spa_pod *>(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_Format,
        SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(7, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
            SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA,
            SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_xBGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)));
}
} // namespace

std::unique_ptr<CursorStreams> CursorStreams::open(
    int fd, const std::vector<quint32> &nodes, QString &error)
{
    pw_init(nullptr, nullptr);
    std::unique_ptr<CursorStreams> self(new CursorStreams);
    self->loop_ = pw_loop_new(nullptr);
    if (self->loop_)
        self->context_ = pw_context_new(self->loop_, nullptr, 0);
    if (!self->context_) {
        ::close(fd);
        error = QStringLiteral("cannot start PipeWire");
        return nullptr;
    }
    self->core_ = pw_context_connect_fd(self->context_, fd, nullptr, 0);
    if (!self->core_) {
        error = QStringLiteral("cannot connect to PipeWire");
        return nullptr;
    }
    self->coreHook_ = std::make_unique<spa_hook>();
    pw_core_add_listener(self->core_, self->coreHook_.get(), &coreListener, self.get());

    for (std::size_t i = 0; i < nodes.size(); ++i) {
        auto s = std::make_unique<Stream>();
        s->owner = self.get();
        s->index = i;
        s->target = nodes[i];
        s->stream = pw_stream_new(self->core_, "vorn-helper cursor",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!s->stream) {
            error = QStringLiteral("cannot create a PipeWire stream");
            return nullptr;
        }
        pw_stream_add_listener(s->stream, &s->listener, &streamListener, s.get());
        std::uint8_t bytes[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
        const spa_pod *params[1] = { formatOffer(b) };
        // Not PW_STREAM_FLAG_MAP_BUFFERS: only the metadata is read.
        if (pw_stream_connect(s->stream, PW_DIRECTION_INPUT, nodes[i], PW_STREAM_FLAG_AUTOCONNECT,
                params, 1)
            < 0) {
            error = QStringLiteral("cannot connect to the screen-cast stream %1").arg(nodes[i]);
            return nullptr;
        }
        self->streams_.push_back(std::move(s));
    }

    // The cast nodes' names, as the portal's remote lets them be seen.
    self->registry_ = pw_core_get_registry(self->core_, PW_VERSION_REGISTRY, 0);
    if (self->registry_) {
        self->registryHook_ = std::make_unique<spa_hook>();
        pw_registry_add_listener(
            self->registry_, self->registryHook_.get(), &registryListener, self.get());
        self->syncSeq_ = pw_core_sync(self->core_, PW_ID_CORE, 0);
    } else {
        self->settled_ = true;
    }

    pw_loop_enter(self->loop_);
    self->entered_ = true;
    self->notifier_
        = std::make_unique<QSocketNotifier>(pw_loop_get_fd(self->loop_), QSocketNotifier::Read);
    QObject::connect(
        self->notifier_.get(), &QSocketNotifier::activated, [s = self.get()] { s->iterate(); });
    // Its first run may already break: it is told once the caller listens.
    QTimer::singleShot(0, self->notifier_.get(), [s = self.get()] { s->iterate(); });
    return self;
}

CursorStreams::~CursorStreams()
{
    *alive_ = false;
    notifier_.reset();
    streams_.clear();
    nodes_.clear();
    if (registry_) {
        spa_hook_remove(registryHook_.get());
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry_));
    }
    if (core_) {
        spa_hook_remove(coreHook_.get());
        pw_core_disconnect(core_);
    }
    if (context_)
        pw_context_destroy(context_);
    if (loop_) {
        if (entered_)
            pw_loop_leave(loop_);
        pw_loop_destroy(loop_);
    }
}

void CursorStreams::iterate()
{
    pw_loop_iterate(loop_, 0);
    tell();
}

// Outside PipeWire's loop, so that a callback may end the capture and with
// it this object: each is called from a copy, and nothing of this object
// is touched once it is gone.
void CursorStreams::tell()
{
    const std::shared_ptr<bool> alive = alive_;
    const auto call = [&alive](bool &happened, std::function<void()> callback) {
        if (std::exchange(happened, false) && callback)
            callback();
        return *alive;
    };
    if (call(described_, onDescribed) && call(moved_, onMoved))
        call(broke_, onBroken);
}

void CursorStreams::broke()
{
    if (broken_)
        return;
    broken_ = true;
    broke_ = true;
}

// A position already held keeps its time: the pointer has been there since.
void CursorStreams::setLatest(std::optional<Sample> sample)
{
    const bool same = latest_.has_value() == sample.has_value()
        && (!sample
            || (latest_->stream == sample->stream && latest_->x == sample->x
                && latest_->y == sample->y));
    if (same)
        return;
    latest_ = sample;
    moved_ = true;
}

// The compositors stamp buffers on the monotonic clock (mutter and KWin
// do); a stamp that is missing, in the future or too old to be the buffer
// in hand is from another clock, and the time it arrives serves instead.
double CursorStreams::sampleTime(std::int64_t ptsNs, double now)
{
    constexpr double oldest = 1.0; // seconds
    const double pts = double(ptsNs) / 1e9;
    if (ptsNs <= 0 || pts > now || pts < now - oldest)
        return now;
    return pts;
}

void CursorStreams::described()
{
    described_ = true;
}

QString CursorStreams::nodeName(std::size_t stream) const
{
    if (stream >= streams_.size())
        return {};
    for (const auto &node : nodes_) {
        if (node->id == streams_[stream]->target)
            return node->name;
    }
    return {};
}

bool CursorStreams::negotiated() const
{
    for (const auto &s : streams_) {
        if (s->width > 0)
            return true;
    }
    return false;
}

int CursorStreams::pixelWidth(std::size_t stream) const
{
    return stream < streams_.size() ? streams_[stream]->width : 0;
}

int CursorStreams::pixelHeight(std::size_t stream) const
{
    return stream < streams_.size() ? streams_[stream]->height : 0;
}
