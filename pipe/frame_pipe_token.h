// The per-start token of the frame pipe, for both ends: how it is written (the pipe's name, the
// camera's attribute and registry value) and read back, and whether a hello may be served.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pipe/frame_pipe_protocol.h"

namespace velmo::pipe {

// The device-interface registry value the receiver adds to its camera (REG_SZ, the token's text).
inline constexpr std::u16string_view kPipeTokenValueName = u"VelmoFramePipeToken";

// 32 upper-case hexadecimal digits; parse takes either case and nothing else.
std::u16string token_text(const PipeToken& token);
std::optional<PipeToken> parse_token(std::u16string_view text);

// The pipe of one camera start: the fixed name, a hyphen and the token's text.
std::u16string token_pipe_name(std::u16string_view fixed_name, const PipeToken& token);

// "camera_attributes", "device_interface_key" or "none".
std::string_view token_route_name(TokenRoute route);

// What the source's two reads found (either may be missing or malformed): the attribute first.
struct TokenFound {
    TokenRoute route = TokenRoute::none;
    PipeToken token{};
};
TokenFound choose_token(const std::optional<std::u16string>& from_attributes,
                        const std::optional<std::u16string>& from_interface_key);

// The server's answer to a hello on either of its pipes. The per-start pipe serves the right
// token only; the fixed name serves a source that found none, and only until a source has
// shown on this run that a token reaches it.
enum class HelloVerdict { serve, serve_fallback, refuse_wrong_token, refuse_token_on_fixed_name,
                          refuse_fallback_closed };
HelloVerdict check_hello(const FramePipeHello& hello, bool per_start_pipe, const PipeToken& expected,
                         bool fallback_closed);
// The record's "reason" for a refusal: "wrong_token", "token_on_fixed_name", "fallback_closed".
std::string_view refusal_reason(HelloVerdict verdict);

}  // namespace velmo::pipe
