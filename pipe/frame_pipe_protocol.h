// The frame pipe between velmo_preview (server, producer) and the virtual camera's media source
// (client, consumer): the one definition both deliverables build from. Control messages only;
// pixels travel in three shared NV12 textures guarded by keyed mutexes. Platform-neutral:
// messages are encoded and decoded byte by byte, little-endian (handles are unaligned).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::pipe {

// The base of every start's pipe name (token_pipe_name); no pipe has this name itself.
inline constexpr std::u16string_view kFramePipeName = u"\\\\.\\pipe\\VelmoVirtualCameraFrames-v1";
// The pipe's descriptor: generic all for LocalSystem, LocalService and the owner; read and write
// for Frame Server's service SID when it is known (a write-restricted service token is granted
// write only where a restricting SID, its service SID, is allowed it too); nobody else. A medium
// mandatory label that forbids reading and writing up, so that no low-integrity process opens it.
std::u16string frame_pipe_sddl(std::u16string_view frame_server_sid);
inline constexpr std::uint32_t kFramePipeBufferBytes = 4096;

inline constexpr std::uint32_t kFramePipeMagic = 0x4D414356;  // "VCAM" read little-endian
inline constexpr std::uint16_t kFramePipeVersion = 1;
inline constexpr std::size_t kFramePipeHeaderSize = 8;

// The fixed texture-set values.
inline constexpr std::uint32_t kSlotCount = 3;
inline constexpr std::uint32_t kFrameWidth = 1920;
inline constexpr std::uint32_t kFrameHeight = 1080;
inline constexpr std::uint32_t kFrameRateNumerator = 30;
inline constexpr std::uint32_t kFrameRateDenominator = 1;
inline constexpr std::uint32_t kDxgiFormatNv12 = 103;

// Keyed-mutex keys: the producer may write at 0, the consumer may read at 1.
inline constexpr std::uint64_t kProducerKey = 0;
inline constexpr std::uint64_t kConsumerKey = 1;

// FramePipeSampleReport flags.
inline constexpr std::uint32_t kReportLiveFrame = 1;  // copied from a slot or repeated; clear: placeholder
inline constexpr std::uint32_t kReportGpuCopy = 2;    // the sample's buffer was a D3D11 texture
inline constexpr std::uint32_t kReportDefinedFlags = kReportLiveFrame | kReportGpuCopy;

// A random 256-bit value per camera start, handed only to the camera it belongs to. Its first
// half names the pipe, which any user can list; its second half, the secret, is never shown
// there and only a hello carries it, so another user's camera on our CLSID that reads the
// pipe's name still cannot be served the pictures.
using PipeToken = std::array<std::uint8_t, 32>;
using TokenSecret = std::array<std::uint8_t, 16>;
inline constexpr std::size_t kTokenNameBytes = 16;

// Where the source found the token: the camera's attributes, which Frame Server hands to the
// activation, are the only route.
enum class TokenRoute : std::uint32_t { none = 0, camera_attributes = 1 };

struct FramePipeHello {
    static constexpr std::size_t kSize = 32;
    std::uint32_t client_process_id = 0;
    TokenRoute route = TokenRoute::none;
    TokenSecret token{};  // the token's secret half; all zero with route none
};

struct FramePipeTextureSet {
    static constexpr std::size_t kSize = 60;
    std::uint32_t width = kFrameWidth;
    std::uint32_t height = kFrameHeight;
    std::uint32_t fps_numerator = kFrameRateNumerator;
    std::uint32_t fps_denominator = kFrameRateDenominator;
    std::uint32_t dxgi_format = kDxgiFormatNv12;
    std::uint32_t server_process_id = 0;
    std::uint32_t reserved = 0;
    std::array<std::uint64_t, kSlotCount> handles{};  // NT handle values in the server process
};

struct FramePipeAttachResult {
    static constexpr std::size_t kSize = 12;
    std::int32_t result = 0;  // HRESULT; 0 when all three textures were opened
};

struct FramePipeFrameReady {
    static constexpr std::size_t kSize = 32;
    std::uint64_t sequence = 0;  // 1 for the first frame the process publishes
    std::int64_t timestamp = 0;  // MFGetSystemTime, 100 ns
    std::uint32_t slot = 0;      // 0 to 2
    std::uint32_t reserved = 0;
};

struct FramePipeSampleReport {
    static constexpr std::size_t kSize = 32;
    std::uint64_t sample_sequence = 0;
    std::int64_t sample_time = 0;  // 100 ns; 0 when the delivery failed before a time was chosen
    std::int32_t result = 0;       // HRESULT of the delivery
    std::uint32_t flags = 0;
};

using Bytes = std::vector<std::uint8_t>;

Bytes encode(const FramePipeHello& message);
Bytes encode(const FramePipeTextureSet& message);
Bytes encode(const FramePipeAttachResult& message);
Bytes encode(const FramePipeFrameReady& message);
Bytes encode(const FramePipeSampleReport& message);

// Decoders take exactly the bytes that arrived and yield nothing unless the size, the header
// and the fixed fields hold. The texture set's frame rate and reserved field play no part; a
// frame notice must name a slot below 3; a sample report may set only the defined flags; a hello
// names a known route.
std::optional<FramePipeHello> decode_hello(std::span<const std::uint8_t> bytes);
std::optional<FramePipeTextureSet> decode_texture_set(std::span<const std::uint8_t> bytes);
std::optional<FramePipeAttachResult> decode_attach_result(std::span<const std::uint8_t> bytes);
std::optional<FramePipeFrameReady> decode_frame_ready(std::span<const std::uint8_t> bytes);
std::optional<FramePipeSampleReport> decode_sample_report(std::span<const std::uint8_t> bytes);

// An opened slot texture is what the texture set announced: its size and format, one mip
// level, one array slice. Anything else could be read past its end or misread.
struct OpenedTexture {
    std::uint32_t width = 0, height = 0, dxgi_format = 0, mip_levels = 0, array_size = 0;
};
bool texture_fits_set(const OpenedTexture& texture, const FramePipeTextureSet& set);

// True when the bytes start with a header of the right magic (whatever follows).
bool has_magic(std::span<const std::uint8_t> bytes);
// The code a failed attach reports: the message's own result when a whole 12-byte message
// with the right magic arrived (even with a wrong version or size field), else E_FAIL.
std::int32_t attach_failure_code(std::span<const std::uint8_t> bytes);

// What a keyed-mutex AcquireSync answered. WAIT_TIMEOUT (0x102) and WAIT_ABANDONED (0x80) are
// success codes, but only S_OK holds the mutex.
enum class AcquireResult { acquired, busy, abandoned, failed, other };
AcquireResult classify_acquire(std::int32_t hr);

}  // namespace velmo::pipe
