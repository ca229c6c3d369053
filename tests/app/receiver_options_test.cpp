#include "app/receiver_options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/crash_dumps.h"
#include "app/instance_rules.h"
#include "app/preview_layout.h"
#include "ui/ui_protocol.h"

namespace velmo::app {
namespace {

using Args = std::vector<std::u16string>;
const std::u16string kDir = u"C:\\Program Files\\Velmo";

// Fixes the executable's directory, and takes error before help although parse_option_list wants
// them the other way round.
std::optional<ReceiverOptions> parse(const Args& args, std::string& error, bool& help) {
    return parse_option_list(args, kDir, help, error);
}

TEST(LaunchMode, OneShotFlagsWinInOrder) {
    EXPECT_EQ(select_launch_mode({}), LaunchMode::normal);
    EXPECT_EQ(select_launch_mode({u"--register-virtual-camera-source", u"--help"}),
              LaunchMode::register_source);
    EXPECT_EQ(
        select_launch_mode({u"--register-virtual-camera-source", u"--unregister-virtual-camera-source"}),
        LaunchMode::unregister_source);
    // The mode is settled without validating the other arguments: neither the unknown option nor
    // the port flag lacking its value gets in the way.
    EXPECT_EQ(select_launch_mode({u"--bogus", u"--unregister-virtual-camera-source", u"--local-port"}),
              LaunchMode::unregister_source);
    EXPECT_EQ(select_launch_mode({u"--Register-Virtual-Camera-Source"}), LaunchMode::normal)
        << "case-sensitive";
}

TEST(ParseOptions, DefaultsAreFullPathsBesideTheExecutable) {
    std::string error;
    // Starts as true so that the later check proves the parser resets it.
    bool help = true;
    const auto options = parse({}, error, help);
    ASSERT_TRUE(options);
    EXPECT_FALSE(help);
    EXPECT_EQ(options->local_port, 57321);
    EXPECT_EQ(options->device_port, 57321);
    EXPECT_TRUE(options->use_iproxy);
    EXPECT_EQ(options->iproxy_path, u"C:\\Program Files\\Velmo\\iproxy.exe");
    EXPECT_EQ(options->idevice_id_path, u"C:\\Program Files\\Velmo\\idevice_id.exe");
    EXPECT_EQ(options->udid, u"");
}

TEST(ParseOptions, ValuesAndToolPaths) {
    std::string error;
    bool help = false;
    // Ports 1 and 65535 are the ends of the accepted range. --no-iproxy takes no value; were it to
    // consume one, --udid would be swallowed and abc-1 read as an option.
    auto o = parse({u"--no-iproxy", u"--udid", u"abc-1", u"--local-port", u"1", u"--device-port", u"65535"},
                   error, help);
    ASSERT_TRUE(o) << error;
    EXPECT_FALSE(o->use_iproxy);
    EXPECT_EQ(o->udid, u"abc-1");
    EXPECT_EQ(o->local_port, 1);
    EXPECT_EQ(o->device_port, 65535);

    // Naming only iproxy also moves the idevice_id default into that tool's directory, here from
    // kDir to D:\tools.
    o = parse({u"--iproxy", u"D:\\tools\\iproxy.exe"}, error, help);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->idevice_id_path, u"D:\\tools\\idevice_id.exe");
    // An explicit --idevice-id must survive in either order, so the path derived from --iproxy may
    // not overwrite one given earlier.
    for (const Args& args : {Args{u"--iproxy", u"D:\\x\\iproxy.exe", u"--idevice-id", u"E:\\id.exe"},
                             Args{u"--idevice-id", u"E:\\id.exe", u"--iproxy", u"D:\\x\\iproxy.exe"}}) {
        o = parse(args, error, help);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->idevice_id_path, u"E:\\id.exe");
        EXPECT_EQ(o->iproxy_path, u"D:\\x\\iproxy.exe");
    }
}

