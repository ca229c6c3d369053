#include "session/recovery_records.h"

namespace velmo::session {

std::optional<RecoveryRecords::Record> RecoveryRecords::limited(const char* event, std::string detail,
                                                                const std::string& key) {
    Count& count = counts_[{event, key}];
    ++count.seen;
    if (count.seen != 1 && count.seen % kRecoveryRepeatEvery != 0) return std::nullopt;
    const std::uint64_t omitted = count.seen - count.written_at - 1;
    count.written_at = count.seen;
    return Record{event, std::move(detail), omitted};
}

std::optional<RecoveryRecords::Record> RecoveryRecords::session_started(const std::string& reason) {
    if (pending_) return std::nullopt;  // the same IDR ends both
    pending_ = true;
    pending_key_ = reason;
    return limited("recovery_started", reason, reason);
}

std::optional<RecoveryRecords::Record> RecoveryRecords::core_started(const std::string& detail) {
    if (!pending_) pending_key_ = detail;
    pending_ = true;
    return limited("recovery_started", detail, detail);
}

std::optional<RecoveryRecords::Record> RecoveryRecords::completed(const std::string& detail) {
    const std::string key = pending_ ? pending_key_ : std::string();
    pending_ = false;
    return limited("recovery_completed", detail, key);
}

}  // namespace velmo::session
