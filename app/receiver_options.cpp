#include "app/receiver_options.h"

#include <cerrno>
#include <cstdlib>

namespace velmo::app {

// A message box's text: proportional type and wrapped lines, so one short option a line.
const char* const kHelpText =
    "Velmo Windows receiver\n"
    "\n"
    "Options:\n"
    "--local-port N: the loopback port of the USB tunnel (default 57321)\n"
    "--device-port N: the Velmo app's port on the iPhone (default 57321)\n"
    "--iproxy PATH: another iproxy.exe than the one beside Velmo\n"
    "--idevice-id PATH: another idevice_id.exe than the one beside Velmo\n"
    "--udid UDID: the iPhone to use when several are attached\n"
    "--no-iproxy: use a tunnel that is already running\n"
    "--register-virtual-camera-source: register the virtual camera (as an administrator)\n"
    "--unregister-virtual-camera-source: remove the virtual camera (as an administrator)\n"
    "--quiet: with either of the two, no message box; the exit code tells how it ended\n"
    "--help: this text";

std::string renderer_failure_text(const std::string& stage_text) {
    return "Velmo cannot show its preview: it needs a graphics card (GPU) with Direct3D 11 video support, "
           "and this PC's graphics driver does not offer it. Update the graphics driver (from the PC's maker, "
           "or from AMD, Intel or NVIDIA), restart the PC and start Velmo again.\n\n" +
           stage_text;
}

namespace {

// Matches whole arguments, case included, at any position, even where another option's value would
// stand.
bool contains(const std::vector<std::u16string>& arguments, std::u16string_view flag) {
    for (const auto& a : arguments)
        if (a == flag) return true;
    return false;
}

std::string narrow(std::u16string_view text) {
    // For error texts that quote an argument: UTF-16 to UTF-8.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        // A high surrogate counts only together with the low one after it; a surrogate left alone
        // becomes U+FFFD below, so the output stays valid UTF-8.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment skips the second
            // half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        // One to four bytes by size, six bits in each byte after the first: U+20AC becomes E2 82
        // AC.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

bool quiet_one_shot(const std::vector<std::u16string>& arguments) {
    return contains(arguments, u"--quiet");
}

// Removal is tested first, so it wins when both flags are given.
LaunchMode select_launch_mode(const std::vector<std::u16string>& arguments) {
    if (contains(arguments, u"--unregister-virtual-camera-source")) return LaunchMode::unregister_source;
    if (contains(arguments, u"--register-virtual-camera-source")) return LaunchMode::register_source;
    return LaunchMode::normal;
}

std::optional<std::uint16_t> parse_port(std::u16string_view argument) {
    // The standard conversion over the text: digits beyond ASCII are not digits to it.
    std::string ascii;
    for (const char16_t c : argument) {
        if (c > 0x7F) return std::nullopt;
        ascii += static_cast<char>(c);
    }
    // strtoul sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(ascii.c_str(), &end, 10);
    // Refuses text without digits, anything left after the number as in "80x", zero, and values
    // that would be cut off in 16 bits.
    if (end == ascii.c_str() || errno == ERANGE || *end != '\0' || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Cuts at the last separator of either kind and drops repeated ones before it: "C:\a\\b.exe" gives
// "C:\a". A bare file name gives an empty string.
std::u16string parent_directory(std::u16string_view path) {
    const std::size_t last = path.find_last_of(u"\\/");
    if (last == std::u16string_view::npos) return {};
    std::u16string_view directory = path.substr(0, last);
    while (directory.size() > 1 && (directory.back() == u'\\' || directory.back() == u'/')) {
        directory.remove_suffix(1);
    }
    // Keep the root: "C:" becomes "C:\" and "\" stays.
    if (directory.empty() || (directory.size() == 2 && directory[1] == u':')) {
        return std::u16string(path.substr(0, last + 1));
    }
    return std::u16string(directory);
}

std::u16string join_path(std::u16string_view directory, std::u16string_view name) {
    std::u16string out(directory);
    // An empty directory adds no separator, so the name stays relative and does not point at the
    // root.
    if (!out.empty() && out.back() != u'\\' && out.back() != u'/') out += u'\\';
    out += name;
    return out;
}

// Nothing is returned on an error, with the text in error. The caller has to test help first, as
// options come back in that case too.
std::optional<ReceiverOptions> parse_option_list(const std::vector<std::u16string>& arguments,
                                                 std::u16string_view executable_directory, bool& help,
                                                 std::string& error) {
    help = false;
    error.clear();
    ReceiverOptions options;
    // The default paths are joined to the program's directory, so they do not depend on the
    // current one.
    options.iproxy_path = join_path(executable_directory, options.iproxy_path);
    options.idevice_id_path = join_path(executable_directory, options.idevice_id_path);
    bool idevice_id_given = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::u16string& name = arguments[i];
        if (name == u"--help" || name == u"-h") {
            // Stops at once: later arguments go unchecked, while an error before this point has
            // already returned.
            help = true;
            return options;
        }
        if (name == u"--no-iproxy") {
            options.use_iproxy = false;
            continue;
        }
        // Every option from here on takes a value, so this test comes before the name is looked
        // at.
        if (i + 1 >= arguments.size()) {
            error = "Missing value after " + narrow(name);
            return std::nullopt;
        }
        // Taken whatever it looks like: after --udid, even "--help" is the value.
        const std::u16string& value = arguments[++i];
        if (name == u"--local-port" || name == u"--device-port") {
            const auto port = parse_port(value);
            if (!port) {
                error = name == u"--local-port" ? "Invalid --local-port." : "Invalid --device-port.";
                return std::nullopt;
            }
            (name == u"--local-port" ? options.local_port : options.device_port) = *port;
        } else if (name == u"--iproxy") {
            options.iproxy_path = value;
            // The companion tool is expected beside the given one: "D:\t\iproxy.exe" leads to
            // "D:\t\idevice_id.exe". An explicit --idevice-id wins in either order, because the
            // flag blocks this line if it came earlier and its own branch overwrites the path if
            // it comes later.
            if (!idevice_id_given)
                options.idevice_id_path = join_path(parent_directory(value), u"idevice_id.exe");
        } else if (name == u"--idevice-id") {
            options.idevice_id_path = value;
            idevice_id_given = true;
        } else if (name == u"--udid") {
            options.udid = value;
        } else {
            error = "Unknown option: " + narrow(name);
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace velmo::app
