// Arbitrary bytes through the receive buffer and every payload parser and validator: each call
// must give a message, "need more data" or one of the defined error texts, and nothing else.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/annex_b.h"
#include "core/stream_config.h"
#include "core/wire_message.h"
#include "core/wire_receive_buffer.h"

namespace {

using namespace velmo::core;

// Compared as whole strings. An error text that is added or reworded in the parsers has to be
// changed here too, or the first input that reaches it aborts the run.
constexpr std::string_view kExactTexts[] = {
    "wire magic is not VELM",
    "reserved header bits are non-zero",
    "unknown header flags",
    "payload exceeds 16 MiB safety limit",
    "wire receive buffer limit exceeded",
    "stream config is shorter than 28 bytes",
    "stream codec is not H264",
    "stream config contains unknown presentation metadata bits",
    "stream config contains a zero dimension or frame rate",
    "v1 PTS timescale must be 1000000",
    "stream config parameter-set length does not match payload",
    "clock sync response must contain exactly 24 bytes",
    "clock sync response has reversed phone timestamps",
    "Annex B payload must begin with a four-byte start code",
    "empty NAL unit at end of Annex B payload",
    "stream config must contain both SPS and PPS",
    "stream config parameter-set payload must not contain an IDR",
    "stream config must contain exactly SPS then PPS",
    "keyframe flag does not match IDR NAL presence",
    "IDR access unit must begin with SPS, PPS, then IDR",
    "non-keyframe access unit contains SPS or PPS",
};
// Prefixes that must be followed by a decimal number, the rejected value.
constexpr std::string_view kNumberedTexts[] = {
    "unsupported wire version ",
    "unknown message type ",
    "unsupported header size ",
    "unsupported or invalid H.264 NAL unit type ",
};

[[noreturn]] void fail(const char* what, const std::string& error) {
    std::fprintf(stderr, "fuzz invariant broken: %s: '%s'\n", what, error.c_str());
    std::abort();
}

// Holds a call to its contract both ways: success must leave error empty, and failure must give a
// listed text. "unknown message type 9" is accepted; the bare prefix, or one followed by "-1", is
// not, because at least one character must follow and all of them must be digits.
void expect_outcome(bool ok, const std::string& error, const char* what) {
    if (ok) {
        if (!error.empty()) fail(what, error);
        return;
    }
    for (auto text : kExactTexts)
        if (error == text) return;
    for (auto prefix : kNumberedTexts) {
        if (error.size() > prefix.size() && error.compare(0, prefix.size(), prefix) == 0 &&
            error.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            return;
    }
    fail(what, error);
}

// Sends a framed message to the parser for its type, as a receiver would. Types without a case
// here carry no payload rule to check and pass through.
void check_payload(const WireMessage& message) {
    std::string error;
    switch (static_cast<MessageType>(message.header.type)) {
        case MessageType::stream_config: {
            StreamConfig config;
            bool ok = parse_stream_config(message.payload, message.header.extra, config, error);
            expect_outcome(ok, error, "parse_stream_config");
            if (ok) {
                (void)describe_stream_config(config);
                // The order in which the arguments are evaluated does not matter: expect_outcome
                // takes error by reference and reads it only after the validator has returned.
                expect_outcome(validate_parameter_sets(config.parameter_sets, error), error,
                               "validate_parameter_sets");
            }
            break;
        }
        case MessageType::access_unit: {
            AnnexBScan scan;
            const bool ok = validate_access_unit(message.payload, (message.header.flags & kKeyframeFlag) != 0,
                                                 scan, error);
            expect_outcome(ok, error, "validate_access_unit");
            // Checked even when validation failed, so a partly filled scan must also hold only
            // non-empty units that end within the payload. In a 10-byte payload, a unit at offset
            // 6 may have at most 4 bytes.
            for (const auto& unit : scan.units)
                if (unit.offset + unit.size > message.payload.size() || unit.size == 0)
                    fail("unit bounds", error);
            break;
        }
        case MessageType::clock_sync_response: {
            ClockSample sample;
            expect_outcome(parse_clock_sample(message.payload, sample, error), error, "parse_clock_sample");
            break;
        }
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both control bytes are needed. With exactly two, input is empty: the receive loop is skipped
    // and the parsers below get an empty payload.
    if (size < 2) return 0;
    // The first two bytes pick the buffer limit and the chunk size, so limits and every
    // split of headers and payloads get exercised.
    const std::size_t limit = data[0] < 128 ? kWireReceiveLimit : 40 + data[0];
    // Ranges from 1 to 256 bytes, so it is never zero and the loop always advances. At 1, every
    // header and payload arrives split at each byte.
    const std::size_t chunk = 1 + data[1];
    const std::span<const std::uint8_t> input(data + 2, size - 2);

    // A first byte of 128 or more gives a limit of 168 to 295 bytes, low enough for ordinary
    // inputs to reach the refusal in append.
    WireReceiveBuffer buffer(limit);
    std::string error;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        const auto piece = input.subspan(at, std::min(chunk, input.size() - at));
        const std::size_t before = buffer.unconsumed();
        const bool appended = buffer.append(piece, error);
        expect_outcome(appended, error, "append");
        // A refused append must be all or nothing, at least in the number of bytes held.
        if (!appended && buffer.unconsumed() != before) fail("failed append changed the buffer", error);
        if (buffer.unconsumed() > buffer.limit()) fail("limit", error);
        // One piece can complete several messages, so the buffer is drained before the next
        // append; otherwise finished messages would count towards the limit.
        for (;;) {
            // No message means either that more bytes are needed or that the stream is broken.
            // Only error tells the two apart: it stays empty in the first case.
            auto message = buffer.next_message(error);
            if (!message) {
                if (!error.empty()) expect_outcome(false, error, "next_message");
                break;
            }
            if (message->payload.size() != message->header.payload_length) fail("payload length", error);
            check_payload(*message);
        }
        if (!error.empty()) break;  // the connection would be dropped here
    }

    // The raw bytes as payloads of every kind.
    AnnexBScan scan;
    // From here on, error and scan carry over from call to call. After a failure the old text is
    // still in error, so a following call that succeeds without clearing it is reported by
    // expect_outcome.
    expect_outcome(scan_annex_b(input, scan, error), error, "scan_annex_b");
    expect_outcome(validate_parameter_sets(input, error), error, "validate_parameter_sets");
    expect_outcome(validate_access_unit(input, (data[1] & 1) != 0, scan, error), error,
                   "validate_access_unit");
    StreamConfig config;
    // The control bytes serve a second time, as header values: the low four bits of the first are
    // the extra field, and the lowest bit of the second was the keyframe flag above. A first byte
    // of 131 gives a limit of 171 and an extra of 3.
    expect_outcome(parse_stream_config(input, data[0] & 15, config, error), error, "parse_stream_config");
    ClockSample sample;
    expect_outcome(parse_clock_sample(input, sample, error), error, "parse_clock_sample");
    return 0;
}
