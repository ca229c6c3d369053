// The media source's decisions without COM: the registry layout, the time-stamp rule, the
// placeholder picture, the NV12 row copy and its room check, the allocator-pressure log rule
// and the stream state names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::source {

inline constexpr char16_t kMediaSourceClsidText[] = u"{5E0C3A72-9D41-4B86-A7F3-2C19D84B60E5}";
inline constexpr char16_t kFriendlyName[] = u"Velmo Virtual Camera Media Source";
inline constexpr char16_t kClsidRoot[] = u"Software\\Classes\\CLSID";
inline constexpr char16_t kThreadingModel[] = u"Both";

// One REG_SZ value under HKEY_LOCAL_MACHINE (64-bit view); an empty name is the default value.
struct RegistryValue {
    std::u16string key;
    std::u16string name;
    std::u16string data;
};
// What registration writes, in order: the friendly name, the DLL path, the threading model.
std::vector<RegistryValue> registry_layout(std::u16string_view dll_path);

// The published picture: NV12, 1920 x 1080 at 30 frames per second.
inline constexpr std::uint32_t kWidth = 1920;
inline constexpr std::uint32_t kHeight = 1080;
inline constexpr std::size_t kLumaBytes = std::size_t{kWidth} * kHeight;  // 2073600
inline constexpr std::size_t kFrameBytes = kLumaBytes + kLumaBytes / 2;   // 3110400
inline constexpr std::uint32_t kNv12Rows = kHeight + kHeight / 2;         // 1620
inline constexpr std::int64_t kFrameDuration100ns = 333333;               // 1/30 s, rounded down
inline constexpr std::uint64_t kAverageBitrate = std::uint64_t{kWidth} * kHeight * 12 * 30;

// A sample's time: now, but never closer than one frame period after the last (0 = none yet).
std::int64_t next_sample_time(std::int64_t last_sample_time, std::int64_t now);

// Video-range black: luma 16, then interleaved chroma 128.
std::vector<std::uint8_t> make_placeholder_frame();

// Room for 1620 rows of the given pitch from the first scan line to the buffer's end, the first
// line inside the buffer; all in 64-bit arithmetic.
bool nv12_room_ok(std::int64_t pitch, const std::uint8_t* first_line, const std::uint8_t* buffer_start,
                  std::uint64_t buffer_length);

// 1080 luma rows, then 540 chroma rows, 1920 bytes each; row r of either pitch.
void copy_nv12_rows(std::uint8_t* destination, std::int64_t destination_pitch, const std::uint8_t* source,
                    std::int64_t source_pitch);

// An allocator exhaustion is written when it starts a pressure episode and every 200th time.
inline bool pressure_should_log(bool pressure_active, std::uint64_t occurrences) {
    return !pressure_active || occurrences % 200 == 0;
}

// "stopped", "paused", "running", or "unknown".
std::string_view stream_state_name(std::uint32_t state);

}  // namespace velmo::source
