// velmo_camera_probe.exe: opens a camera by its link or name through Media Foundation as a video
// call would, reads pictures for a while, reads each picture's time code and reports once a
// second and in a final JSON line: frames per second, jitter, repeats, placeholders, lost
// counters and the age of each picture when the reader got it.
#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/error_text.h"
#include "diagnostics/com_owners.h"
#include "diagnostics/unique_handle.h"
#include "tools/camera_probe/camera_probe_stats.h"

namespace {

using Microsoft::WRL::ComPtr;
using namespace velmo::tools;
using velmo::windows::hresult_hex;
using velmo::windows::UniqueTaskMemory;
using velmo::windows::utf8_from_wide;

constexpr char kHelp[] =
    "velmo_camera_probe [--name NAME] [--link LINK] [--seconds N] [--source WxH] [--rotation Q]\n"
    "                   [--mirror 0|1] [--phone-fps N]\n"
    "Opens the camera NAME (default \"Velmo\"; Windows lists it as \"NAME Windows Virtual Camera\", which\n"
    "matches too), or the one whose symbolic link is LINK (the receiver's log names it in\n"
    "\"virtual_camera_started\"), as a camera client does, prints its name, reads pictures for N seconds\n"
    "(default 20) and reads the time code velmo_phone_sim --time-code draws into each. Prints one line a\n"
    "second and a final JSON summary. A picture's age is the reader's time minus the capture time in its\n"
    "code: both are this PC's steady clock (the performance counter on Windows), so run the simulator\n"
    "on the same PC. --source, --rotation and --mirror say how the simulator's pictures were sent\n"
    "(default 1920x1080, 0, 0), so that the code is read where the camera frame carries it; a picture\n"
    "turned during the run is still read. --phone-fps (default 30) is the simulator's rate: lost\n"
    "counters are counted against the camera's own 30 fps. Ctrl+C ends the run early with its summary.\n";

// Shared by the console handler, the main loop and the reader thread: whichever sets it, both
// loops end at their next check.
std::atomic<bool> stop_requested{false};

// Windows calls this on a thread of its own, so it does no more than set the atomic flag.
// Returning TRUE marks the event as handled; otherwise the default handler would end the process
// before the summary is printed.
BOOL WINAPI on_console_event(DWORD) {
    stop_requested = true;
    return TRUE;
}

// Has to be the clock the capture times were taken from, because a picture's age is the plain
// difference of the two.
std::int64_t steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}


// Why a camera that exists could not be opened, in words a user can act on.
std::string open_failure(HRESULT hr) {
    const std::string code = hresult_hex(hr);
    if (hr == E_ACCESSDENIED)
        return std::string("access was denied (") + code +
               "): allow desktop apps to use the camera in Settings > Privacy & security > Camera";
    // Both codes mean the same to the user, who has to close the other program.
    if (hr == static_cast<HRESULT>(0xC00D3704) || hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION))
        return std::string("it is in use by another program (") + code + "); close it and retry";
    return std::string("it could not be opened (") + code + ")";
}

std::string allocated_string(IMFActivate* camera, REFGUID key) {
    wchar_t* allocated = nullptr;
    UINT32 length = 0;
    if (FAILED(camera->GetAllocatedString(key, &allocated, &length))) return {};
    const UniqueTaskMemory<wchar_t> owned(allocated);
    return utf8_from_wide(std::wstring_view(owned.get(), length));
}

// The camera the options ask for (its friendly name as Windows lists it in name), or why there
// is none (exit code 3: Media Foundation, 4: not found), naming every camera seen.
ComPtr<IMFActivate> find_camera(const CameraProbeOptions& options, std::string& name, std::string& error,
                                int& exit_code) {
    ComPtr<IMFAttributes> filter;
    if (const HRESULT made = MFCreateAttributes(&filter, 1); FAILED(made)) {
        error = "Media Foundation could not list the cameras (" + hresult_hex(made) + ").";
        exit_code = 3;
        return nullptr;
    }
    filter->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    IMFActivate** listed = nullptr;
    UINT32 count = 0;
    const HRESULT enumerated = MFEnumDeviceSources(filter.Get(), &listed, &count);
    const UniqueTaskMemory<IMFActivate*> devices(listed);
    std::vector<ComPtr<IMFActivate>> cameras;
    for (UINT32 i = 0; i < count; ++i) cameras.push_back(velmo::windows::adopt(devices.get()[i]));  // the array's references
    ComPtr<IMFActivate> chosen;
    std::string names;
    for (const auto& camera : cameras) {
        const std::string text = allocated_string(camera.Get(), MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME);
        const std::string link = allocated_string(camera.Get(), MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK);
        names += (names.empty() ? "" : ", ") + ("\"" + text + "\"");
        if (!chosen && camera_matches(options, text, link)) {
            chosen = camera;
            name = text;
        }
    }
    if (FAILED(enumerated) || !chosen) {
        const std::string wanted = options.symbolic_link.empty() ? "named \"" + options.camera_name + "\""
                                                                 : "with the link " + options.symbolic_link;
        error = "No camera " + wanted + " was found (cameras: " + (names.empty() ? std::string("none") : names) +
                "). Start the virtual camera in Velmo first: it exists only while Velmo runs it.";
        exit_code = 4;
        return nullptr;
    }
    return chosen;
}

