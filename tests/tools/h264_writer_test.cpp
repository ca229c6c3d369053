// The generated stream is judged by a decoder no one here wrote: ffmpeg.
#include "tools/phone_sim/h264_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/annex_b.h"
#include "session/tcp_socket.h"
#include "tools/phone_sim/annexb_file_source.h"
#include "tools/phone_sim/phone_simulator.h"
#include "tools/stream_probe/stream_probe.h"
#include "tools/time_code/time_code.h"

namespace velmo::tools {
namespace {

// The process id in the folder name keeps test programs running side by side apart. Within one
// process the same name gives the same file, and later calls overwrite it.
std::filesystem::path temp_file(const std::string& name) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("velmo-h264-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder / name;
}

bool have_ffmpeg() {
    // The shell's exit status is 0 only if the program was found and ran.
    return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

// Runs ffmpeg over the file; returns its error output and the decoded frame count.
std::pair<std::string, int> ffmpeg_decode(const std::filesystem::path& file) {
    const auto errors = temp_file("errors.txt");
    const auto frames = temp_file("frames.txt");
    // The first command decodes the whole file and throws the pictures away, so any text in the
    // error file is a decoding complaint. The second has ffprobe decode and count the frames,
    // printed as a bare number. Paths stand in single quotes and must not contain one themselves.
    const std::string command = "ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>'" +
                                errors.string() + "'; ffprobe -v error -count_frames -select_streams v:0 " +
                                "-show_entries stream=nb_read_frames -of csv=p=0 '" + file.string() + "' >'" +
                                frames.string() + "' 2>/dev/null";
    (void)std::system(command.c_str());
    std::ifstream e(errors), f(frames);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string error_text((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    // Stays -1 if ffprobe printed nothing, which no expected count can match.
    int count = -1;
    f >> count;
    return {error_text, count};
}

// Locally a missing ffmpeg only skips; in CI, where setup installs it, that is a failure.
bool in_ci() {
    // Only the variable's presence counts, not its value.
    return std::getenv("CI") != nullptr;
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    // The stream closes on return, so the file is complete before ffmpeg is started on it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(TestPatternEncoder, EveryUnitHasTheWireFormAndFfmpegDecodesThemAll) {
    if (!have_ffmpeg()) {
        if (in_ci()) FAIL() << "ffmpeg is not installed";
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    // An odd size exercises cropping; filler pads ordinary frames.
    TestPatternEncoder encoder(H264StreamParams{200, 120, 30000, 1001});
    std::string error;
    ASSERT_TRUE(core::validate_parameter_sets(encoder.parameter_sets(), error)) << error;
    Bytes stream;
    for (int i = 0; i < 75; ++i) {
        const bool keyframe = i % 25 == 0;
        // Keyframes fall at 0, 25 and 50 and ask for no padding; the others must come out at
        // exactly 20000 bytes.
        const SourceUnit unit = encoder.next(keyframe, keyframe ? 0 : 20000);
        core::AnnexBScan scan;
        ASSERT_TRUE(core::validate_access_unit(unit.bytes, keyframe, scan, error)) << i << ": " << error;
        EXPECT_EQ(unit.keyframe, keyframe);
        if (!keyframe) {
            EXPECT_EQ(unit.bytes.size(), 20000u);
        }
        // The units are joined as they are, since an Annex B file is just its units one after
        // another.
        stream.insert(stream.end(), unit.bytes.begin(), unit.bytes.end());
    }
    const auto file = temp_file("pattern.h264");
    write_file(file, stream);
    const auto [errors, frames] = ffmpeg_decode(file);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(frames, 75);
}

// An x264 stream with access-unit delimiters and three-byte start codes is rewritten into the
// wire form and still decodes frame for frame.
TEST(AnnexBFileSource, RewritesAnEncoderStreamIntoTheWireForm) {
    if (!have_ffmpeg()) {
        if (in_ci()) FAIL() << "ffmpeg is not installed";
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const auto input = temp_file("x264.h264");
    // The zerolatency tune turns B-frames off, so pictures are stored in the order they are shown.
    // aud=1 puts in the delimiters whose removal is checked below, and -g 15 allows at most 15
    // pictures from one keyframe to the next.
    const std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x96:rate=30 -frames:v 40 "
        "-c:v libx264 -preset ultrafast -tune zerolatency -g 15 -x264-params aud=1 '" +
        input.string() + "' >/dev/null 2>&1";
    // ffmpeg can be installed without this encoder, so its failure is handled like a missing
    // ffmpeg.
    if (std::system(make.c_str()) != 0) {
        if (in_ci()) FAIL() << "ffmpeg has no libx264";
        GTEST_SKIP() << "ffmpeg has no libx264";
    }
    std::ifstream in(input, std::ios::binary);
    const Bytes original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    AnnexBFileSource source;
    std::string error;
    ASSERT_TRUE(source.load_bytes(original, error)) << error;
    ASSERT_EQ(source.unit_count(), 40u);
    ASSERT_TRUE(core::validate_parameter_sets(source.parameter_sets(), error)) << error;
    Bytes rewritten;
    int keyframes = 0;
    for (int i = 0; i < 40; ++i) {
        // Without a keyframe request the pictures come in file order, and the unit itself says
        // whether it is a keyframe.
        const SourceUnit unit = source.next(false, 0);
        core::AnnexBScan scan;
        ASSERT_TRUE(core::validate_access_unit(unit.bytes, unit.keyframe, scan, error)) << i << ": " << error;
        for (const auto& nal : scan.units) EXPECT_NE(nal.type, 9) << "access-unit delimiters are removed";
        keyframes += unit.keyframe ? 1 : 0;
        rewritten.insert(rewritten.end(), unit.bytes.begin(), unit.bytes.end());
    }
    // With a keyframe every 15 pictures, 40 pictures hold three: 0, 15 and 30.
    EXPECT_EQ(keyframes, 3);
    const auto output = temp_file("rewritten.h264");
    write_file(output, rewritten);
    const auto [errors, frames] = ffmpeg_decode(output);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(frames, 40);

    // A keyframe request jumps to the next IDR, with parameter sets in front.
    const SourceUnit forced = source.next(true, 0);
    EXPECT_TRUE(forced.keyframe);
    core::AnnexBScan scan;
    EXPECT_TRUE(core::validate_access_unit(forced.bytes, true, scan, error)) << error;
}

TEST(AnnexBFileSource, RejectsFilesWithoutAPicture) {
    AnnexBFileSource source;
    std::string error;
    // A start code and the first bytes of an SPS, with no PPS and no picture behind it.
    EXPECT_FALSE(source.load_bytes(Bytes{0, 0, 0, 1, 0x67, 0x42}, error));
    EXPECT_EQ(error, "the file holds no SPS, PPS and IDR picture");
    EXPECT_FALSE(source.load("/nonexistent/velmo.h264", error));
}

// Every decoded picture of the file as a grey plane (ffmpeg), in order.
std::vector<std::vector<std::uint8_t>> grey_frames(const std::filesystem::path& file, int width, int height) {
    const auto raw = temp_file("grey.raw");
    // Grey raw video has one byte per pixel and no headers, so the file is just planes in a row.
    // The caller's width and height must match the stream, or every cut between pictures falls in
    // the wrong place.
    const std::string command = "ffmpeg -nostdin -v error -y -i '" + file.string() +
                                "' -f rawvideo -pix_fmt gray '" + raw.string() + "' 2>/dev/null";
    (void)std::system(command.c_str());
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height);
    // A read that comes up short ends the loop, so an incomplete last picture is dropped and a
    // file that was never written gives an empty list.
    while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size())))
        frames.push_back(frame);
    return frames;
}

// A macro because FAIL and GTEST_SKIP return from the function they stand in; inside a helper they
// would leave only the helper and the test would carry on.
#define VELMO_NEEDS_FFMPEG                                \
    if (!have_ffmpeg()) {                                 \
        if (in_ci()) FAIL() << "ffmpeg is not installed"; \
        GTEST_SKIP() << "ffmpeg is not installed";        \
    }

TEST(TestPatternEncoder, TheTimeCodeSurvivesEveryPictureAndTheStreamStaysDecodable) {
    VELMO_NEEDS_FFMPEG
    const H264StreamParams params{640, 360, 30, 1};
    // Two encoders with equal settings get the same keyframe pattern, so the time code is the only
    // difference between the two streams.
    TestPatternEncoder with(params), without(params);
    Bytes coded, plain;
    constexpr int kFrames = 45;
    for (int i = 0; i < kFrames; ++i) {
        const bool keyframe = i % 15 == 0;
        // The code is set before next() because it belongs to the picture made there. Picture 1
        // carries 1,033,333 us and counter 1.
        ASSERT_TRUE(
            with.set_time_code(TimeCodeValue{1'000'000u + 33'333u * i, static_cast<std::uint32_t>(i)}));
        const SourceUnit unit = with.next(keyframe);
        coded.insert(coded.end(), unit.bytes.begin(), unit.bytes.end());
        const SourceUnit other = without.next(keyframe);
        plain.insert(plain.end(), other.bytes.begin(), other.bytes.end());
    }
    const auto file = temp_file("time-code.h264");
    write_file(file, coded);
    EXPECT_EQ(ffmpeg_decode(file).first, "");
    const auto frames = grey_frames(file, 640, 360);
    // Checked before the loop, which indexes the pictures by number.
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        const auto read = decode_time_code(frames[i].data(), 640, 640, 360);
        ASSERT_TRUE(read) << "picture " << i;
        EXPECT_EQ(read->frame_counter, static_cast<std::uint32_t>(i));
        EXPECT_EQ(read->capture_time_us, 1'000'000u + 33'333u * i);
    }
    // The two sizes are only recorded in the test report; no limit is set on what the code costs.
    RecordProperty("bytes_with_time_code", static_cast<int>(coded.size()));
    RecordProperty("bytes_without", static_cast<int>(plain.size()));
    EXPECT_FALSE(TestPatternEncoder(H264StreamParams{320, 180, 30, 1}).set_time_code({1, 1})) << "too small";
}

// The simulator through the probe: the picture's code is the unit's own pts (less the clock
// offset) and counts every picture.
TEST(PhoneSimulator, TimeCodedPicturesCarryTheirPts) {
    VELMO_NEEDS_FFMPEG
    std::string error;
    ASSERT_TRUE(session::TcpSocket::start_networking(error)) << error;
    PhoneSimOptions sim_options;
    // Port 0 lets the system choose a free port; sim.port() tells the probe which one after
    // listen().
    sim_options.port = 0;
    sim_options.stream = H264StreamParams{640, 360, 60, 1};
    sim_options.time_code = true;
    sim_options.clock_offset_us = 1'234'567;
    // 40 units on a single connection give the simulator a natural end.
    sim_options.units_per_connection = 40;
    sim_options.max_connections = 1;
    PhoneSimulator sim(sim_options);
    // Listening starts before the server thread and before the probe is built, so the probe cannot
    // connect too early.
    ASSERT_TRUE(sim.listen(error)) << error;
    std::thread server([&] { sim.run(); });
    ProbeOptions probe_options;
    probe_options.port = sim.port();
    probe_options.status_lines = false;
    probe_options.max_connections = 1;
    probe_options.duration_s = 20;  // a safety net only
    const auto file = temp_file("sim-time-code.h264");
    probe_options.save_path = file.string();
    StreamProbe probe(probe_options);
    // An EXPECT, because leaving here with the thread still joinable would end the whole program
    // in std::terminate.
    EXPECT_TRUE(probe.run(error)) << error;
    // The stop comes before the join, so that the server thread ends even if the probe failed
    // early.
    sim.stop();
    server.join();
    const std::vector<std::uint64_t> pts = probe.summary().saved_pts_us;
    const auto frames = grey_frames(file, 640, 360);
    // One saved pts per decoded picture is what allows the pairing by index below.
    ASSERT_EQ(frames.size(), pts.size());
    ASSERT_GE(frames.size(), 30u);
    std::optional<std::uint32_t> previous;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto read = decode_time_code(frames[i].data(), 640, 640, 360);
        ASSERT_TRUE(read) << "picture " << i;
        // The pts is the capture time moved by the simulated clock offset, so a capture at
        // 1,000,000 us would have pts 2,234,567.
        EXPECT_EQ(read->capture_time_us + 1'234'567u, pts[i]) << "picture " << i;
        if (previous) {
            // Only growth is required, not steps of 1: a skipped picture passes, a repeated or
            // reordered one does not.
            EXPECT_GT(read->frame_counter, *previous);
        }
        previous = read->frame_counter;
    }
}

}  // namespace
}  // namespace velmo::tools
