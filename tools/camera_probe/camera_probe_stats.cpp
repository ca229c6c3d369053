#include "tools/camera_probe/camera_probe_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/cli_args.h"

namespace velmo::tools {

namespace {

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

bool camera_matches(const CameraProbeOptions& options, std::string_view friendly_name,
                    std::string_view symbolic_link) {
    if (!options.symbolic_link.empty()) return same_letters(symbolic_link, options.symbolic_link);
    const std::string_view wanted = options.camera_name;
    if (friendly_name.size() < wanted.size() || !same_letters(friendly_name.substr(0, wanted.size()), wanted))
        return false;
    if (friendly_name.size() == wanted.size()) return true;
    const char next = friendly_name[wanted.size()];
    return next == ' ' || next == '(' || next == '[';
}

bool parse_camera_probe_options(const std::vector<std::string>& args, CameraProbeOptions& options, bool& help,
                                std::string& error) {
    help = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }
        if (i + 1 >= args.size()) {
            error = "Missing value after " + arg;
            return false;
        }
        const std::string& value = args[++i];
        if (arg == "--name") {
            if (value.empty()) {
                error = "Empty --name.";
                return false;
            }
            options.camera_name = value;
        } else if (arg == "--link") {
            if (value.empty()) {
                error = "Empty --link.";
                return false;
            }
            options.symbolic_link = value;
        } else if (arg == "--source") {
            const auto x = value.find('x');
            const auto w = x == std::string::npos ? std::nullopt : parse_unsigned(value.substr(0, x), 8192);
            const auto h = x == std::string::npos ? std::nullopt : parse_unsigned(value.substr(x + 1), 8192);
            if (!w || !h || *w == 0 || *h == 0) {
                error = "Invalid --source (WxH).";
                return false;
            }
            options.source_width = static_cast<std::uint32_t>(*w);
            options.source_height = static_cast<std::uint32_t>(*h);
        } else if (arg == "--rotation") {
            const auto n = parse_unsigned(value, 3);
            if (!n) {
                error = "Invalid --rotation (0 to 3).";
                return false;
            }
            options.rotation = static_cast<std::uint32_t>(*n);
        } else if (arg == "--mirror") {
            options.mirrored = value == "1";
        } else if (arg == "--phone-fps") {
            const auto n = parse_unsigned(value, 240);
            if (!n || *n == 0) {
                error = "Invalid --phone-fps (1 to 240).";
                return false;
            }
            options.phone_fps = static_cast<std::uint32_t>(*n);
        } else if (arg == "--seconds") {
            const auto n = parse_unsigned(value, 3600);
            if (!n || *n == 0) {
                error = "Invalid --seconds (1 to 3600).";
                return false;
            }
            options.seconds = static_cast<std::uint32_t>(*n);
        } else {
            error = "Unknown option: " + arg;
            return false;
        }
    }
    return true;
}

std::vector<std::uint8_t> picture_from_camera_frame(const std::uint8_t* luma, std::size_t stride,
                                                    std::uint32_t frame_width, std::uint32_t frame_height,
                                                    const CameraProbeOptions& options, std::uint32_t& width,
                                                    std::uint32_t& height) {
    // Zeroed first, so an empty result comes with a zero size.
    width = height = 0;
    const auto fit = vcam::camera_fit(options.source_width, options.source_height, options.rotation);
    if (!fit || frame_width != vcam::kCameraWidth || frame_height != vcam::kCameraHeight) return {};
    const auto& d = fit->destination;
    const std::uint32_t dw = d.right - d.left, dh = d.bottom - d.top;
    const bool quarter = options.rotation == 1 || options.rotation == 3;
    // Size as fitted into the frame, not the phone's own. For 1920x1080 with rotation 1 the area
    // is 657 to 1263, so dw is 606 and dh 1080, and the picture comes out 1080 wide and 606 high.
    width = quarter ? dh : dw;
    height = quarter ? dw : dh;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Where the picture's (x, y) went: turned clockwise, then mirrored.
            std::uint32_t u = x, v = y;
            switch (options.rotation) {
                case 1:
                    // With that 1080x606 picture, (0, 0) gives u = 605 and v = 0: its top left
                    // corner lies at the top right of the area.
                    u = height - 1 - y;
                    v = x;
                    break;
                case 2:
                    u = width - 1 - x;
                    v = height - 1 - y;
                    break;
                case 3:
                    u = y;
                    v = width - 1 - x;
                    break;
                default:
                    break;
            }
            // Mirroring comes after the turn, so it flips across the area's width dw, which
            // differs from the picture's width in a quarter turn.
            if (options.mirrored) u = dw - 1 - u;
            out[static_cast<std::size_t>(y) * width + x] =
                luma[static_cast<std::size_t>(d.top + v) * stride + d.left + u];
        }
    }
    return out;
}

