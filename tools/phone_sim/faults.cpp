#include "tools/phone_sim/faults.h"

#include <charconv>
#include <string_view>

namespace velmo::tools {

namespace {

struct KindName {
    std::string_view name;
    Fault::Kind kind;
    bool needs_unit;
    bool needs_argument;
};

// A new kind needs a row here, a case in argument_is_valid if its argument has a fixed form, and
// an entry in fault_help.
constexpr KindName kKinds[] = {
    {"gap", Fault::Kind::sequence_gap, true, true},
    {"duplicate", Fault::Kind::duplicate, true, false},
    {"reorder", Fault::Kind::reorder, true, false},
    {"bad-magic", Fault::Kind::bad_magic, true, false},
    {"bad-version", Fault::Kind::bad_version, true, false},
    {"oversized", Fault::Kind::oversized, true, false},
    {"invalid-annexb", Fault::Kind::invalid_annex_b, true, false},
    {"keyframe-flag", Fault::Kind::keyframe_flag, true, false},
    {"remote-error", Fault::Kind::remote_error, true, true},
    {"rotate", Fault::Kind::rotate, true, true},
    {"resize", Fault::Kind::resize, true, true},
    {"no-config", Fault::Kind::no_config, false, false},
    {"clock-slow", Fault::Kind::clock_slow, false, true},
    {"clock-wrong", Fault::Kind::clock_wrong, false, false},
    {"clock-reversed", Fault::Kind::clock_reversed, false, false},
    {"close", Fault::Kind::close, true, false},
    {"stall", Fault::Kind::stall, true, true},
};

bool all_digits(std::string_view text) {
    // At most nine digits are accepted, so the largest value, 999999999, fits a 32-bit int.
    return !text.empty() && text.size() < 10 &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool argument_is_valid(Fault::Kind kind, std::string_view argument) {
    switch (kind) {
        case Fault::Kind::sequence_gap:
        case Fault::Kind::stall:
        case Fault::Kind::clock_slow:
            return all_digits(argument);
        case Fault::Kind::rotate:
            return argument.size() == 1 && argument[0] >= '0' && argument[0] <= '3';
        case Fault::Kind::resize: {
            // The split is at the first x: 640x480 passes, while 640x480x2 fails because its right
            // part, 480x2, is not all digits.
            const auto x = argument.find('x');
            return x != std::string_view::npos && all_digits(argument.substr(0, x)) &&
                   all_digits(argument.substr(x + 1));
        }
        // The text of remote-error is free-form; parse_fault has already made sure that it is not
        // empty.
        default:
            return true;
    }
}

}  // namespace

std::optional<Fault> parse_fault(const std::string& text, std::string& error) {
    error.clear();
    const std::string_view all(text);
    const std::size_t name_end = all.find_first_of("@:");
    const std::string_view name = all.substr(0, name_end);
    const KindName* kind = nullptr;
    for (const auto& k : kKinds)
        if (k.name == name) kind = &k;
    if (kind == nullptr) {
        std::string names;
        for (const auto& k : kKinds) names += (names.empty() ? "" : ", ") + std::string(k.name);
        error = "unknown fault '" + std::string(name) + "' (the faults: " + names + "; see --help)";
        return std::nullopt;
    }
    Fault fault{kind->kind, 0, {}};
    std::string_view rest = name_end == std::string_view::npos ? std::string_view{} : all.substr(name_end);
    if (kind->needs_unit) {
        if (rest.empty() || rest[0] != '@') {
            error = "fault '" + std::string(name) + "' needs @UNIT";
            return std::nullopt;
        }
        rest.remove_prefix(1);
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), fault.unit);
        if (ec != std::errc() || end == rest.data()) {
            error = "fault '" + text + "' has no valid unit number";
            return std::nullopt;
        }
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    }
    if (kind->needs_argument) {
        if (rest.size() < 2 || rest[0] != ':') {
            error = "fault '" + std::string(name) + "' needs :ARGUMENT";
            return std::nullopt;
        }
        fault.argument = std::string(rest.substr(1));
        if (!argument_is_valid(fault.kind, fault.argument)) {
            error = "fault '" + text + "' has a malformed argument";
            return std::nullopt;
        }
    } else if (!rest.empty()) {
        error = "fault '" + text + "' takes no argument";
        return std::nullopt;
    }
    return fault;
}

const char* fault_help() {
    return "  gap@N:K  duplicate@N  reorder@N  bad-magic@N  bad-version@N  oversized@N\n"
           "  invalid-annexb@N  keyframe-flag@N  remote-error@N:TEXT  rotate@N:QUARTER_TURNS\n"
           "  resize@N:WxH  no-config  clock-slow:MS  clock-wrong  clock-reversed  close@N\n"
           "  stall@N:MS\n"
           "  N counts access units from 0 within a connection.\n";
}

}  // namespace velmo::tools
