#pragma once

// Pointer devices for the tests: event nodes in a folder of the test's own
// and a sysfs class folder describing them, read by FakeInput through pipes
// the test writes recorded input into; and the desktop's settings for them.
#include "EvdevInput.h"
#include "FakeInput.h"
#include "platform/input/InputSettings.h"
#include "platform/input/PointerDevices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <vector>

// Capabilities as sysfs lists them: 64-bit hex words, most significant first.
template <std::size_t N>
inline QByteArray sysfsText(std::initializer_list<int> bits)
{
    std::vector<quint64> words((N + 63) / 64, 0);
    for (int bit : bits)
        words[std::size_t(bit) / 64] |= quint64(1) << (bit % 64);
    while (words.size() > 1 && words.back() == 0)
        words.pop_back();
    QByteArray text;
    for (auto w = words.crbegin(); w != words.crend(); ++w)
        text += (text.isEmpty() ? "" : " ") + QByteArray::number(*w, 16);
    return text + '\n';
}

struct Kind
{
    std::initializer_list<int> events;
    std::initializer_list<int> keys;
    std::initializer_list<int> rel;
    std::initializer_list<int> abs;
};
inline const Kind mouse{ { EV_SYN, EV_KEY, EV_REL }, { BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA },
    { REL_X, REL_Y, REL_WHEEL }, {} };
inline const Kind touchpad{ { EV_SYN, EV_KEY, EV_ABS }, { BTN_LEFT, BTN_TOOL_FINGER, BTN_TOUCH }, {},
    { ABS_X, ABS_Y, ABS_MT_POSITION_X, ABS_MT_POSITION_Y } };
inline const Kind keyboard{ { EV_SYN, EV_KEY, EV_MSC, EV_LED, EV_REP }, { KEY_ESC, KEY_A, KEY_Z, KEY_ENTER }, {}, {} };
inline const Kind keyboardWithPad{ { EV_SYN, EV_KEY, EV_ABS }, { KEY_ESC, KEY_A, BTN_LEFT, BTN_TOOL_FINGER }, {},
    { ABS_X, ABS_Y } };
inline const Kind powerButton{ { EV_SYN, EV_KEY }, { KEY_POWER }, {}, {} };

// A folder of event nodes and a sysfs class folder describing them, with
// nodes that open as pipes read by a stand-in for libinput: the test writes
// the input, refuses access where it likes and sees how each device was
// configured.
class Devices
{
public:
    Devices()
    {
        QDir(root.path()).mkpath(QStringLiteral("input"));
        QDir(root.path()).mkpath(QStringLiteral("class"));
    }
    ~Devices()
    {
        for (const auto &[path, fd] : writeEnds)
            close(fd);
    }

    QString nodes() const { return root.filePath(QStringLiteral("input")); }
    QString classes() const { return root.filePath(QStringLiteral("class")); }

    void add(const QString &name, const Kind &kind, const QByteArray &deviceName = "Some Mouse")
    {
        const QString device = classes() + u'/' + name + QStringLiteral("/device");
        QDir().mkpath(device + QStringLiteral("/capabilities"));
        QDir().mkpath(device + QStringLiteral("/id"));
        write(device + QStringLiteral("/capabilities/ev"), sysfsText<EV_CNT>(kind.events));
        write(device + QStringLiteral("/capabilities/key"), sysfsText<KEY_CNT>(kind.keys));
        write(device + QStringLiteral("/capabilities/rel"), sysfsText<REL_CNT>(kind.rel));
        write(device + QStringLiteral("/capabilities/abs"), sysfsText<ABS_CNT>(kind.abs));
        write(device + QStringLiteral("/properties"), "0\n");
        write(device + QStringLiteral("/name"), deviceName + '\n');
        write(device + QStringLiteral("/id/vendor"), "046d\n");
        write(device + QStringLiteral("/id/product"), "c08b\n");
        write(nodes() + u'/' + name, "");
    }
    void unplug(const QString &name) { QFile::remove(nodes() + u'/' + name); }

    PointerDevices::NodeAccess access()
    {
        PointerDevices::NodeAccess a;
        a.open = [this](const QString &path) {
            opened.push_back(QFileInfo(path).fileName());
            if (denied.count(QFileInfo(path).fileName()))
                return -EACCES;
            if (broken.count(QFileInfo(path).fileName()))
                return -EIO;
            int fds[2];
            if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
                return -errno;
            const QString name = QFileInfo(path).fileName();
            if (writeEnds.count(name))
                close(writeEnds[name]);
            writeEnds[name] = fds[1];
            readEnds[name] = fds[0];
            open.insert(fds[0]);
            return fds[0];
        };
        a.readable = [this](const QString &path) { return !denied.count(QFileInfo(path).fileName()); };
        a.close = [this](int fd) {
            open.erase(fd);
            close(fd);
        };
        return a;
    }

    // libinput's stand-in behind the same hangup watch as the real one.
    PointerDevices::MakeInput input()
    {
        return [this](const PointerDevices::NodeAccess &a) {
            return PointerInput::watchingHangups(a.open, a.close, [&, a](auto open, auto close) {
                PointerDevices::NodeAccess watched = a;
                watched.open = std::move(open);
                watched.close = std::move(close);
                return std::make_unique<FakeInput>(watched, &configured);
            });
        };
    }

    void send(const QString &name, const Recorded &input) { ASSERT_TRUE(input.writeTo(writeEnds.at(name))); }
    void vanish(const QString &name)
    {
        close(writeEnds.at(name));
        writeEnds.erase(name);
    }

    std::vector<QString> opened; // every open asked for
    std::set<QString> denied;
    std::set<QString> broken; // opening fails, though permitted
    std::set<int> open; // descriptors not yet closed
    std::map<QString, DeviceSettings> configured; // by node name, as last configured

private:
    static void write(const QString &path, const QByteArray &text)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QTemporaryDir root;
    std::map<QString, int> writeEnds;
    std::map<QString, int> readEnds;
};

// The desktop's settings as the test sets them.
struct Settings final : InputSettings
{
    std::function<DeviceSettings(const PointerIdentity &)> rule = [](const PointerIdentity &) {
        return DeviceSettings();
    };
    DeviceSettings of(const PointerIdentity &device) override { return rule(device); }
    bool followsDesktop() const override { return true; }
    void forget(const PointerIdentity &device) override { forgotten.push_back(device.node); }
    std::vector<QString> forgotten; // by node
};
