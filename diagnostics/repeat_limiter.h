// Keeps a failure that repeats with every frame from flooding the log, which is never
// truncated: of each text the first and every thirtieth pass, counted per text (so two texts
// that alternate fold as well as one), and at most kRecordsPerSecond pass in any second.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "diagnostics/record_budget.h"

namespace velmo {

class RepeatLimiter {
public:
    bool should_log(const std::string& text) {
        return should_log(text, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
    }
    bool should_log(const std::string& text, std::int64_t now_ns) {
        // Texts that never repeat (a counter in the message) must not grow the table for ever.
        if (repeats_.size() >= kMaxTexts && repeats_.find(text) == repeats_.end()) repeats_.clear();
        const std::uint64_t n = ++repeats_[text];
        if (n != 1 && n % 30 != 0) return false;
        return budget_.admit(now_ns);
    }

private:
    static constexpr std::size_t kMaxTexts = 64;
    std::map<std::string, std::uint64_t> repeats_;
    RecordBudget budget_;
};

}  // namespace velmo
