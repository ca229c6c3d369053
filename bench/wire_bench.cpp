// Wire-format throughput against memchr/memcpy over the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/annex_b.h"
#include "core/wire_message.h"
#include "core/wire_receive_buffer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An IDR-sized access unit: SPS, PPS and ~300 KB of entropy-coded slice data split into
// 8 slices, with emulation-prevention bytes wherever random data produced 00 00.
const Bytes& idr_access_unit() {
    // Built once on first use and returned by reference, so the scan, memchr and memcpy benchmarks
    // read the very same bytes and building them is not timed after that.
    static const Bytes unit = [] {
        std::mt19937 rng(7);
        Bytes out;
        // Enough to avoid reallocation: 24 bytes of parameter sets and 8 slices of 38005 make
        // 304064, before inserted bytes.
        out.reserve(320 * 1024);
        auto put = [&](std::initializer_list<std::uint8_t> values) {
            for (auto v : values) out.push_back(v);
        };
        put({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD1, 0x00, 0x78, 0x02, 0x27, 0xE5, 0x84});
        put({0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0xB0});
        for (int slice = 0; slice < 8; ++slice) {
            put({0, 0, 0, 1, 0x65});
            int zeros = 0;
            for (int i = 0; i < 38000; ++i) {
                // 0xFF never occurs so that memchr below has to read every byte too.
                auto b = static_cast<std::uint8_t>(rng() % 255);
                // Escapes as an encoder does: 00 00 02 is written as 00 00 03 02. Without it
                // random data could form a false start code and change the unit count checked in
                // BM_scan_annex_b.
                if (zeros == 2 && b <= 3) {
                    out.push_back(3);
                    zeros = 0;
                }
                out.push_back(b);
                zeros = b == 0 ? zeros + 1 : 0;
            }
            // A trailing zero would otherwise merge with the zeros of the next start code.
            if (out.back() == 0) out.push_back(0x80);  // rbsp trailing bits
        }
        return out;
    }();
    return unit;
}

void BM_scan_annex_b(benchmark::State& state) {
    const Bytes& unit = idr_access_unit();
    velmo::core::AnnexBScan scan;
    std::string error;
    for (auto _ : state) {
        bool ok = velmo::core::scan_annex_b(unit, scan, error);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(scan.units.data());
    }
    // One SPS, one PPS and 8 slices. It looks at the result of the last pass, after the timing.
    if (scan.units.size() != 10) state.SkipWithError("unexpected unit count");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_scan_annex_b);

void BM_memchr_same_bytes(benchmark::State& state) {
    const Bytes& unit = idr_access_unit();
    for (auto _ : state) {
        // With no 0xFF in the unit the search runs to the end and returns null, so the byte count
        // reported below is what was really read.
        const void* hit = std::memchr(unit.data(), 0xFF, unit.size());
        benchmark::DoNotOptimize(hit);
        // Makes the compiler assume memory has changed, so the search cannot be done once and its
        // result reused.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_memchr_same_bytes);

void BM_memcpy_same_bytes(benchmark::State& state) {
    const Bytes& unit = idr_access_unit();
    Bytes copy(unit.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), unit.data(), unit.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_memcpy_same_bytes);

// A stream mixing 16 MiB messages with small ones, as the receive loop sees it.
const Bytes& mixed_stream() {
    static const Bytes stream = [] {
        Bytes out;
        velmo::core::WireHeader header;
        header.type = static_cast<std::uint8_t>(velmo::core::MessageType::access_unit);
        const Bytes big(velmo::core::kMaxWirePayload, 0x5A);
        const Bytes small(1500, 0xA5);
        // Each round is one message of the largest payload and 2000 of 1500 bytes, so two rounds
        // give 2 * 2001 = 4002 messages, the number the receive benchmark expects. Change both
        // together.
        for (int round = 0; round < 2; ++round) {
            auto m = velmo::core::encode_wire_message(header, big);
            out.insert(out.end(), m.begin(), m.end());
            for (int i = 0; i < 2000; ++i) {
                m = velmo::core::encode_wire_message(header, small);
                out.insert(out.end(), m.begin(), m.end());
            }
        }
        return out;
    }();
    return stream;
}

// Shared by the receive benchmark and its memcpy baseline, so that both walk the stream in steps
// of at most the same size.
constexpr std::size_t kChunk = 64 * 1024;

void BM_receive_buffer_64k_chunks(benchmark::State& state) {
    const Bytes& stream = mixed_stream();
    // Kept across passes. The stream ends on a message boundary, so a pass that took out every
    // message leaves no partial one for the next.
    velmo::core::WireReceiveBuffer buffer;
    std::string error;
    for (auto _ : state) {
        std::size_t messages = 0;
        // len is set inside the body and added afterwards. Progress depends on room() being above
        // zero, which is why complete messages are taken out after each append.
        for (std::size_t at = 0, len = 0; at < stream.size(); at += len) {
            // Like the receive loop: never read more than the buffer has room for.
            len = std::min({kChunk, stream.size() - at, buffer.room()});
            if (!buffer.append(std::span(stream).subspan(at, len), error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            // A loop, since one chunk can complete some forty small messages, while a big one
            // spans hundreds of chunks and yields nothing until its last.
            while (auto message = buffer.next_message(error)) {
                benchmark::DoNotOptimize(message->payload.data());
                ++messages;
            }
        }
        if (messages != 4002) {
            state.SkipWithError("lost messages");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_receive_buffer_64k_chunks)->Unit(benchmark::kMillisecond);

void BM_memcpy_stream_64k_chunks(benchmark::State& state) {
    const Bytes& stream = mixed_stream();
    Bytes copy(stream.size());
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += kChunk) {
            // The last chunk is cut to what remains of the stream.
            const std::size_t len = std::min(kChunk, stream.size() - at);
            std::memcpy(copy.data() + at, stream.data() + at, len);
        }
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_memcpy_stream_64k_chunks)->Unit(benchmark::kMillisecond);

}  // namespace
