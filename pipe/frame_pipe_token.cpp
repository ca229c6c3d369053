#include "pipe/frame_pipe_token.h"

namespace velmo::pipe {

namespace {

constexpr char16_t kDigits[] = u"0123456789ABCDEF";

int digit_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// Every byte is looked at whatever the first difference: the time taken tells nothing.
bool same_token(const PipeToken& a, const PipeToken& b) {
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

std::u16string token_text(const PipeToken& token) {
    std::u16string text;
    text.reserve(token.size() * 2);
    for (std::uint8_t byte : token) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return text;
}

std::optional<PipeToken> parse_token(std::u16string_view text) {
    PipeToken token{};
    if (text.size() != token.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const int high = digit_value(text[2 * i]), low = digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        token[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return token;
}

std::u16string token_pipe_name(std::u16string_view fixed_name, const PipeToken& token) {
    return std::u16string(fixed_name) + u"-" + token_text(token);
}

std::string_view token_route_name(TokenRoute route) {
    switch (route) {
        case TokenRoute::camera_attributes: return "camera_attributes";
        case TokenRoute::device_interface_key: return "device_interface_key";
        case TokenRoute::none: break;
    }
    return "none";
}

TokenFound choose_token(const std::optional<std::u16string>& from_attributes,
                        const std::optional<std::u16string>& from_interface_key) {
    if (from_attributes) {
        if (const auto token = parse_token(*from_attributes)) return {TokenRoute::camera_attributes, *token};
    }
    if (from_interface_key) {
        if (const auto token = parse_token(*from_interface_key)) return {TokenRoute::device_interface_key, *token};
    }
    return {};
}

HelloVerdict check_hello(const FramePipeHello& hello, bool per_start_pipe, const PipeToken& expected,
                         bool fallback_closed) {
    if (per_start_pipe) {
        return hello.route != TokenRoute::none && same_token(hello.token, expected) ? HelloVerdict::serve
                                                                                     : HelloVerdict::refuse_wrong_token;
    }
    // A source that holds a token never needs the fixed name: whoever sends one there is not ours.
    if (hello.route != TokenRoute::none) return HelloVerdict::refuse_token_on_fixed_name;
    return fallback_closed ? HelloVerdict::refuse_fallback_closed : HelloVerdict::serve_fallback;
}

std::string_view refusal_reason(HelloVerdict verdict) {
    switch (verdict) {
        case HelloVerdict::refuse_wrong_token: return "wrong_token";
        case HelloVerdict::refuse_token_on_fixed_name: return "token_on_fixed_name";
        case HelloVerdict::refuse_fallback_closed: return "fallback_closed";
        case HelloVerdict::serve:
        case HelloVerdict::serve_fallback: break;
    }
    return "";
}

}  // namespace velmo::pipe
