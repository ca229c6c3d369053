#include "pipe/frame_pipe_token.h"

#include <algorithm>
#include <tuple>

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
bool same_secret(const TokenSecret& a, const TokenSecret& b) {
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

template <std::size_t N>
std::u16string hex(const std::uint8_t* bytes) {
    std::u16string text;
    text.reserve(N * 2);
    for (std::size_t i = 0; i < N; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xF]);
    }
    return text;
}

}  // namespace

std::u16string token_text(const PipeToken& token) {
    return hex<std::tuple_size_v<PipeToken>>(token.data());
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
    return std::u16string(fixed_name) + u"-" + hex<kTokenNameBytes>(token.data());
}

TokenSecret token_secret(const PipeToken& token) {
    TokenSecret secret{};
    std::copy(token.begin() + kTokenNameBytes, token.end(), secret.begin());
    return secret;
}

std::string_view token_route_name(TokenRoute route) {
    return route == TokenRoute::camera_attributes ? "camera_attributes" : "none";
}

TokenFound choose_token(const std::optional<std::u16string>& from_attributes) {
    if (from_attributes) {
        if (const auto token = parse_token(*from_attributes)) return {TokenRoute::camera_attributes, *token};
    }
    return {};
}

HelloVerdict check_hello(const FramePipeHello& hello, const PipeToken& expected) {
    if (hello.route != TokenRoute::camera_attributes) return HelloVerdict::refuse_no_token;
    return same_secret(hello.token, token_secret(expected)) ? HelloVerdict::serve : HelloVerdict::refuse_wrong_token;
}

std::string_view refusal_reason(HelloVerdict verdict) {
    switch (verdict) {
        case HelloVerdict::refuse_wrong_token: return "wrong_token";
        case HelloVerdict::refuse_no_token: return "no_token";
        case HelloVerdict::serve: break;
    }
    return "";
}

}  // namespace velmo::pipe
