#include "tunnel/device_text.h"

#include <algorithm>
#include <cwctype>

namespace velmo::tunnel {

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Decimal digits are ASCII, so widening each char by itself gives the same digits in UTF-16.
std::u16string decimal16(std::uint32_t value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

}  // namespace

std::string trim_ascii_whitespace(std::string_view bytes) {
    // The range is half open: input of nothing but white space ends with begin equal to end and
    // gives an empty string.
    std::size_t begin = 0;
    std::size_t end = bytes.size();
    while (begin < end && is_ascii_space(bytes[begin])) ++begin;
    while (end > begin && is_ascii_space(bytes[end - 1])) --end;
    return std::string(bytes.substr(begin, end - begin));
}

std::u16string quote_argument(std::u16string_view text) {
    std::u16string result = u"\"";
    std::size_t backslashes = 0;
    for (const char16_t c : text) {
        if (c == u'\\') {
            ++backslashes;
        } else if (c == u'"') {
            // A run of backslashes before a quote is doubled, plus one to escape the quote itself:
            // one backslash and a quote become three backslashes and a quote.
            result.append(2 * backslashes + 1, u'\\');
            result += c;
            backslashes = 0;
        } else {
            // Before any other character backslashes are literal, so the held run is written
            // unchanged.
            result.append(backslashes, u'\\');
            result += c;
            backslashes = 0;
        }
    }
    // Backslashes before the closing quote must be doubled or they would escape it.
    result.append(2 * backslashes, u'\\');
    result += u'"';
    return result;
}

bool is_valid_udid(std::u16string_view udid) {
    if (udid.empty()) return false;
    return std::all_of(udid.begin(), udid.end(), [](char16_t c) {
        return c == u'-' || std::iswalnum(static_cast<std::wint_t>(c)) != 0;
    });
}

std::vector<std::u16string> parse_device_list(std::string_view output) {
    std::vector<std::u16string> udids;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = output.find('\n', start);
        // Trimming also removes the CR of a CRLF line end. A last line without a newline is still
        // read, because the loop ends only after handling it.
        const std::string line = trim_ascii_whitespace(
            output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty()) {
            std::u16string wide;
            // Byte by byte with sign extension: 0x80..0xFF become U+FF80..U+FFFF.
            for (const char c : line)
                wide += static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(c)));
            if (is_valid_udid(wide) && std::find(udids.begin(), udids.end(), wide) == udids.end()) {
                udids.push_back(std::move(wide));
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return udids;
}

std::string discovery_failed_text(std::uint32_t exit_code, std::string_view trimmed_output) {
    std::string text =
        "Apple device discovery failed. Install or repair Apple Devices/iTunes (Apple Mobile Device "
        "Support), then "
        "unlock and trust the iPhone. idevice_id exited with code " +
        std::to_string(exit_code);
    if (!trimmed_output.empty()) {
        text += ": ";
        text += trimmed_output;
    }
    return text;
}

std::u16string iproxy_command_line(std::u16string_view iproxy_path, std::u16string_view udid,
                                   std::uint16_t local_port, std::uint16_t device_port, std::uint32_t owner_pid) {
    std::u16string line = quote_argument(iproxy_path);
    if (!udid.empty()) {
        line += u" -u ";
        line += quote_argument(udid);
    }
    // iproxy binds every interface unless told otherwise (its help says 127.0.0.1, its code
    // does not), which would offer the phone's port to the network.
    line += u" -s 127.0.0.1";
    // Loopback is every session's: our patched iproxy serves only the process that started it.
    line += u" --owner-pid ";
    for (const char c : std::to_string(owner_pid)) line += static_cast<char16_t>(c);
    line += u' ';
    line += decimal16(local_port);
    line += u' ';
    line += decimal16(device_port);
    return line;
}

std::string iproxy_exited_text(std::uint32_t exit_code, std::uint16_t local_port) {
    return "iproxy exited immediately with code " + std::to_string(exit_code) +
           ". Verify Apple Mobile Device Support, USB trust, and that no other process is using local port " +
           std::to_string(local_port) + ".";
}

}  // namespace velmo::tunnel
