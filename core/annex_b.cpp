/*
 * Splits an H.264 buffer into NAL units at four-byte start codes and checks which units it holds
 * and in what order. Both validators run scan_annex_b first, which walks from one start code to
 * the next and records offsets into the caller's buffer. Each search alternates between skipping
 * blocks that hold no zero word and checking, word by word, the window where the skip stopped. The
 * search variants return the same position and differ only in how they skip.
 */
#include "core/annex_b.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define VELMO_HAVE_SSE2 1
#include <emmintrin.h>
#else
// Defined as 0 rather than left out, because start_code_search_available uses it in an ordinary
// expression.
#define VELMO_HAVE_SSE2 0
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#define VELMO_HAVE_AVX2_DISPATCH 1
#include <immintrin.h>
#endif

namespace velmo::core {

namespace {

constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;
constexpr std::uint8_t kNalIdr = 5;

// The bounds test comes first, so a q with fewer than four bytes left yields false without reading
// past the buffer.
bool is_start_code_at(const std::uint8_t* data, std::size_t size, std::size_t q) {
    return q + 4 <= size && data[q] == 0 && data[q + 1] == 0 && data[q + 2] == 0 && data[q + 3] == 1;
}

// A start code at q makes one of the 16-bit words at even positions q or q+1 zero, so the
// search only needs the zero words at even positions w, trying q = w - 1 and q = w. Zero
// words are rare in entropy-coded data (emulation prevention keeps 00 00 out of NAL bodies
// except before 03), so whole blocks without one are skipped with a few vector instructions.

// Returns the first even w' >= w (w even) that starts a block holding a zero word, or a
// position with less than a block left. Blocks are 64 bytes (SSE2) or 128 bytes (AVX2).
using BlockSkipper = std::size_t (*)(const std::uint8_t*, std::size_t, std::size_t);

#if VELMO_HAVE_SSE2
// The compare sets a 16-bit lane to all ones where the word is zero, so a non-zero mask means a
// zero word somewhere in these 64 bytes. Finding the exact place is left to the caller.
std::size_t skip_blocks_sse2(const std::uint8_t* data, std::size_t size, std::size_t w) {
    const __m128i zero = _mm_setzero_si128();
    for (; w + 64 <= size; w += 64) {
        const auto* p = reinterpret_cast<const __m128i*>(data + w);
        const __m128i z0 = _mm_cmpeq_epi16(_mm_loadu_si128(p), zero);
        const __m128i z1 = _mm_cmpeq_epi16(_mm_loadu_si128(p + 1), zero);
        const __m128i z2 = _mm_cmpeq_epi16(_mm_loadu_si128(p + 2), zero);
        const __m128i z3 = _mm_cmpeq_epi16(_mm_loadu_si128(p + 3), zero);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(z0, z1), _mm_or_si128(z2, z3))) != 0) break;
    }
    return w;
}
#endif

#if VELMO_HAVE_AVX2_DISPATCH
// The attribute compiles just this function for AVX2, so it must run only on a processor that has
// it; block_skipper does not check.
__attribute__((target("avx2"))) std::size_t skip_blocks_avx2(const std::uint8_t* data, std::size_t size,
                                                             std::size_t w) {
    const __m256i zero = _mm256_setzero_si256();
    for (; w + 128 <= size; w += 128) {
        const auto* p = reinterpret_cast<const __m256i*>(data + w);
        // The unsigned minimum of four lanes is zero exactly when one of them is, so one compare
        // covers all 128 bytes. A signed minimum would let 0x8000 hide a zero.
        const __m256i m01 = _mm256_min_epu16(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1));
        const __m256i m23 = _mm256_min_epu16(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3));
        const __m256i any = _mm256_cmpeq_epi16(_mm256_min_epu16(m01, m23), zero);
        if (_mm256_movemask_epi8(any) != 0) break;
    }
    return w;
}
#endif

// Skips nothing, so the caller checks every word itself.
std::size_t skip_blocks_portable(const std::uint8_t*, std::size_t, std::size_t w) {
    return w;
}

// A variant that was not compiled in ends up at the portable skipper, which leads to the same
// result.
BlockSkipper block_skipper(StartCodeSearch search) {
    switch (search) {
#if VELMO_HAVE_AVX2_DISPATCH
        case StartCodeSearch::avx2:
            return skip_blocks_avx2;
#endif
#if VELMO_HAVE_SSE2
        case StartCodeSearch::sse2:
            return skip_blocks_sse2;
#endif
        default:
            return skip_blocks_portable;
    }
}

StartCodeSearch fastest_start_code_search() {
#if VELMO_HAVE_AVX2_DISPATCH
    if (__builtin_cpu_supports("avx2")) return StartCodeSearch::avx2;
#endif
#if VELMO_HAVE_SSE2
    return StartCodeSearch::sse2;
#else
    return StartCodeSearch::portable;
#endif
}

