// A per-second budget of log records: whatever floods (a phone that sends errors as fast as it
// can, a failure whose text changes every time), no more than a fixed number of records of one
// kind reach the file in any second, and the count of those left out is kept for the next one
// that passes.
#pragma once

#include <cstdint>

namespace velmo {

inline constexpr int kRecordsPerSecond = 10;

class RecordBudget {
public:
    explicit RecordBudget(int per_second = kRecordsPerSecond) : per_second_(per_second) {}

    // Whether a record at now_ns (a steady clock) may be written.
    bool admit(std::int64_t now_ns) {
        if (now_ns - second_start_ns_ >= 1'000'000'000 || now_ns < second_start_ns_) {
            second_start_ns_ = now_ns;
            in_second_ = 0;
        }
        if (in_second_ >= per_second_) {
            ++omitted_;
            return false;
        }
        ++in_second_;
        return true;
    }
    // Records refused since the last call; the caller writes the count with the next record.
    std::uint64_t take_omitted() {
        const std::uint64_t n = omitted_;
        omitted_ = 0;
        return n;
    }
    std::uint64_t omitted() const { return omitted_; }

private:
    int per_second_;
    std::int64_t second_start_ns_ = INT64_MIN / 2;
    int in_second_ = 0;
    std::uint64_t omitted_ = 0;
};

}  // namespace velmo