std::optional<TimeCodeValue> read_camera_frame_code(const std::uint8_t* luma, std::size_t stride,
                                                    std::uint32_t frame_width, std::uint32_t frame_height,
                                                    const CameraProbeOptions& options) {
    // Tries one orientation on a copy of the options, so the caller's stay as they were.
    const auto read_as = [&](std::uint32_t rotation, bool mirrored) -> std::optional<TimeCodeValue> {
        CameraProbeOptions turned = options;
        turned.rotation = rotation;
        turned.mirrored = mirrored;
        std::uint32_t w = 0, h = 0;
        const auto picture = picture_from_camera_frame(luma, stride, frame_width, frame_height, turned, w, h);
        // Also empty for a frame that is not of the camera's size, so such a frame falls through
        // the tries to the direct read at the end.
        if (picture.empty()) return std::nullopt;
        return decode_time_code(picture.data(), w, w, h);
    };
    // The announced orientation goes first, so a run without turns needs one decode per picture;
    // the loops below try the other seven combinations.
    if (auto code = read_as(options.rotation, options.mirrored)) return code;
    for (std::uint32_t rotation = 0; rotation < 4; ++rotation) {
        for (const bool mirrored : {false, true}) {
            if (rotation == options.rotation && mirrored == options.mirrored) continue;
            if (auto code = read_as(rotation, mirrored)) return code;
        }
    }
    // A frame of another size than the camera's: as it lies.
    if (frame_width != vcam::kCameraWidth || frame_height != vcam::kCameraHeight)
        return decode_time_code(luma, stride, frame_width, frame_height);
    return std::nullopt;
}

// Samples about 32 points each way: at 1920x1080 the steps are 60 and 33. A side below 32 would
// give a step of 0, which the max raises to 1 so that the loop advances.
bool uniform_black(const std::uint8_t* luma, std::size_t stride, std::uint32_t width, std::uint32_t height) {
    if (luma == nullptr || width == 0 || height == 0) return false;
    // A grid of samples is enough: the placeholder is one flat colour.
    for (std::uint32_t y = 0; y < height; y += std::max<std::uint32_t>(1, height / 32))
        for (std::uint32_t x = 0; x < width; x += std::max<std::uint32_t>(1, width / 32))
            if (luma[static_cast<std::size_t>(y) * stride + x] > 24) return false;
    return true;
}

void CameraProbeStats::add(std::int64_t received_us, const std::optional<TimeCodeValue>& code, bool black) {
    // Stored for each picture, coded or not, so frame rate and jitter describe delivery and not
    // readability.
    received_.push_back(received_us);
    // The last counter is left alone here, so counters missed while no code was readable are
    // counted as lost at the next code.
    if (!code) {
        if (black) {
            ++placeholders_;
        } else {
            ++unreadable_;
        }
        return;
    }
    ++coded_;
    if (last_counter_ && code->frame_counter == *last_counter_) {
        ++repeats_;
    } else if (last_counter_ && code->frame_counter > *last_counter_ + counter_step_) {
        // With a step of 2 and a last counter of 10, 12 loses nothing and 16 loses 16 - 10 - 2 =
        // 4. A counter lower than the last is neither a repeat nor a loss.
        lost_ += code->frame_counter - *last_counter_ - counter_step_;
    }
    // Taken over even when it went backwards, so counting goes on from the new value.
    last_counter_ = code->frame_counter;
    // A repeated picture adds an age too, and a higher one, since its capture time stays while the
    // clock moves on.
    ages_ms_.push_back((static_cast<double>(received_us) - static_cast<double>(code->capture_time_us)) /
                       1000.0);
}

