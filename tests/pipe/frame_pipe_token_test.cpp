// The per-start token: its text, the pipe's name, which of the source's two reads counts, and
// which hellos each of the server's pipes serves.
#include "pipe/frame_pipe_token.h"

#include <gtest/gtest.h>

namespace velmo::pipe {
namespace {

PipeToken sample_token() {
    PipeToken token{};
    for (std::uint8_t i = 0; i < 16; ++i) token[i] = static_cast<std::uint8_t>(i * 17);
    return token;
}

TEST(FramePipeToken, TextAndPipeName) {
    const PipeToken token = sample_token();
    EXPECT_EQ(token_text(token), u"00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(token_pipe_name(u"\\\\.\\pipe\\VelmoVirtualCameraFrames-v1", token),
              u"\\\\.\\pipe\\VelmoVirtualCameraFrames-v1-00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(parse_token(u"00112233445566778899aabbccddeeff"), token);
    for (const std::u16string_view bad : {u"", u"00112233445566778899AABBCCDDEEF",
                                          u"00112233445566778899AABBCCDDEEFF0", u"0011223344556677 899AABBCCDDEEFF",
                                          u"00112233445566778899AABBCCDDEEFG", u"-0112233445566778899AABBCCDDEEFF"})
        EXPECT_FALSE(parse_token(bad)) << std::string(bad.begin(), bad.end());
}

TEST(FramePipeToken, TheAttributeComesFirstAndMalformedValuesCountAsMissing) {
    const std::u16string good = token_text(sample_token());
    const std::u16string other = u"FFEEDDCCBBAA99887766554433221100";
    const struct {
        const char* name;
        std::optional<std::u16string> attributes, key;
        TokenRoute route;
        std::u16string token;
    } rows[] = {
        {"both", good, other, TokenRoute::camera_attributes, good},
        {"key only", std::nullopt, other, TokenRoute::device_interface_key, other},
        {"malformed attribute", u"not a token", good, TokenRoute::device_interface_key, good},
        {"neither", std::nullopt, std::nullopt, TokenRoute::none, token_text(PipeToken{})},
        {"both malformed", u"x", u"", TokenRoute::none, token_text(PipeToken{})},
    };
    for (const auto& r : rows) {
        const TokenFound found = choose_token(r.attributes, r.key);
        EXPECT_EQ(found.route, r.route) << r.name;
        EXPECT_EQ(token_text(found.token), r.token) << r.name;
    }
    EXPECT_EQ(token_route_name(TokenRoute::camera_attributes), "camera_attributes");
    EXPECT_EQ(token_route_name(TokenRoute::device_interface_key), "device_interface_key");
    EXPECT_EQ(token_route_name(TokenRoute::none), "none");
}

TEST(FramePipeToken, EachPipeServesOnlyItsOwnHellos) {
    const PipeToken expected = sample_token();
    PipeToken near_miss = expected;
    near_miss[15] ^= 1;
    const FramePipeHello right{7, TokenRoute::camera_attributes, expected};
    const FramePipeHello wrong{7, TokenRoute::device_interface_key, near_miss};
    const FramePipeHello none{7, TokenRoute::none, {}};
    const FramePipeHello right_but_no_route{7, TokenRoute::none, expected};
    const struct {
        const char* name;
        FramePipeHello hello;
        bool per_start;
        bool fallback_closed;
        HelloVerdict verdict;
    } rows[] = {
        {"right token", right, true, false, HelloVerdict::serve},
        {"right token after the fallback closed", right, true, true, HelloVerdict::serve},
        {"one bit off", wrong, true, false, HelloVerdict::refuse_wrong_token},
        {"no token on the per-start pipe", none, true, false, HelloVerdict::refuse_wrong_token},
        {"the token's bytes without a route", right_but_no_route, true, false, HelloVerdict::refuse_wrong_token},
        {"no token on the fixed name", none, false, false, HelloVerdict::serve_fallback},
        {"no token once a token reached a source", none, false, true, HelloVerdict::refuse_fallback_closed},
        {"a token on the fixed name", right, false, false, HelloVerdict::refuse_token_on_fixed_name},
    };
    for (const auto& r : rows)
        EXPECT_EQ(check_hello(r.hello, r.per_start, expected, r.fallback_closed), r.verdict) << r.name;
    EXPECT_EQ(refusal_reason(HelloVerdict::refuse_wrong_token), "wrong_token");
    EXPECT_EQ(refusal_reason(HelloVerdict::refuse_fallback_closed), "fallback_closed");
    EXPECT_EQ(refusal_reason(HelloVerdict::serve), "");
}

}  // namespace
}  // namespace velmo::pipe
