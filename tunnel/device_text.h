// The texts of the USB tunnel that need no platform: argument quoting for the Windows
// command-line parsers, idevice_id output parsing, UDID rules and the command lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tunnel {

// Without leading and trailing space, tab, CR and LF (nothing else counts as white space).
std::string trim_ascii_whitespace(std::string_view bytes);

// Quotes one argument so that CommandLineToArgvW and the C runtime give back exactly `text`.
// Always quoted, even without spaces.
std::u16string quote_argument(std::u16string_view text);

// Non-empty, and only characters for which iswalnum holds, or the hyphen-minus.
bool is_valid_udid(std::u16string_view udid);

// The UDIDs in `idevice_id -l` output: one per line, trimmed, each byte widened by sign
// extension, invalid lines skipped silently, duplicates dropped, first-seen order kept.
std::vector<std::u16string> parse_device_list(std::string_view output);

// The text for a discovery run that exited with a non-zero code.
std::string discovery_failed_text(std::uint32_t exit_code, std::string_view trimmed_output);

// iproxy's command line: quoted path, optionally -u and the quoted UDID, -s 127.0.0.1 (listen on
// loopback only), --owner-pid and the receiver's own process id (serve nobody else), then both
// ports.
std::u16string iproxy_command_line(std::u16string_view iproxy_path, std::u16string_view udid,
                                   std::uint16_t local_port, std::uint16_t device_port, std::uint32_t owner_pid);

// The text for an iproxy that ended within its first 250 ms.
std::string iproxy_exited_text(std::uint32_t exit_code, std::uint16_t local_port);

}  // namespace velmo::tunnel
