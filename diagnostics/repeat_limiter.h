// Keeps a failure that repeats with every frame from flooding the log, which is never
// truncated: the first and every thirtieth of identical consecutive texts pass.
#pragma once

#include <cstdint>
#include <string>

namespace velmo {

class RepeatLimiter {
public:
    bool should_log(const std::string& text) {
        if (text != last_) {
            last_ = text;
            repeats_ = 0;
        }
        ++repeats_;
        return repeats_ == 1 || repeats_ % 30 == 0;
    }

private:
    std::string last_;
    std::uint64_t repeats_ = 0;
};

}  // namespace velmo
