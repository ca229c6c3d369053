// The per-start token of the frame pipe, for both ends: how it is written (the camera's
// attribute) and read back, what of it names the pipe and what a hello carries, and whether a
// hello may be served.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pipe/frame_pipe_protocol.h"

namespace velmo::pipe {

// 64 upper-case hexadecimal digits; parse takes either case and nothing else.
std::u16string token_text(const PipeToken& token);
std::optional<PipeToken> parse_token(std::u16string_view text);

// The pipe of one camera start: the fixed base name, a hyphen and the text of the token's first
// half only. What any user can list of it tells nothing of the secret a hello must carry.
std::u16string token_pipe_name(std::u16string_view fixed_name, const PipeToken& token);
// The token's second half: what a hello carries, never written to a name or a log.
TokenSecret token_secret(const PipeToken& token);

// "camera_attributes" or "none".
std::string_view token_route_name(TokenRoute route);

// What the source's read of its activation's attributes found (missing or malformed: none).
struct TokenFound {
    TokenRoute route = TokenRoute::none;
    PipeToken token{};
};
TokenFound choose_token(const std::optional<std::u16string>& from_attributes);

// The server's answer to a hello on this start's pipe: only the start's own secret, brought by
// the camera's attributes, is served; whatever else comes is refused.
enum class HelloVerdict { serve, refuse_wrong_token, refuse_no_token };
HelloVerdict check_hello(const FramePipeHello& hello, const PipeToken& expected);
// The record's "reason" for a refusal: "wrong_token", "no_token"; "" for serve.
std::string_view refusal_reason(HelloVerdict verdict);

}  // namespace velmo::pipe
