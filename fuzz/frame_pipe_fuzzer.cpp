// The frame pipe's decoders and the client's drain over arbitrary bytes: nothing crashes, an
// accepted message re-encodes to exactly the bytes it came from, and a drain only ever names a
// slot below 3.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tests/fakes/memory_keyed_mutex.h"
#include "pipe/frame_pipe_protocol.h"
#include "pipe/frame_pipe_token.h"
#include "pipe/slot_protocol.h"

using namespace velmo::pipe;

namespace {

void expect(bool condition) {
    if (!condition) std::abort();
}

template <typename Message>
void same_bytes(const std::optional<Message>& message, std::span<const std::uint8_t> bytes) {
    if (!message) return;
    const Bytes again = encode(*message);
    expect(again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    same_bytes(decode_hello(bytes), bytes);
    same_bytes(decode_attach_result(bytes), bytes);
    same_bytes(decode_frame_ready(bytes), bytes);
    same_bytes(decode_sample_report(bytes), bytes);
    if (const auto set = decode_texture_set(bytes)) {
        expect(set->width == kFrameWidth && set->height == kFrameHeight &&
               set->dxgi_format == kDxgiFormatNv12);
        same_bytes(set, bytes);
    }
    (void)has_magic(bytes);
    // The bytes as a token's text (a registry value or an attribute): a parsed one prints back
    // as the same digits.
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    if (const auto token = parse_token(text)) {
        const std::u16string again = token_text(*token);
        for (std::size_t i = 0; i < again.size(); ++i)
            expect(again[i] == (text[i] >= u'a' ? static_cast<char16_t>(text[i] - u'a' + u'A') : text[i]));
    }

    // The input as a burst of 32-byte reads.
    test::MemoryKeyedMutex m[3];
    for (auto& mutex : m) mutex.key = kConsumerKey;
    const SlotRing ring{&m[0], &m[1], &m[2]};
    ClientDrain drain(ring);
    for (std::size_t at = 0; at + FramePipeFrameReady::kSize <= size; at += FramePipeFrameReady::kSize) {
        drain.add(bytes.subspan(at, FramePipeFrameReady::kSize));
    }
    if (const auto slot = drain.newest()) expect(*slot < kSlotCount);
    return 0;
}