// The tests against from keep out a start code that begins before the search. With from = 5 the
// search starts at w = 4: a start code at 4 is refused, while one at 5 is found at w = 6 as w - 1.
// The two candidates cannot both match, since byte w + 2 would have to be 1 and 0.
bool try_zero_word(const std::uint8_t* data, std::size_t size, std::size_t from, std::size_t w,
                   std::size_t& found) {
    if (w >= 1 && w - 1 >= from && is_start_code_at(data, size, w - 1)) {
        found = w - 1;
        return true;
    }
    if (w >= from && is_start_code_at(data, size, w)) {
        found = w;
        return true;
    }
    return false;
}

}  // namespace

bool start_code_search_available(StartCodeSearch search) {
    switch (search) {
        case StartCodeSearch::portable:
            return true;
        case StartCodeSearch::sse2:
            return VELMO_HAVE_SSE2 != 0;
        case StartCodeSearch::avx2:
#if VELMO_HAVE_AVX2_DISPATCH
            return __builtin_cpu_supports("avx2") != 0;
#else
            return false;
#endif
    }
    return false;
}

std::size_t find_four_byte_start_code(const std::uint8_t* data, std::size_t size, std::size_t from,
                                      StartCodeSearch search) {
    if (from >= size || size - from < 4) return size;
    const BlockSkipper skip_blocks = block_skipper(search);
    constexpr std::size_t kWindow = 128;  // at least one block of any skipper
    std::size_t w = from & ~static_cast<std::size_t>(1);
    std::size_t found = size;
    for (;;) {
        w = skip_blocks(data, size, w);
        // A zero word that stopped the skipper lies inside this window, so each round moves past
        // it even when it was not part of a start code.
        const std::size_t window_end = size - w > kWindow ? w + kWindow : size;
        for (; w + 1 < window_end; w += 2) {
            if (data[w] == 0 && data[w + 1] == 0 && try_zero_word(data, size, from, w, found)) return found;
        }
        // A start code's zero word is followed by at least one more byte, so a single leftover
        // byte cannot hide one.
        if (w + 1 >= size) return size;
    }
}

std::size_t find_four_byte_start_code(const std::uint8_t* data, std::size_t size, std::size_t from) {
    static const StartCodeSearch fastest = fastest_start_code_search();
    return find_four_byte_start_code(data, size, from, fastest);
}

// For 00 00 00 01 67 42 00 00 00 01 68 this records {7, 4, 2} and {8, 10, 1}. On failure scan may
// still hold the units found before the bad one.
bool scan_annex_b(std::span<const std::uint8_t> buffer, AnnexBScan& scan, std::string& error) {
    error.clear();
    scan = AnnexBScan{};
    const std::uint8_t* data = buffer.data();
    const std::size_t n = buffer.size();
    if (n < 5 || !is_start_code_at(data, n, 0)) {
        error = "Annex B payload must begin with a four-byte start code";
        return false;
    }
    std::size_t p = 0;
    for (;;) {
        const std::size_t h = p + 4;
        if (h >= n) {
            error = "empty NAL unit at end of Annex B payload";
            return false;
        }
        // The search starts after the header byte, so with two start codes in a row the second
        // one's first zero is taken as the header and refused as type 0.
        const std::size_t q = find_four_byte_start_code(data, n, h + 1);
        const auto type = static_cast<std::uint8_t>(data[h] & 0x1F);
        if (type == 0 || type >= 24) {
            error = "unsupported or invalid H.264 NAL unit type " + std::to_string(type);
            return false;
        }
        scan.units.push_back(NalUnitRef{type, h, q - h});
        scan.has_sps = scan.has_sps || type == kNalSps;
        scan.has_pps = scan.has_pps || type == kNalPps;
        scan.has_idr = scan.has_idr || type == kNalIdr;
        if (q == n) return true;
        p = q;
    }
}

bool validate_parameter_sets(std::span<const std::uint8_t> bytes, std::string& error) {
    AnnexBScan scan;
    if (!scan_annex_b(bytes, scan, error)) return false;
    // The last check alone would refuse all of these cases; the earlier ones pick a more specific
    // message.
    if (!scan.has_sps || !scan.has_pps) {
        error = "stream config must contain both SPS and PPS";
        return false;
    }
    if (scan.has_idr) {
        error = "stream config parameter-set payload must not contain an IDR";
        return false;
    }
    if (scan.units.size() != 2 || scan.units[0].type != kNalSps || scan.units[1].type != kNalPps) {
        error = "stream config must contain exactly SPS then PPS";
        return false;
    }
    return true;
}

bool validate_access_unit(std::span<const std::uint8_t> bytes, bool keyframe, AnnexBScan& scan,
                          std::string& error) {
    if (!scan_annex_b(bytes, scan, error)) return false;
    if (keyframe != scan.has_idr) {
        error = "keyframe flag does not match IDR NAL presence";
        return false;
    }
    // Only the first three units are fixed, so further units, such as more IDR slices, may follow.
    if (keyframe) {
        if (scan.units.size() < 3 || scan.units[0].type != kNalSps || scan.units[1].type != kNalPps ||
            scan.units[2].type != kNalIdr) {
            error = "IDR access unit must begin with SPS, PPS, then IDR";
            return false;
        }
    } else if (scan.has_sps || scan.has_pps) {
        error = "non-keyframe access unit contains SPS or PPS";
        return false;
    }
    return true;
}

}  // namespace velmo::core
