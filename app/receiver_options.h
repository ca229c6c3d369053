// The receiver's command line: modes, options, help text and the texts of its failures.
// Platform-neutral: arguments arrive already split (CommandLineToArgvW on Windows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/session_options.h"

namespace velmo::app {

// Every option of the command line is one of the session's.
using ReceiverOptions = session::SessionOptions;

enum class LaunchMode { unregister_source, register_source, normal };

// The one-shot modes win over everything, removal before registration; no other argument
// is examined. arguments excludes the program name.
LaunchMode select_launch_mode(const std::vector<std::u16string>& arguments);
// --quiet beside a one-shot mode: no box, the result in the exit code and the log only (an
// uninstaller's silent run has nobody to click it).
bool quiet_one_shot(const std::vector<std::u16string>& arguments);

// An unsigned decimal port 1..65535 (leading white space and a sign accepted like strtoul).
std::optional<std::uint16_t> parse_port(std::u16string_view argument);

// Walks the arguments after the program name. With --help/-h sets help and returns the
// options parsed so far; on an error returns nothing with the error text.
std::optional<ReceiverOptions> parse_option_list(const std::vector<std::u16string>& arguments,
                                                 std::u16string_view executable_directory, bool& help,
                                                 std::string& error);

// The directory part of a module path: before the last \ or /, trailing separators removed,
// the root kept.
std::u16string parent_directory(std::u16string_view path);

// directory joined with name, with one separator.
std::u16string join_path(std::u16string_view directory, std::u16string_view name);

extern const char* const kHelpText;
// The box for a preview that cannot start: what it means and what to do, the failed stage and
// its code on the last line (the log keeps the stage text alone).
std::string renderer_failure_text(const std::string& stage_text);

// Exit codes of the normal mode.
inline constexpr int kExitOk = 0;
inline constexpr int kExitBadOptions = 2;
inline constexpr int kExitCom = 3;
inline constexpr int kExitMediaFoundation = 4;
inline constexpr int kExitWindowClass = 5;
inline constexpr int kExitWindowCreation = 6;
inline constexpr int kExitRenderer = 7;
inline constexpr int kExitUi = 9;
inline constexpr int kExitMessageLoop = 10;  // GetMessageW failed

}  // namespace velmo::app
