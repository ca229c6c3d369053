/*
 * Holds the source's rules as plain functions that keep no state and make no COM calls. The caller
 * passes in the last sample time, pitches and pointers and keeps the results. copy_nv12_rows
 * checks no bounds, so nv12_room_ok or an equal check has to come before it.
 */
#include "source/source_rules.h"

#include <cstring>

namespace velmo::source {

std::vector<RegistryValue> registry_layout(std::u16string_view dll_path) {
    const std::u16string key = std::u16string(kClsidRoot) + u"\\" + kMediaSourceClsidText;
    const std::u16string server = key + u"\\InProcServer32";
    return {{key, u"", kFriendlyName},
            {server, u"", std::u16string(dll_path)},
            {server, u"ThreadingModel", kThreadingModel}};
}

std::int64_t next_sample_time(std::int64_t last_sample_time, std::int64_t now) {
    // With a last time of 1000000 and now at 1100000 the result is 1333333; a further request at
    // 1200000 gets 1666666, so a burst of requests is stamped ahead of the clock.
    if (last_sample_time != 0 && now < last_sample_time + kFrameDuration100ns) {
        return last_sample_time + kFrameDuration100ns;
    }
    return now;
}

std::vector<std::uint8_t> make_placeholder_frame() {
    std::vector<std::uint8_t> frame(kFrameBytes, 128);
    std::memset(frame.data(), 16, kLumaBytes);
    return frame;
}

bool nv12_room_ok(std::int64_t pitch, const std::uint8_t* first_line, const std::uint8_t* buffer_start,
                  std::uint64_t buffer_length) {
    if (pitch < static_cast<std::int64_t>(kWidth) || first_line == nullptr || buffer_start == nullptr)
        return false;
    if (first_line < buffer_start) return false;
    const auto offset = static_cast<std::uint64_t>(first_line - buffer_start);
    // At pitch 2048 and offset 0 a buffer needs 1620 * 2048 = 3317760 bytes; one byte less divides
    // to 2047 and is refused.
    if (offset >= buffer_length) return false;
    // Divided rather than multiplied, so no pitch can wrap the product.
    return (buffer_length - offset) / kNv12Rows >= static_cast<std::uint64_t>(pitch);
}

void copy_nv12_rows(std::uint8_t* destination, std::int64_t destination_pitch, const std::uint8_t* source,
                    std::int64_t source_pitch) {
    for (std::uint32_t row = 0; row < kNv12Rows; ++row) {
        // Just the 1920 picture bytes move, so padding in a wider destination row keeps its
        // content.
        std::memcpy(destination + row * destination_pitch, source + row * source_pitch, kWidth);
    }
}

std::string_view stream_state_name(std::uint32_t state) {
    switch (state) {
        case 0:
            return "stopped";
        case 1:
            return "paused";
        case 2:
            return "running";
        default:
            return "unknown";
    }
}

}  // namespace velmo::source
