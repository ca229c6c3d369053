#include "pipe/frame_pipe_protocol.h"

#include <algorithm>

namespace velmo::pipe {

namespace {

// Appends sizeof(T) bytes, lowest first, whatever the host's byte order. The width comes from the
// argument's type, so changing a field's type moves every field after it.
template <typename T>
void put(Bytes& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
}

// Does no bounds check: the caller must know that offset + sizeof(T) bytes are there. Signed
// values come back through the final cast, so FF FF FF FF read as int32 is -1.
template <typename T>
T get(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift; as a plain int, a shift of 32 or more
    // would be undefined.
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= std::uint64_t{bytes[offset + i]} << (8 * i);
    return static_cast<T>(value);
}

// The size counts these 8 bytes too and is only reserved, so the caller must append exactly size -
// 8 more: 4 for a hello of 12.
Bytes header(std::size_t size) {
    Bytes out;
    out.reserve(size);
    put<std::uint32_t>(out, kFramePipeMagic);
    put<std::uint16_t>(out, kFramePipeVersion);
    put<std::uint16_t>(out, static_cast<std::uint16_t>(size));
    return out;
}

// Exactly `size` bytes with the right header.
bool framed(std::span<const std::uint8_t> bytes, std::size_t size) {
    // The length comparison comes first, so short input never reaches the reads behind it.
    return bytes.size() == size && get<std::uint32_t>(bytes, 0) == kFramePipeMagic &&
           get<std::uint16_t>(bytes, 4) == kFramePipeVersion && get<std::uint16_t>(bytes, 6) == size;
}

}  // namespace

Bytes encode(const FramePipeHello& m) {
    Bytes out = header(FramePipeHello::kSize);
    put(out, m.client_process_id);
    put(out, static_cast<std::uint32_t>(m.route));
    out.insert(out.end(), m.token.begin(), m.token.end());
    return out;
}

Bytes encode(const FramePipeTextureSet& m) {
    Bytes out = header(FramePipeTextureSet::kSize);
    put(out, m.width);
    put(out, m.height);
    put(out, m.fps_numerator);
    put(out, m.fps_denominator);
    put(out, m.dxgi_format);
    put(out, m.server_process_id);
    put(out, m.reserved);
    // The handles start at 8 + 7 * 4 = 36, and three of 8 bytes end at 60, which is kSize.
    for (std::uint64_t handle : m.handles) put(out, handle);
    return out;
}

Bytes encode(const FramePipeAttachResult& m) {
    Bytes out = header(FramePipeAttachResult::kSize);
    put(out, static_cast<std::uint32_t>(m.result));
    return out;
}

Bytes encode(const FramePipeFrameReady& m) {
    Bytes out = header(FramePipeFrameReady::kSize);
    put(out, m.sequence);
    put(out, static_cast<std::uint64_t>(m.timestamp));
    put(out, m.slot);
    put(out, m.reserved);
    return out;
}

Bytes encode(const FramePipeSampleReport& m) {
    Bytes out = header(FramePipeSampleReport::kSize);
    put(out, m.sample_sequence);
    put(out, static_cast<std::uint64_t>(m.sample_time));
    put(out, static_cast<std::uint32_t>(m.result));
    put(out, m.flags);
    return out;
}

std::optional<FramePipeHello> decode_hello(std::span<const std::uint8_t> bytes) {
    if (!framed(bytes, FramePipeHello::kSize)) return std::nullopt;
    FramePipeHello m;
    m.client_process_id = get<std::uint32_t>(bytes, 8);
    const auto route = get<std::uint32_t>(bytes, 12);
    if (route > static_cast<std::uint32_t>(TokenRoute::camera_attributes)) return std::nullopt;
    m.route = static_cast<TokenRoute>(route);
    std::copy(bytes.begin() + 16, bytes.begin() + 32, m.token.begin());
    return m;
}

std::optional<FramePipeTextureSet> decode_texture_set(std::span<const std::uint8_t> bytes) {
    if (!framed(bytes, FramePipeTextureSet::kSize)) return std::nullopt;
    FramePipeTextureSet m;
    m.width = get<std::uint32_t>(bytes, 8);
    m.height = get<std::uint32_t>(bytes, 12);
    m.fps_numerator = get<std::uint32_t>(bytes, 16);
    m.fps_denominator = get<std::uint32_t>(bytes, 20);
    m.dxgi_format = get<std::uint32_t>(bytes, 24);
    m.server_process_id = get<std::uint32_t>(bytes, 28);
    m.reserved = get<std::uint32_t>(bytes, 32);
    for (std::size_t i = 0; i < kSlotCount; ++i) m.handles[i] = get<std::uint64_t>(bytes, 36 + 8 * i);
    if (m.width != kFrameWidth || m.height != kFrameHeight || m.dxgi_format != kDxgiFormatNv12)
        return std::nullopt;
    return m;
}

std::optional<FramePipeAttachResult> decode_attach_result(std::span<const std::uint8_t> bytes) {
    if (!framed(bytes, FramePipeAttachResult::kSize)) return std::nullopt;
    return FramePipeAttachResult{get<std::int32_t>(bytes, 8)};
}

std::optional<FramePipeFrameReady> decode_frame_ready(std::span<const std::uint8_t> bytes) {
    if (!framed(bytes, FramePipeFrameReady::kSize)) return std::nullopt;
    FramePipeFrameReady m;
    m.sequence = get<std::uint64_t>(bytes, 8);
    m.timestamp = get<std::int64_t>(bytes, 16);
    m.slot = get<std::uint32_t>(bytes, 24);
    m.reserved = get<std::uint32_t>(bytes, 28);
    // Receivers use the slot as an index into a three-entry ring, so 3 and above must stop here.
    if (m.slot >= kSlotCount) return std::nullopt;
    return m;
}

std::optional<FramePipeSampleReport> decode_sample_report(std::span<const std::uint8_t> bytes) {
    if (!framed(bytes, FramePipeSampleReport::kSize)) return std::nullopt;
    FramePipeSampleReport m;
    m.sample_sequence = get<std::uint64_t>(bytes, 8);
    m.sample_time = get<std::int64_t>(bytes, 16);
    m.result = get<std::int32_t>(bytes, 24);
    m.flags = get<std::uint32_t>(bytes, 28);
    // The defined flags make the mask 3; a flags value of 4 leaves a bit standing and the report
    // is refused.
    if ((m.flags & ~kReportDefinedFlags) != 0) return std::nullopt;
    return m;
}

std::u16string frame_pipe_sddl(std::u16string_view frame_server_sid) {
    std::u16string sddl = u"D:(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;OW)";
    if (!frame_server_sid.empty()) sddl += u"(A;;GRGW;;;" + std::u16string(frame_server_sid) + u")";
    return sddl + u"S:(ML;;NWNR;;;ME)";
}

bool texture_fits_set(const OpenedTexture& texture, const FramePipeTextureSet& set) {
    return texture.width == set.width && texture.height == set.height && texture.dxgi_format == set.dxgi_format &&
           texture.mip_levels == 1 && texture.array_size == 1;
}

bool has_magic(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 4 && get<std::uint32_t>(bytes, 0) == kFramePipeMagic;
}

std::int32_t attach_failure_code(std::span<const std::uint8_t> bytes) {
    if (bytes.size() == FramePipeAttachResult::kSize && has_magic(bytes)) return get<std::int32_t>(bytes, 8);
    // The bit pattern has its top bit set, so as a signed value it is negative and reads as a
    // failure.
    return static_cast<std::int32_t>(0x80004005);  // E_FAIL
}

// 0x102 and 0x80 are positive, so a plain test for hr >= 0 would take a timed-out acquire for a
// held mutex.
AcquireResult classify_acquire(std::int32_t hr) {
    if (hr == 0) return AcquireResult::acquired;
    if (hr == 0x102) return AcquireResult::busy;
    if (hr == 0x80) return AcquireResult::abandoned;
    if (hr < 0) return AcquireResult::failed;
    return AcquireResult::other;
}

}  // namespace velmo::pipe