namespace {

// Sorts its own copy and interpolates between neighbours: for 10, 20, 30, 40 and p = 0.5 the rank
// is 1.5, which gives 25. The list must not be empty, since size() - 1 would wrap; the summary
// checks that first.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const double rank = p * static_cast<double>(values.size() - 1);
    const std::size_t low = static_cast<std::size_t>(rank);
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

}  // namespace

// Works through the whole stored history at each call, so the cost grows with the length of the
// run.
CameraProbeSummary CameraProbeStats::summary() const {
    CameraProbeSummary s;
    s.frames = received_.size();
    s.coded = coded_;
    s.repeats = repeats_;
    s.placeholders = placeholders_;
    s.lost = lost_;
    s.unreadable = unreadable_;
    if (received_.size() >= 2) {
        s.seconds = static_cast<double>(received_.back() - received_.front()) / 1e6;
        // Counts intervals, not pictures: 31 pictures over one second are 30 fps.
        if (s.seconds > 0) s.fps = static_cast<double>(received_.size() - 1) / s.seconds;
        double sum = 0, squares = 0;
        const std::size_t n = received_.size() - 1;
        for (std::size_t i = 1; i < received_.size(); ++i) {
            const double interval = static_cast<double>(received_[i] - received_[i - 1]) / 1000.0;
            sum += interval;
            squares += interval * interval;
        }
        const double mean = sum / static_cast<double>(n);
        // The standard deviation of the intervals: 30 and 40 ms have mean 35 and mean square 1250,
        // so the root of 1250 - 1225 gives 5 ms. The max keeps a rounding error just below zero
        // out of the root.
        s.interval_jitter_ms = std::sqrt(std::max(0.0, squares / static_cast<double>(n) - mean * mean));
    }
    if (!ages_ms_.empty()) {
        s.age_p50_ms = percentile(ages_ms_, 0.50);
        s.age_p95_ms = percentile(ages_ms_, 0.95);
    }
    return s;
}

std::string camera_probe_json(const CameraProbeSummary& s) {
    char text[512];
    const auto age = [](const std::optional<double>& v) {
        char out[32];
        // Without a single coded picture there is no age, and JSON null keeps that apart from an
        // age of 0.
        if (!v) return std::string("null");
        std::snprintf(out, sizeof out, "%.3f", *v);
        return std::string(out);
    };
    // Leaves the object open after a comma; the two ages and the closing brace are added below.
    std::snprintf(text, sizeof text,
                  "{\"frames\":%llu,\"seconds\":%.3f,\"fps\":%.3f,\"interval_jitter_ms\":%.3f,\"coded\":%llu,"
                  "\"repeats\":%llu,\"placeholders\":%llu,\"lost\":%llu,\"unreadable\":%llu,",
                  static_cast<unsigned long long>(s.frames), s.seconds, s.fps, s.interval_jitter_ms,
                  static_cast<unsigned long long>(s.coded), static_cast<unsigned long long>(s.repeats),
                  static_cast<unsigned long long>(s.placeholders), static_cast<unsigned long long>(s.lost),
                  static_cast<unsigned long long>(s.unreadable));
    return std::string(text) + "\"age_p50_ms\":" + age(s.age_p50_ms) +
           ",\"age_p95_ms\":" + age(s.age_p95_ms) + "}";
}

}  // namespace velmo::tools
