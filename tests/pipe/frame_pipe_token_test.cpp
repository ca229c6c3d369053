// The per-start token: its text, the pipe's name and the secret, what the source's read takes,
// which hellos the start's pipe serves, and the pipe's descriptor.
#include "pipe/frame_pipe_token.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmo::pipe {
namespace {

PipeToken sample_token() {
    PipeToken token{};
    for (std::uint8_t i = 0; i < 32; ++i) token[i] = static_cast<std::uint8_t>(i * 17 % 256);
    return token;
}

// The name shows the first half only; the second half, the secret, appears nowhere in it.
TEST(FramePipeToken, TextAndPipeName) {
    const PipeToken token = sample_token();
    const std::u16string text = token_text(token);
    EXPECT_EQ(text, u"00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F");
    const std::u16string name = token_pipe_name(u"\\\\.\\pipe\\VelmoVirtualCameraFrames-v1", token);
    EXPECT_EQ(name, u"\\\\.\\pipe\\VelmoVirtualCameraFrames-v1-00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(name.find(text.substr(32)), std::u16string::npos);
    const TokenSecret secret = token_secret(token);
    EXPECT_EQ(secret[0], 0x10);
    EXPECT_EQ(secret[15], 0x0F);
    std::u16string lower = text;
    for (auto& c : lower)
        if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
    EXPECT_EQ(parse_token(lower), token);
    const std::u16string old_length = text.substr(0, 32);
    for (const std::u16string& bad : {std::u16string(), old_length, text.substr(0, 63), text + u"0",
                                      u" " + text.substr(1), text.substr(0, 63) + u"G", u"-" + text.substr(1)})
        EXPECT_FALSE(parse_token(bad)) << std::string(bad.begin(), bad.end());
    // Two starts' tokens differ in both halves; so do their names.
    PipeToken other = token;
    other[0] ^= 0x80;
    EXPECT_NE(token_pipe_name(u"p", other), token_pipe_name(u"p", token));
}

TEST(FramePipeToken, OnlyAWellFormedAttributeCounts) {
    const std::u16string good = token_text(sample_token());
    const struct {
        const char* name;
        std::optional<std::u16string> attributes;
        TokenRoute route;
        std::u16string token;
    } rows[] = {
        {"the attribute", good, TokenRoute::camera_attributes, good},
        {"a malformed attribute", u"not a token", TokenRoute::none, token_text(PipeToken{})},
        {"last round's 32 digits", good.substr(0, 32), TokenRoute::none, token_text(PipeToken{})},
        {"no attribute", std::nullopt, TokenRoute::none, token_text(PipeToken{})},
    };
    for (const auto& r : rows) {
        const TokenFound found = choose_token(r.attributes);
        EXPECT_EQ(found.route, r.route) << r.name;
        EXPECT_EQ(token_text(found.token), r.token) << r.name;
    }
    EXPECT_EQ(token_route_name(TokenRoute::camera_attributes), "camera_attributes");
    EXPECT_EQ(token_route_name(TokenRoute::none), "none");
}

// What any user can see of a start (its pipe's name) is never enough to be served.
TEST(FramePipeToken, OnlyTheStartsOwnSecretIsServed) {
    const PipeToken expected = sample_token();
    TokenSecret near_miss = token_secret(expected);
    near_miss[15] ^= 1;
    TokenSecret name_half{};
    std::copy(expected.begin(), expected.begin() + 16, name_half.begin());
    const struct {
        const char* name;
        FramePipeHello hello;
        HelloVerdict verdict;
    } rows[] = {
        {"the start's secret", {7, TokenRoute::camera_attributes, token_secret(expected)}, HelloVerdict::serve},
        {"one bit off", {7, TokenRoute::camera_attributes, near_miss}, HelloVerdict::refuse_wrong_token},
        {"what the pipe's name shows", {7, TokenRoute::camera_attributes, name_half}, HelloVerdict::refuse_wrong_token},
        {"no token", {7, TokenRoute::none, {}}, HelloVerdict::refuse_no_token},
        {"the secret without a route", {7, TokenRoute::none, token_secret(expected)}, HelloVerdict::refuse_no_token},
    };
    for (const auto& r : rows) EXPECT_EQ(check_hello(r.hello, expected), r.verdict) << r.name;
    EXPECT_EQ(refusal_reason(HelloVerdict::refuse_wrong_token), "wrong_token");
    EXPECT_EQ(refusal_reason(HelloVerdict::refuse_no_token), "no_token");
    EXPECT_EQ(refusal_reason(HelloVerdict::serve), "");
}

// Frame Server's service SID gets read and write when known; a medium label always.
TEST(FramePipeToken, ThePipesDescriptor) {
    EXPECT_EQ(frame_pipe_sddl(u""), u"D:(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;OW)S:(ML;;NWNR;;;ME)");
    EXPECT_EQ(frame_pipe_sddl(u"S-1-5-80-1"), u"D:(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;OW)(A;;GRGW;;;S-1-5-80-1)S:(ML;;NWNR;;;ME)");
}

}  // namespace
}  // namespace velmo::pipe
