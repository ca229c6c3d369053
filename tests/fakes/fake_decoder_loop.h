// The decoder loop's session and decoder, scripted and recording, on a virtual clock.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "session/decoder_loop.h"

namespace velmo::session::test {

class FakeLoopSession : public LoopSession {
public:
    StreamMode mode;
    SessionState state = SessionState::streaming;
    std::string message = "Streaming";
    std::int64_t now_ns = 1'000'000'000;
    int keyframe_requests = 0;
    int discards = 0;
    std::vector<std::string> discard_reasons;
    struct Record {
        std::string level, event;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    std::vector<Record> records;

    StreamMode stream_mode() const override { return mode; }
    void request_keyframe() override { ++keyframe_requests; }
    void discard_until_idr(const std::string& reason) override {
        ++discards;
        discard_reasons.push_back(reason);
    }
    void set_state(SessionState s, std::string m) override {
        state = s;
        message = std::move(m);
    }
    bool replace_state_if(SessionState expected, const std::string& expected_message, SessionState s,
                          std::string m) override {
        if (state != expected || message != expected_message) return false;
        set_state(s, std::move(m));
        return true;
    }
    void log(std::string_view level, std::string_view event, std::span<const LogField> fields) override {
        Record r{std::string(level), std::string(event), {}};
        for (const auto& f : fields) r.fields.emplace_back(std::string(f.key), std::string(f.value));
        records.push_back(std::move(r));
    }
    std::int64_t steady_ns() override { return now_ns; }
    std::size_t count(const std::string& event) const {
        std::size_t n = 0;
        for (const auto& r : records) n += r.event == event;
        return n;
    }
};

class FakeLoopDecoder : public decoder::LoopDecoder {
public:
    std::deque<std::string> configure_errors;  // "" succeeds; empty queue succeeds
    std::deque<std::string> reset_errors;
    std::deque<std::string> decode_errors;
    bool transform_lost_on_failure = false;
    bool has_transform = true;
    int configures = 0, resets = 0, recoveries = 0;
    std::vector<std::uint64_t> decoded;  // sequences
    std::vector<std::int64_t> submitted_ns;

    bool configure(const core::StreamConfig&, std::string& error) override {
        ++configures;
        return next(configure_errors, error);
    }
    bool reset_at_stream_boundary(std::string& error) override {
        ++resets;
        return next(reset_errors, error);
    }
    bool decode(core::AccessUnit unit, std::string& error) override {
        // A refused unit enters neither list, so decoded and submitted_ns stay the same length and
        // share their indexes. If the script also loses the transform, can_decode() stays false
        // until the test sets has_transform again.
        if (!next(decode_errors, error)) {
            if (transform_lost_on_failure) has_transform = false;
            return false;
        }
        decoded.push_back(unit.timing.sequence);
        submitted_ns.push_back(unit.timing.decode_submitted_ns);
        return true;
    }
    void recover_after_decode_failure() override { ++recoveries; }
    bool can_decode() const override { return has_transform; }

private:
    // One entry is used up per call. With {"lost"}, the first call returns false with error
    // "lost"; the second finds the queue empty and returns true with error cleared.
    static bool next(std::deque<std::string>& script, std::string& error) {
        error.clear();
        if (script.empty()) return true;
        error = script.front();
        script.pop_front();
        return error.empty();
    }
};

}  // namespace velmo::session::test