// A reader on the camera, asking for NV12 if the camera offers it (otherwise the native type is
// read as it comes); null with the text when the camera cannot be opened.
ComPtr<IMFSourceReader> open_reader(IMFActivate* camera, const std::string& name, std::string& error) {
    ComPtr<IMFMediaSource> source;
    HRESULT hr = camera->ActivateObject(IID_PPV_ARGS(&source));
    ComPtr<IMFSourceReader> reader;
    // Runs only after a successful activation, so hr keeps the code of the first step that failed
    // and the error text explains that one.
    if (SUCCEEDED(hr)) hr = MFCreateSourceReaderFromMediaSource(source.Get(), nullptr, &reader);
    if (FAILED(hr)) {
        error = "The camera \"" + name + "\" exists but " + open_failure(hr) + ".";
        return nullptr;
    }
    ComPtr<IMFMediaType> nv12;
    // NV12 puts the full luma plane first, which is the part the time code is read from. A refusal
    // is not an error: the reader stays on its present type.
    if (SUCCEEDED(MFCreateMediaType(&nv12))) {
        nv12->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        nv12->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
        reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, nv12.Get());
    }
    return reader;
}

// Returns the code it was given, so a caller can print and return in one statement. The codes used
// are 2 for arguments, 3 for Media Foundation, 4 for no such camera, 5 for one that would not
// open, 6 for a reader error and 7 for no pictures.
int fail(const std::string& text, int code) {
    std::fprintf(stderr, "velmo_camera_probe: %s\n", text.c_str());
    return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(utf8_from_wide(argv[i]));
    CameraProbeOptions options;
    bool help = false;
    std::string error;
    if (!parse_camera_probe_options(args, options, help, error)) return fail(error + " (see --help)", 2);
    if (help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) ||
        FAILED(MFStartup(MF_VERSION, MFSTARTUP_FULL)))
        return fail("Media Foundation could not start.", 3);

    std::string failure;
    int failure_code = 0;
    std::string camera_name;
    const ComPtr<IMFActivate> chosen = find_camera(options, camera_name, failure, failure_code);
    if (!chosen) return fail(failure, failure_code);
    // The name as Windows lists it, for the kit's facts.
    std::printf("camera: \"%s\"\n", camera_name.c_str());
    std::fflush(stdout);
    const ComPtr<IMFSourceReader> reader = open_reader(chosen.Get(), camera_name, failure);
    if (!reader) return fail(failure, 5);
    UINT32 width = 0, height = 0;
    ComPtr<IMFMediaType> current;
    if (SUCCEEDED(reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &current)))
        MFGetAttributeSize(current.Get(), MF_MT_FRAME_SIZE, &width, &height);

    // The reader blocks in ReadSample; it runs on its own thread so that every wait here is bounded.
    CameraProbeStats stats(counter_step_for(options.phone_fps));
    std::mutex stats_mutex;
    std::atomic<std::int64_t> last_picture_us{steady_us()};
    std::atomic<bool> reader_failed{false};
    std::thread worker([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        while (!stop_requested) {
            DWORD flags = 0;
            LONGLONG time = 0;
            ComPtr<IMFSample> sample;
            if (FAILED(reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time,
                                          &sample)) ||
                (flags & MF_SOURCE_READERF_ERROR) != 0) {
                reader_failed = true;
                break;
            }
            if (!sample) continue;
            const std::int64_t now = steady_us();
            last_picture_us = now;
            ComPtr<IMFMediaBuffer> buffer;
            BYTE* data = nullptr;
            DWORD length = 0;
            std::optional<TimeCodeValue> code;
            bool black = false;
            if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer)) &&
                SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
                if (width > 0 && height > 0 && length >= static_cast<DWORD>(width) * height) {
                    code = read_camera_frame_code(data, width, width, height, options);
                    black = !code && uniform_black(data, width, width, height);
                }
                buffer->Unlock();
            }
            std::lock_guard lock(stats_mutex);
            stats.add(now, code, black);
        }
        CoUninitialize();
    });

    const std::int64_t start = steady_us();
    std::int64_t next_report = start + 1'000'000;
    std::uint64_t reported_frames = 0;
    int code = 0;
    while (!stop_requested && steady_us() - start < static_cast<std::int64_t>(options.seconds) * 1'000'000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (reader_failed) {
            code = fail("The camera stopped delivering (the reader reported an error).", 6);
            break;
        }
        if (steady_us() - last_picture_us > 5'000'000) {
            code = fail("The camera delivered no picture for 5 s.", 7);
            break;
        }
        if (steady_us() >= next_report) {
            next_report += 1'000'000;
            std::lock_guard lock(stats_mutex);
            const CameraProbeSummary s = stats.summary();
            std::printf(
                "%6.1f s  %llu pictures (+%llu)  repeats %llu  placeholders %llu  lost %llu  age p50 %s ms\n",
                (steady_us() - start) / 1e6, static_cast<unsigned long long>(s.frames),
                static_cast<unsigned long long>(s.frames - reported_frames),
                static_cast<unsigned long long>(s.repeats), static_cast<unsigned long long>(s.placeholders),
                static_cast<unsigned long long>(s.lost),
                s.age_p50_ms ? std::to_string(*s.age_p50_ms).c_str() : "-");
            std::fflush(stdout);
            reported_frames = s.frames;
        }
    }
    stop_requested = true;
    {
        std::lock_guard lock(stats_mutex);
        std::printf("%s\n", camera_probe_json(stats.summary()).c_str());
    }
    std::fflush(stdout);
    // A reader stuck in ReadSample is not waited for: the process ends with it.
    worker.detach();
    ExitProcess(static_cast<UINT>(code));
}
