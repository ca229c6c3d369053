// The strict Annex B form the phone promises: four-byte start codes only, self-contained
// keyframes (SPS, PPS, IDR), no parameter sets in ordinary frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmo::core {

// One NAL unit inside a buffer it does not own.
struct NalUnitRef {
    std::uint8_t type = 0;   // low five bits of the NAL header byte
    std::size_t offset = 0;  // position of the NAL header byte (after its start code)
    std::size_t size = 0;    // header byte up to the next start code or the buffer's end

    bool operator==(const NalUnitRef&) const = default;
};

struct AnnexBScan {
    std::vector<NalUnitRef> units;  // in buffer order
    bool has_sps = false;
    bool has_pps = false;
    bool has_idr = false;
};

// Splits buffer at four-byte start codes in a single pass without copying. scan is cleared first.
bool scan_annex_b(std::span<const std::uint8_t> buffer, AnnexBScan& scan, std::string& error);

// Checks a stream configuration's parameter sets: exactly one SPS then one PPS.
bool validate_parameter_sets(std::span<const std::uint8_t> bytes, std::string& error);

// Checks one access unit against its header's keyframe flag.
bool validate_access_unit(std::span<const std::uint8_t> bytes, bool keyframe, AnnexBScan& scan,
                          std::string& error);

// First position q >= from where bytes q..q+3 are 00 00 00 01, or size when there is none.
// Uses the fastest search this processor supports.
std::size_t find_four_byte_start_code(const std::uint8_t* data, std::size_t size, std::size_t from);

// The same with a chosen search, so tests cover every variant whatever machine runs them.
enum class StartCodeSearch { portable, sse2, avx2 };
bool start_code_search_available(StartCodeSearch search);
std::size_t find_four_byte_start_code(const std::uint8_t* data, std::size_t size, std::size_t from,
                                      StartCodeSearch search);

}  // namespace velmo::core
