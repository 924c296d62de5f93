// The real event nodes, as libinput opens them: the thin part that only a
// kernel with input devices can exercise.
#include "platform/input/PointerDevices.h"

#include <QFile>

#include <linux/input.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr std::size_t longBits = sizeof(unsigned long) * 8;

// Bits as the kernel hands them out: an array of longs, lowest bit first.
template <std::size_t N>
struct Words
{
    unsigned long words[(N + longBits - 1) / longBits] = {};
    std::bitset<N> bits() const
    {
        std::bitset<N> out;
        for (std::size_t i = 0; i < N; ++i)
            out.set(i, words[i / longBits] >> (i % longBits) & 1);
        return out;
    }
};

template <std::size_t N>
std::bitset<N> eventBits(int fd, int type)
{
    Words<N> w;
    ioctl(fd, EVIOCGBIT(type, sizeof w.words), w.words);
    return w.bits();
}

// What the node says of itself once open: sysfs was read before, and the
// number may have been given to another device in between.
EvdevCapabilities capabilitiesOf(int fd)
{
    EvdevCapabilities caps;
    caps.events = eventBits<EV_CNT>(fd, 0);
    caps.keys = eventBits<KEY_CNT>(fd, EV_KEY);
    caps.relative = eventBits<REL_CNT>(fd, EV_REL);
    caps.absolute = eventBits<ABS_CNT>(fd, EV_ABS);
    Words<INPUT_PROP_CNT> props;
    ioctl(fd, EVIOCGPROP(sizeof props.words), props.words);
    caps.properties = props.bits();
    return caps;
}

// Read-only: the helper never writes to a device (no LEDs, no grabs).
int openNode(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const PointerKind kind = pointerKind(capabilitiesOf(fd));
    if (kind != PointerKind::Mouse && kind != PointerKind::Touchpad) {
        ::close(fd);
        return -ENODEV;
    }
    int clock = CLOCK_MONOTONIC;
    if (ioctl(fd, EVIOCSCLOCKID, &clock) < 0) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

} // namespace

PointerDevices::NodeAccess PointerDevices::evdev()
{
    NodeAccess access;
    access.open = openNode;
    access.readable
        = [](const QString &path) { return ::access(QFile::encodeName(path).constData(), R_OK) == 0; };
    access.close = [](int fd) { ::close(fd); };
    return access;
}

std::unique_ptr<PointerInput> PointerDevices::libinput(const NodeAccess &access)
{
    return PointerInput::onThread([access] {
        return PointerInput::watchingHangups(access.open, access.close, &PointerInput::libinput);
    });
}
