// Big-endian (network order) reads and writes used by every wire structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmo::core {

// Reads an unsigned big-endian integer of N bytes at p; the caller guarantees N readable bytes.
template <typename T, std::size_t N = sizeof(T)>
constexpr T read_be(const std::uint8_t* p) {
    T value = 0;
    for (std::size_t i = 0; i < N; ++i) value = static_cast<T>((value << 8) | p[i]);
    return value;
}

// Appends the N low bytes of value to out, most significant first.
template <typename T, std::size_t N = sizeof(T)>
void append_be(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t i = N; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace velmo::core