TEST(ParseOptions, ErrorsAndHelp) {
    // An unrecognised argument in last place is reported as missing its value, and as unknown when
    // something follows it. A lone --local-port=5 therefore yields the missing-value text: the
    // equals form is not split. Messages are UTF-8, which turns U+00E9 into the bytes C3 A9.
    const struct {
        Args args;
        const char* error;
    } cases[] = {
        {{u"--local-port", u"0"}, "Invalid --local-port."},
        {{u"--local-port", u"65536"}, "Invalid --local-port."},
        {{u"--local-port", u"12ab"}, "Invalid --local-port."},
        {{u"--local-port", u""}, "Invalid --local-port."},
        {{u"--local-port", u"99999999999999999999999"}, "Invalid --local-port."},
        {{u"--device-port", u"-1"}, "Invalid --device-port."},
        {{u"--local-port"}, "Missing value after --local-port"},
        {{u"--no-iproxy", u"stray"}, "Missing value after stray"},
        {{u"stray", u"--no-iproxy"}, "Unknown option: stray"},
        {{u"--LOCAL-PORT", u"5"}, "Unknown option: --LOCAL-PORT"},
        {{u"--local-port=5"}, "Missing value after --local-port=5"},
        {{u"--udid", u"x", u"\u00e9t\u00e9"}, "Missing value after \xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        std::string error;
        bool help = false;
        EXPECT_FALSE(parse(c.args, error, help)) << c.error;
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    bool help = false;
    // A leading space and plus sign are accepted before the digits, and -h ends parsing
    // successfully, so --bogus is never reported.
    EXPECT_TRUE(parse({u"--local-port", u" +80", u"-h", u"--bogus"}, error, help));
    EXPECT_TRUE(help) << "help stops parsing before the bad option";
    EXPECT_EQ(parse_port(u" +80"), 80);
    EXPECT_EQ(parse_port(u"\u0661"), std::nullopt) << "only ASCII digits";
}

TEST(ParseOptions, ParentDirectory) {
    EXPECT_EQ(parent_directory(u"C:\\Velmo\\velmo_preview.exe"), u"C:\\Velmo");
    EXPECT_EQ(parent_directory(u"C:\\velmo_preview.exe"), u"C:\\");
    EXPECT_EQ(parent_directory(u"C:\\Velmo\\\\velmo_preview.exe"), u"C:\\Velmo");
    EXPECT_EQ(parent_directory(u"/opt/velmo/velmo_preview.exe"), u"/opt/velmo");
    EXPECT_EQ(parent_directory(u"velmo_preview.exe"), u"");
    // The root already ends in a separator, so joining must not add a second one.
    EXPECT_EQ(join_path(u"C:\\", u"ui"), u"C:\\ui");
}

// For a message box: one option a line, none longer than a box shows unwrapped, every sentence
// finished.
TEST(HelpText, OneShortOptionALine) {
    const std::string help = kHelpText;
    EXPECT_EQ(help.substr(0, 33), "Velmo Windows receiver\n\nOptions:\n");
    EXPECT_NE(help.back(), '\n');
    EXPECT_NE(help.find("\n--no-iproxy: use a tunnel that is already running\n"), std::string::npos);
    EXPECT_NE(help.find("\n--quiet: with either of the two, no message box; the exit code tells how it ended\n"),
              std::string::npos);
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 90u) << line;
        if (line.rfind("--", 0) == 0) {
            EXPECT_NE(line.find(": "), std::string::npos) << line;
        }
    }
    const std::string box = renderer_failure_text("query D3D11 video device failed (0x80004002)");
    EXPECT_NE(box.find("Update the graphics driver"), std::string::npos);
    EXPECT_EQ(box.substr(box.rfind('\n') + 1), "query D3D11 video device failed (0x80004002)") << "the stage last";
}

