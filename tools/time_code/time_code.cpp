/*
 * Draws a capture time and a frame counter into a picture's luma plane as a strip of black and
 * white cells, and reads them back. Encoding packs the value into 12 bytes, adds a CRC-32 and
 * paints one cell per bit; decoding samples the same cells and returns a value only if the
 * checksum agrees. Both sides take their geometry from cell() and their bit order from the same
 * layout, so a change to either must be made for both. No state is kept between calls.
 */
#include "tools/time_code/time_code.h"

#include <array>

namespace velmo::tools {

namespace {

constexpr int kRows = 4;
constexpr int kDataColumns = 32;             // bits per row
constexpr int kColumns = 2 + kDataColumns;   // a white and a black reference cell first
constexpr int kBits = kRows * kDataColumns;  // 64 time + 32 counter + 32 check
// Sizes are fractions of the picture, so the strip scales with it. At 1920x1080 a cell is 16 by 16
// pixels.
constexpr double kCellWidth = 1.0 / 120.0;   // of the picture
constexpr double kCellHeight = 1.0 / 67.5;
constexpr int kOriginCells = 4;  // the strip starts four cells in from the top-left corner
constexpr std::uint8_t kWhite = 235, kBlack = 16;
constexpr int kMinContrast = 48;

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::array<std::uint8_t, 12> payload(const TimeCodeValue& value) {
    std::array<std::uint8_t, 12> bytes{};
    // The most significant byte goes first, by shifts, so the layout does not depend on the
    // machine's byte order.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value.capture_time_us >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(value.frame_counter >> (24 - 8 * i));
    return bytes;
}

std::array<bool, kBits> bits_of(const TimeCodeValue& value) {
    const auto bytes = payload(value);
    const std::uint32_t check = crc32(bytes.data(), bytes.size());
    std::array<bool, kBits> bits{};
    // The high bit of each byte comes first: bit 8 is the top bit of bytes[1].
    for (int i = 0; i < 96; ++i) bits[i] = (bytes[i / 8] >> (7 - i % 8)) & 1;
    for (int i = 0; i < 32; ++i) bits[96 + i] = (check >> (31 - i)) & 1;
    return bits;
}

struct Cell {
    std::uint32_t left, top, right, bottom;  // pixels, right and bottom exclusive
};

// Each edge is rounded from its own position, not from a rounded cell width, so neighbours share
// an edge without gaps or overlap. At width 1280, column 0 covers 43 to 53 and column 1 covers 53
// to 64.
Cell cell(int row, int column, std::uint32_t width, std::uint32_t height) {
    const auto x = [&](double cells) { return static_cast<std::uint32_t>(cells * kCellWidth * width + 0.5); };
    const auto y = [&](double cells) {
        return static_cast<std::uint32_t>(cells * kCellHeight * height + 0.5);
    };
    return {x(kOriginCells + column), y(kOriginCells + row), x(kOriginCells + column + 1),
            y(kOriginCells + row + 1)};
}

bool big_enough(std::uint32_t width, std::uint32_t height) {
    return width >= kTimeCodeMinWidth && height >= kTimeCodeMinHeight;
}

// The mean of the cell's middle half, away from the blur of its edges.
int sample(const std::uint8_t* luma, std::size_t stride, const Cell& c) {
    const std::uint32_t w = c.right - c.left, h = c.bottom - c.top;
    // A 16-pixel cell starting at 64 is read from 68 up to, but not including, 76.
    const std::uint32_t x0 = c.left + w / 4, x1 = c.right - w / 4, y0 = c.top + h / 4, y1 = c.bottom - h / 4;
    std::uint64_t sum = 0, count = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) {
            sum += luma[static_cast<std::size_t>(y) * stride + x];
            ++count;
        }
    return count == 0 ? 0 : static_cast<int>(sum / count);
}

}  // namespace

// Spans the first to the last cell: at 1920x1080 that is left 64, top 64, right 608, bottom 128.
TimeCodeRect time_code_rect(std::uint32_t width, std::uint32_t height) {
    const Cell first = cell(0, 0, width, height), last = cell(kRows - 1, kColumns - 1, width, height);
    return {first.left, first.top, last.right, last.bottom};
}

void encode_time_code(const TimeCodeValue& value, std::uint8_t* luma, std::size_t stride, std::uint32_t width,
                      std::uint32_t height) {
    if (luma == nullptr || !big_enough(width, height)) return;
    const auto bits = bits_of(value);
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            // Column 0 is the white reference and column 1 the black one. Data starts at column 2,
            // so row 1, column 2 holds bit 32.
            const bool white = column == 0 || (column >= 2 && bits[row * kDataColumns + column - 2]);
            const Cell c = cell(row, column, width, height);
            for (std::uint32_t y = c.top; y < c.bottom; ++y)
                for (std::uint32_t x = c.left; x < c.right; ++x)
                    luma[static_cast<std::size_t>(y) * stride + x] = white ? kWhite : kBlack;
        }
    }
}

std::optional<TimeCodeValue> decode_time_code(const std::uint8_t* luma, std::size_t stride,
                                              std::uint32_t width, std::uint32_t height) {
    if (luma == nullptr || !big_enough(width, height)) return std::nullopt;
    std::array<bool, kBits> bits{};
    for (int row = 0; row < kRows; ++row) {
        // References are read again for each row, so a change in brightness down the picture does
        // not shift the threshold.
        const int white = sample(luma, stride, cell(row, 0, width, height));
        const int black = sample(luma, stride, cell(row, 1, width, height));
        const int contrast = white - black;
        if (contrast < kMinContrast) return std::nullopt;
        // With the levels as drawn, 235 and 16, the contrast is 219 and the threshold 125. A
        // quarter of the contrast is 54, so levels 72 to 178 are refused, lower ones read as 0 and
        // higher ones as 1.
        const int threshold = (white + black) / 2;
        for (int column = 2; column < kColumns; ++column) {
            const int level = sample(luma, stride, cell(row, column, width, height));
            // A cell near the middle is neither: better no code than a guess.
            if (level > threshold - contrast / 4 && level < threshold + contrast / 4) return std::nullopt;
            bits[row * kDataColumns + column - 2] = level > threshold;
        }
    }
    std::array<std::uint8_t, 12> bytes{};
    // Eight shifts fill each byte from its high bit down, matching the order in bits_of().
    for (int i = 0; i < 96; ++i)
        bytes[i / 8] = static_cast<std::uint8_t>((bytes[i / 8] << 1) | (bits[i] ? 1 : 0));
    std::uint32_t check = 0;
    for (int i = 0; i < 32; ++i) check = (check << 1) | (bits[96 + i] ? 1u : 0u);
    // Catches cells that were clear but wrong, and pictures without a strip that happened to pass
    // the contrast tests.
    if (crc32(bytes.data(), bytes.size()) != check) return std::nullopt;
    TimeCodeValue value;
    for (int i = 0; i < 8; ++i) value.capture_time_us = (value.capture_time_us << 8) | bytes[i];
    for (int i = 0; i < 4; ++i) value.frame_counter = (value.frame_counter << 8) | bytes[8 + i];
    return value;
}

}  // namespace velmo::tools
