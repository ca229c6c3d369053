// Per-access-unit cost of the receiver core for a 1080p stream, beside validation alone and
// a memcpy of the same payloads, all in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/annex_b.h"
#include "core/byte_order.h"
#include "core/receiver_core.h"

namespace {

using namespace velmo::core;
using Bytes = std::vector<std::uint8_t>;

// Entropy-coded-looking slice bytes with emulation prevention, no 00 00 00/01/02/03.
void append_slice(Bytes& out, std::uint8_t nal_header, std::size_t size, std::mt19937& rng) {
    // The four-byte start code. The header byte after it is not zero, so the count of zeros can
    // begin at 0.
    for (int v : {0, 0, 0, 1}) out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(nal_header);
    int zeros = 0;
    for (std::size_t i = 0; i < size; ++i) {
        auto b = static_cast<std::uint8_t>(rng());
        // After two zero bytes a value of 0 to 3 would look like a start code or an escape, so a 3
        // goes in first: 00 00 01 becomes 00 00 03 01. The count restarts because the inserted
        // byte breaks the run; b itself is counted below.
        if (zeros == 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    // Ends the unit on a nonzero byte, so that random zeros at its end cannot run into the next
    // start code.
    out.push_back(0x80);
}

// One second at 60 fps: a ~200 KB keyframe and 59 units of 30-60 KB.
std::vector<WireMessage> one_second_of_1080p60() {
    // The fixed seed gives each benchmark that calls this the same payloads, which makes their
    // times comparable.
    std::mt19937 rng(42);
    std::vector<WireMessage> messages(60);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        auto& m = messages[i];
        m.header.type = static_cast<std::uint8_t>(MessageType::access_unit);
        const bool keyframe = i == 0;
        m.header.flags = keyframe ? kKeyframeFlag : 0;
        if (keyframe) {
            // The low five bits of the header byte give the NAL type: 0x67 is an SPS (7), 0x68 a
            // PPS (8), 0x65 an IDR slice (5) and 0x41 a non-IDR slice (1). The bytes behind them
            // are random, so the parameter sets have valid framing but no meaningful content.
            append_slice(m.payload, 0x67, 12, rng);
            append_slice(m.payload, 0x68, 4, rng);
            for (int slice = 0; slice < 4; ++slice) append_slice(m.payload, 0x65, 50000, rng);
        } else {
            append_slice(m.payload, 0x41, 30000 + rng() % 30000, rng);
        }
        m.header.payload_length = static_cast<std::uint32_t>(m.payload.size());
    }
    return messages;
}

WireMessage config_message() {
    // Field order and widths are the wire layout, big-endian: 28 bytes up to and including the
    // length of the parameter sets, then the 14 bytes of the sets, 42 in all.
    Bytes payload{'H', '2', '6', '4'};
    append_be<std::uint16_t>(payload, 1920);
    append_be<std::uint16_t>(payload, 1080);
    append_be<std::uint32_t>(payload, 60);
    append_be<std::uint32_t>(payload, 1);
    append_be<std::uint32_t>(payload, 50000000);
    append_be<std::uint32_t>(payload, 1000000);
    payload.push_back(0);
    payload.push_back(0);
    const Bytes sets{0, 0, 0, 1, 0x67, 0x64, 0, 0x28, 0, 0, 0, 1, 0x68, 0xEE};
    append_be<std::uint16_t>(payload, static_cast<std::uint16_t>(sets.size()));
    payload.insert(payload.end(), sets.begin(), sets.end());
    WireMessage m;
    m.header.type = static_cast<std::uint8_t>(MessageType::stream_config);
    // Must be read before the payload is moved away in the next statement.
    m.header.payload_length = static_cast<std::uint32_t>(payload.size());
    m.payload = std::move(payload);
    return m;
}

// Counts payloads only, so the reported throughput leaves out the message headers.
std::size_t total_bytes(const std::vector<WireMessage>& messages) {
    std::size_t total = 0;
    for (const auto& m : messages) total += m.payload.size();
    return total;
}

// handle_message and the consumer's pop; popped payloads are handed back to the batch so the
// loop measures the core, not the allocator.
void BM_handle_message_per_unit(benchmark::State& state) {
    auto messages = one_second_of_1080p60();
    DecodeQueue queue(4, 33554432);
    ReceiverCore core(queue, {}, kIdrCadenceToleranceUs);
    std::string error;
    // The configuration goes in once, ahead of the units and outside the timed loop.
    if (!core.handle_message(config_message(), 0, 0, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::uint64_t sequence = 1;
    AccessUnit unit;
    for (auto _ : state) {
        for (auto& m : messages) {
            // Sequence and time stamp keep rising across passes although the 60 payloads repeat,
            // so the core sees one continuous stream. 16667 us is one picture at 60 fps, rounded.
            m.header.sequence = sequence;
            m.header.pts_us = sequence * 16667;
            ++sequence;
            // The header is copied but the payload moved, so the batch entry has no payload until
            // it is handed back below.
            WireMessage in{m.header, std::move(m.payload)};
            if (!core.handle_message(std::move(in), 1, 1, error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            // A unit the core dropped would leave pop blocked for ever: look before taking.
            if (queue.stats().items != 1) {
                state.SkipWithError("the core did not queue the unit");
                return;
            }
            if (!queue.pop(unit)) {
                state.SkipWithError("queue closed");
                return;
            }
            // Without this the next pass would send empty payloads under headers that still state
            // the old length, and total_bytes would count nothing.
            m.payload = std::move(unit.payload);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(messages)));
}
BENCHMARK(BM_handle_message_per_unit);

void BM_validate_access_unit_per_unit(benchmark::State& state) {
    const auto messages = one_second_of_1080p60();
    // Declared outside the loop, so storage they hold can carry over from unit to unit.
    AnnexBScan scan;
    std::string error;
    for (auto _ : state) {
        for (const auto& m : messages) {
            bool ok = validate_access_unit(m.payload, (m.header.flags & kKeyframeFlag) != 0, scan, error);
            benchmark::DoNotOptimize(ok);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(messages)));
}
BENCHMARK(BM_validate_access_unit_per_unit);

void BM_memcpy_payload_per_unit(benchmark::State& state) {
    const auto messages = one_second_of_1080p60();
    // Must hold the largest unit. The keyframe is 200052 bytes before any inserted 3s (four slices
    // of 50006, plus 18 and 10), against 262144 here; larger slices need a larger buffer.
    Bytes copy(256 * 1024);
    for (auto _ : state) {
        for (const auto& m : messages) {
            std::memcpy(copy.data(), m.payload.data(), m.payload.size());
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(messages)));
}
BENCHMARK(BM_memcpy_payload_per_unit);

}  // namespace
