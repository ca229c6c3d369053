// What the session's log says of recoveries (the decode queue waiting for the next IDR). The
// receiver core announces the recoveries it starts and every IDR that ends one; the session and
// the decoder thread start others themselves (a new connection, a new configuration, a decoder
// failure, a restart), which the log must show too, so that every "recovery_completed" has its
// "recovery_started". Starts that come while one is pending wait for the same IDR and write
// nothing. While the same recovery repeats without a picture shown in between (a decoder that
// cannot be configured fails at every IDR), its records pass the first and every 30th time, with
// the count of those left out. Not thread-safe: the session guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace velmo::session {

class RecoveryRecords {
public:
    struct Record {
        const char* event;  // "recovery_started" or "recovery_completed"
        std::string detail;
        std::uint64_t omitted = 0;  // records of this kind left out since the last one written
    };

    // The session or the decoder thread made the queue wait for an IDR, for reason.
    std::optional<Record> session_started(const std::string& reason);
    // The core's own "recovery_started", with its detail.
    std::optional<Record> core_started(const std::string& detail);
    // The core's "recovery_completed": the IDR that ends the pending recovery.
    std::optional<Record> completed(const std::string& detail);
    // A picture reached the preview: recoveries are no longer repeating.
    void picture_shown() { counts_.clear(); }

private:
    std::optional<Record> limited(const char* event, std::string detail, const std::string& key);

    bool pending_ = false;
    std::string pending_key_;  // the reason of the pending recovery
    struct Count {
        std::uint64_t seen = 0;
        std::uint64_t written_at = 0;  // seen when the last record was written
    };
    std::map<std::pair<std::string, std::string>, Count> counts_;  // (event, reason) since the last picture
};

inline constexpr std::uint64_t kRecoveryRepeatEvery = 30;

}  // namespace velmo::session