// The window opens at its size for the DPI unless the monitor's work area is smaller, centred in
// it; it can be made no smaller than the panel and a usable preview need.
TEST(PreviewLayout, TheWindowFitsTheWorkArea) {
    const struct {
        const char* name;
        PixelRect work;
        unsigned dpi;
        WindowPlacement first, least;
    } cases[] = {
        {"a large monitor", {0, 0, 1920, 1160}, 96, {320, 170, 1280, 820}, {0, 0, 800, 560}},
        {"a 1366 x 768 laptop", {0, 0, 1366, 728}, 96, {43, 0, 1280, 728}, {0, 0, 800, 560}},
        {"1280 x 720", {0, 0, 1280, 680}, 96, {0, 0, 1280, 680}, {0, 0, 800, 560}},
        {"1366 x 768 at 125 %", {0, 0, 1366, 728}, 120, {0, 0, 1366, 728}, {0, 0, 1000, 700}},
        {"tiny at 200 %", {100, 50, 1124, 818}, 192, {100, 50, 1024, 768}, {0, 0, 1024, 768}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(initial_window_placement(c.work, c.dpi), c.first);
        EXPECT_EQ(minimum_window_size(c.work, c.dpi), c.least);
    }
}

TEST(PreviewLayout, DefaultRectAndPlacement) {
    // Margins are 18 at the sides, 84 above and 114 below: 1264 - 18 = 1246 and 781 - 114 = 667.
    EXPECT_EQ(default_preview_rect(1264, 781), (PixelRect{18, 84, 1246, 667}));
    // Tiny client areas never invert the rectangle.
    EXPECT_EQ(default_preview_rect(10, 10), (PixelRect{18, 84, 18, 84}));
    const auto tiny = place_preview(default_preview_rect(10, 10));
    EXPECT_EQ(tiny.width, 0);
    EXPECT_EQ(tiny.height, 0);
    EXPECT_FALSE(tiny.rounded);
    const auto thin = place_preview(PixelRect{18, 84, 19, 84});
    EXPECT_EQ(thin.width, 1);
    EXPECT_FALSE(thin.rounded) << "a side below 1 pixel has no region";
    const auto normal = place_preview(default_preview_rect(1264, 781));
    EXPECT_EQ(normal.x, 18);
    EXPECT_EQ(normal.width, 1228);
    EXPECT_EQ(normal.height, 583);
    EXPECT_TRUE(normal.rounded);
    // Scaled by the window's DPI; 96 gives the figures above, and the page's rectangle agrees.
    for (const unsigned dpi : {96u, 120u, 144u, 192u}) {
        struct Client {
            int cx, cy;
        };
        for (const Client client : {Client{1264, 781}, Client{1901, 1173}}) {
            const PixelRect own = default_preview_rect(client.cx, client.cy, dpi);
            const ui::Rect page = ui::preview_rect(client.cx, client.cy, true, dpi);
            EXPECT_EQ(own.top, page.top) << dpi;
            EXPECT_EQ(own.right, page.right) << dpi;
            EXPECT_EQ(own.bottom, page.bottom) << dpi;
            EXPECT_EQ(own.left, scaled_to_dpi(18, dpi));
        }
    }
    // At 96 DPI the window is 1280 by 820: 1280 * 144 / 96 = 1920 and 820 * 120 / 96 = 1025.
    EXPECT_EQ(scaled_to_dpi(kWindowWidth96, 144), 1920);
    EXPECT_EQ(scaled_to_dpi(kWindowHeight96, 120), 1025);
    // An inverted rectangle from a UI is clamped to nothing.
    EXPECT_EQ(place_preview(PixelRect{50, 50, 40, 40}).width, 0);
}

TEST(PreviewLayout, PanFollowsThePointAndIsPinnedAtTheEdges) {
    const PixelRect video{100, 50, 300, 150};
    EXPECT_FALSE(drag_pans(1.0f));
    EXPECT_FALSE(drag_pans(1.001f));
    EXPECT_TRUE(drag_pans(1.0011f));
    // Each axis maps the rectangle to -1..1: x = 200 lies halfway between 100 and 300, giving 2 *
    // 0.5 - 1 = 0.
    const auto centre = pan_for_point(200, 100, video);
    ASSERT_TRUE(centre);
    EXPECT_FLOAT_EQ(centre->x, 0.0f);
    EXPECT_FLOAT_EQ(centre->y, 0.0f);
    const auto left_top = pan_for_point(100, 50, video);
    EXPECT_FLOAT_EQ(left_top->x, -1.0f);
    EXPECT_FLOAT_EQ(left_top->y, -1.0f);
    const auto beyond = pan_for_point(5000, -5000, video);
    EXPECT_FLOAT_EQ(beyond->x, 1.0f);
    EXPECT_FLOAT_EQ(beyond->y, -1.0f);
    // A rectangle of zero width yields no pan, since there is no span to measure the point
    // against.
    EXPECT_FALSE(pan_for_point(0, 0, PixelRect{10, 10, 10, 200}));
}

TEST(PreviewLayout, DragStartsOnlyOnTheZoomedPictureAndTheCursorSaysSo) {
    const PixelRect picture{100, 50, 300, 150};
    struct Case {
        float zoom;
        int x, y;
        bool starts;
    };
    // Right and bottom edges are exclusive: (299, 149) starts a drag, x = 300 or y = 150 does not.
    // The last row lies inside the picture and fails only on its zoom, which must exceed 1.001.
    const Case cases[] = {
        {2.0f, 100, 50, true},   {2.0f, 299, 149, true}, {2.0f, 300, 100, false},
        {2.0f, 200, 150, false}, {2.0f, 99, 100, false}, {1.001f, 200, 100, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(drag_starts(c.zoom, c.x, c.y, picture), c.starts) << c.x << "," << c.y;
    EXPECT_FALSE(drag_starts(2.0f, 0, 0, PixelRect{}));  // nothing drawn yet

    EXPECT_EQ(preview_cursor(1.0f, false), PreviewCursor::arrow);
    // Zoom outranks the drag state: at the threshold the arrow stays even with the second argument
    // true.
    EXPECT_EQ(preview_cursor(1.001f, true), PreviewCursor::arrow);
    EXPECT_EQ(preview_cursor(1.5f, false), PreviewCursor::hand);
    EXPECT_EQ(preview_cursor(1.5f, true), PreviewCursor::size_all);
}

}  // namespace
}  // namespace velmo::app

namespace velmo::app {
namespace {

// Only what the user made at medium integrity or above may hold a launch back or name the window
// to bring forward: a low-integrity process of the same user (or another user) may not.
TEST(InstanceRules, OnlyTheUsersOwnObjectsAtMediumOrAboveCount) {
    EXPECT_TRUE(instance_object_trusted(true, std::nullopt)) << "no label is medium";
    EXPECT_TRUE(instance_object_trusted(true, 0x2000u));
    EXPECT_TRUE(instance_object_trusted(true, 0x3000u)) << "high";
    EXPECT_FALSE(instance_object_trusted(true, 0x1000u)) << "low";
    EXPECT_FALSE(instance_object_trusted(true, 0x0u)) << "untrusted";
    EXPECT_FALSE(instance_object_trusted(false, 0x2000u)) << "another user's";
}

// Dumps sort by their names' time; the newest four stay beside the one about to be written, and
// nothing that is not a dump of ours is touched.
TEST(CrashDumps, NamesSortByTimeAndOnlyTheNewestAreKept) {
    EXPECT_EQ(crash_dump_name(2027, 1, 2, 3, 4, 5, 4242), "velmo-20270102-030405-4242.dmp");
    std::vector<std::string> names = {"velmo-20270102-030405-1.dmp", "velmo-20261231-235959-2.dmp",
                                      "notes.txt",                   "velmo-20270101-000000-3.dmp",
                                      "other.dmp",                   "velmo-20270103-000000-4.dmp",
                                      "velmo-20270104-000000-5.dmp", "velmo-20270105-000000-6.dmp",
                                      // Another program's dump of the same shape, older than all.
                                      "other-20200101-000000-9.dmp", "velmo-notes.txt"};
    EXPECT_EQ(crash_dumps_to_prune(names),
              (std::vector<std::string>{"velmo-20261231-235959-2.dmp", "velmo-20270101-000000-3.dmp"}));
    EXPECT_TRUE(crash_dumps_to_prune({"velmo-20270102-030405-1.dmp", "velmo-20270103-030405-1.dmp"}).empty());
}

}  // namespace
}  // namespace velmo::app
