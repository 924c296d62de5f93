// Throughput of the frame reader over 64 KiB of input arriving the way a
// connection reads it: 16 KiB chunks, every whole frame taken after each.
#include "server/Client.h"
#include "server/Frame.h"
#include "server/InputBuffer.h"
#include "server/MessageReader.h"

#include <benchmark/benchmark.h>

namespace {

QByteArray maskedText(const QByteArray &payload)
{
    QByteArray out = Frame::make(Frame::Text, payload);
    const qsizetype at = out.size() - payload.size();
    out[1] = char(out[1] | 0x80);
    const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
    out.insert(at, key, 4);
    for (qsizetype i = 0; i < payload.size(); ++i)
        out[at + 4 + i] = char(out[at + 4 + i] ^ key[i % 4]);
    return out;
}

void read(benchmark::State &state, const QByteArray &burst)
{
    // One connection's buffer, kept across bursts as a connection keeps it.
    InputBuffer in;
    MessageReader reader;
    qint64 messages = 0;
    for (auto _ : state) {
        for (qsizetype from = 0; from < burst.size(); from += Client::readChunk) {
            in.append(QByteArrayView(burst).sliced(from, std::min(Client::readChunk, burst.size() - from)));
            for (;;) {
                const MessageReader::Event e = reader.next(in);
                if (e.kind == MessageReader::Event::None)
                    break;
                benchmark::DoNotOptimize(e.payload.data());
                ++messages;
            }
            in.compact();
        }
    }
    state.SetBytesProcessed(state.iterations() * burst.size());
    state.counters["frames"] = benchmark::Counter(double(messages), benchmark::Counter::kIsRate);
}

void TinyFrames(benchmark::State &state)
{
    const QByteArray one = maskedText(QByteArray(state.range(0), 'a'));
    QByteArray burst;
    while (burst.size() + one.size() <= 65536)
        burst += one;
    read(state, burst);
}

void LargeFrame(benchmark::State &state)
{
    // The largest frame that fits the 65,536-byte input limit.
    read(state, maskedText(QByteArray(65536 - 8, 'a')));
}

} // namespace

BENCHMARK(TinyFrames)->Arg(1)->Arg(26)->ArgName("payload");
BENCHMARK(LargeFrame);
BENCHMARK_MAIN();
