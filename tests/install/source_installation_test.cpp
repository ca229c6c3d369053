// The source installation under Wine, which runs every process elevated: scratch folders for
// the program and the install root, our real DLL as the staged copy, the real HKLM key of the
// source CLSID, and launchers standing in for the consent prompt.
#include "install/source_installation.h"
#include "install/no_follow.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "diagnostics/error_text.h"
#include "install/install_folder.h"
#include "source/source_registry.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/recording_folder_security.h"
#include "tests/fakes/unix_link.h"

namespace velmo::windows {
namespace {

namespace fs = std::filesystem;

// The test program sits two folders below the one that holds "app": for root\x\y\test.exe the
// three parent_path calls give root\x\y, root\x and root, and the DLL is then looked for in
// root\app. Moving the test program to another depth breaks this, which SetUp reports by printing
// the path it tried.
fs::path shipped_dll() {
    wchar_t buffer[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH * 2);
    return fs::path(buffer).parent_path().parent_path().parent_path() / "app" /
           "VelmoVirtualCameraSource.dll";
}

// Replaces whatever the file held, in binary mode so that line ends are not translated and hashes
// and comparisons see exactly these bytes. A failed open is not reported here; it shows up in the
// checks that follow.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A file that cannot be opened reads as an empty string, so comparing a bait file with "keep"
// fails both when it was changed and when it is gone.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process that exits with the code, for the launcher of the elevated run.
ElevatedLaunch exiting_with(int code) {
    // CreateProcessW may write into its command line, so the command lives in a mutable string and
    // is passed through data(), not as a literal.
    std::wstring command = L"cmd.exe /c exit " + std::to_wstring(code);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ElevatedLaunch launch;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info)) {
        // Read straight after the failed call, before anything else can replace the thread's last
        // error.
        launch.error = GetLastError();
        return launch;
    }
    // Just the process handle is needed for waiting and for the exit code. The thread handle is
    // closed here, while the process handle passes to the launch, which then owns it.
    CloseHandle(info.hThread);
    launch.process.reset(info.hProcess);
    return launch;
}

std::vector<std::wstring> pending_renames() {
    return pending_file_rename_operations();
}

class SourceInstallationTest : public testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        scratch = fs::temp_directory_path() / ("velmo-install-" + std::to_string(GetCurrentProcessId()) +
                                               "-" + std::to_string(++counter));
        test::remove_unix_tree(scratch);
        fs::create_directories(scratch / "app");
        fs::create_directories(scratch / "ProgramData");
        ASSERT_TRUE(fs::exists(shipped_dll())) << shipped_dll();
        fs::copy_file(shipped_dll(), scratch / "app" / "VelmoVirtualCameraSource.dll");
        context.executable = (scratch / "app" / "velmo_preview.exe").wstring();
        context.install_root = (scratch / "ProgramData" / "Velmo" / "VirtualCamera").wstring();
        context.elevated = [this] { return elevated; };
        context.launcher = [this](const std::wstring& executable, const std::wstring& parameters) {
            launches.push_back(executable + L" " + parameters);
            return next_launch ? next_launch() : ElevatedLaunch{};
        };
        context.security = &security;
        log_path = scratch / "log.jsonl";
        log.emplace(log_path);
        ASSERT_EQ(delete_source_clsid_key(), S_OK);
        ASSERT_EQ(write_published_copies({}), ERROR_SUCCESS);
        ASSERT_EQ(write_install_folder(L""), ERROR_SUCCESS);
    }
    void TearDown() override {
        delete_source_clsid_key();
        write_published_copies({});
        write_install_folder(L"");
        log.reset();
        test::remove_unix_tree(scratch);
    }
    std::vector<test::Record> records(const std::string& event) const {
        std::vector<test::Record> out;
        for (auto& r : test::read_records(log_path))
            if (r.event == event) out.push_back(r);
        return out;
    }
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (auto& r : records("virtual_camera_registration_step")) out.push_back(r.field("step"));
        return out;
    }
    fs::path staged() const { return scratch / "app" / "VelmoVirtualCameraSource.dll"; }
    // A publish with the recording security, at a fixed time; the held copy released at once
    // unless the caller keeps it.
    bool publish(RegistrationProbe& probe, std::string& error, PublishOptions options = {},
                 PublishedCopy* kept = nullptr) {
        options.filetime = 133000000000000000ULL;
        options.security = &security;
        PublishedCopy held;
        const bool published = publish_versioned_copy(probe, *log, before_copy, held, error, options);
        if (kept != nullptr) *kept = std::move(held);
        return published;
    }
    fs::path versions() const { return fs::path(context.install_root) / "versions"; }

    fs::path scratch, log_path;
    std::optional<StructuredLog> log;
    test::RecordingFolderSecurity security;
    InstallContext context;
    bool elevated = true;
    std::vector<std::wstring> launches;
    std::function<ElevatedLaunch()> next_launch;
    std::function<void()> before_copy;
};

// Checks the digest against the well-known SHA-256 value for "abc", then the two refusals. An
// empty file is refused for its size and gets no digest, and a file that cannot be opened is
// reported with its path, so the two causes can be told apart.
TEST_F(SourceInstallationTest, Sha256OfTheStagedDll) {
    std::string hex, error;
    write_file(scratch / "abc", "abc");
    ASSERT_TRUE(sha256_file_hex((scratch / "abc").wstring(), hex, error)) << error;
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    write_file(scratch / "empty", "");
    EXPECT_FALSE(sha256_file_hex((scratch / "empty").wstring(), hex, error));
    EXPECT_EQ(error, "SHA-256/size: the staged virtual-camera source has an invalid size.");
    const fs::path missing = scratch / "missing.dll";
    EXPECT_FALSE(sha256_file_hex(missing.wstring(), hex, error));
    EXPECT_EQ(error, "SHA-256/open: could not open the staged virtual-camera source: " +
                         utf8_from_wide(missing.wstring()));
}

TEST_F(SourceInstallationTest, InstallRegistersAVersionedCopyRetiresTheLastAndRemovalTakesAll) {
    std::string error;
    ASSERT_TRUE(install_and_register_source(*log, context, error)) << error;
    const std::wstring first = read_registered_dll();
    EXPECT_TRUE(install::is_versioned_copy(first, context.install_root)) << utf8_from_wide(first);
    EXPECT_TRUE(files_identical(first, staged().wstring()));
    // No camera to remove here (Wine has no mfsensorgroup.dll): Media Foundation only.
    EXPECT_EQ(steps(), (std::vector<std::string>{"install_begin", "media_foundation_shutdown",
                                                 "shadow_copy_publish", "previous_clsid_unregister",
                                                 "new_clsid_register", "retired_source_cleanup"}));
    EXPECT_EQ(records("virtual_camera_remove_before_source_update").at(0).field("result"),
              "best_effort_failed");
    const auto registered = records("virtual_camera_source_registered");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].field("install_strategy"), "sha256_shadow_copy");
    const auto probes = records("virtual_camera_registration_probe");
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].level, "warning");
    EXPECT_EQ(probes[0].field("registered_dll"), "missing");
    EXPECT_EQ(probes[1].level, "info");
    EXPECT_EQ(probes[1].field("registered"), "true");

    // Again: a new folder with the same content version, and the first copy retired.
    ASSERT_TRUE(install_and_register_source(*log, context, error)) << error;
    const std::wstring second = read_registered_dll();
    EXPECT_NE(install::normalize_path(second), install::normalize_path(first));
    const std::wstring first_folder = fs::path(first).parent_path().filename().wstring();
    const std::wstring second_folder = fs::path(second).parent_path().filename().wstring();
    EXPECT_EQ(first_folder.substr(0, 65), second_folder.substr(0, 65)) << "one hash, then a dash";
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(fs::path(first).parent_path())) << "empty folders stay";
    const auto retired = records("virtual_camera_source_retired");
    ASSERT_FALSE(retired.empty());
    EXPECT_EQ(retired.back().field("disposition"), "deleted");
    EXPECT_EQ(read_published_copies(), std::vector<std::wstring>{second}) << "the record keeps what is there";

    // A tree that is not the administrators' is left as it is; the registration still goes.
    security.trusted = [&](const std::wstring& p) {
        return !install::paths_equal(p, fs::path(context.install_root).parent_path().wstring());
    };
    ASSERT_TRUE(uninstall_source(*log, context, error)) << error;
    EXPECT_EQ(read_registered_dll(), L"");
    EXPECT_TRUE(fs::exists(second)) << "nothing deleted in a tree that is not ours";
    EXPECT_EQ(records("virtual_camera_source_retire_refused").back().field("reason"),
              "the install folder is not the administrators'");
    security.trusted = [](const std::wstring&) { return true; };
    ASSERT_EQ(source::register_server_at(second), S_OK);

    ASSERT_TRUE(uninstall_source(*log, context, error)) << error;
    EXPECT_EQ(read_registered_dll(), L"");
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(read_published_copies().empty());
    auto removed = records("virtual_camera_source_unregistered");
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[1].field("registered_dll"), utf8_from_wide(second));
    // Without a registration the removal still succeeds.
    ASSERT_TRUE(uninstall_source(*log, context, error)) << error;
    removed = records("virtual_camera_source_unregistered");
    EXPECT_EQ(removed.back().field("registered_dll"), "missing");
}

// Every publish makes a folder of its own, with a name nobody can guess, and never adopts one
// that is there; the copy and its folder stay unchangeable until they are let go.
TEST_F(SourceInstallationTest, EachPublishHasAFolderOfItsOwnHeldUntilReleased) {
    RegistrationProbe probe;
    std::string error;
    ASSERT_TRUE(probe_registration(context, probe, error)) << error;
    PublishedCopy held;
    ASSERT_TRUE(publish(probe, error, {}, &held)) << error;
    const fs::path first = probe.installed_dll;
    EXPECT_EQ(read_file(first), read_file(staged()));
    ASSERT_TRUE(held.file && held.folder);
    const UniqueHandle writer(CreateFileW(first.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer) << "the held copy can be opened for writing";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // (That the held folder cannot be renamed only Windows shows: Wine renames it anyway.)
    // The registration can still load what is held.
    const UniqueLibrary loaded(LoadLibraryExW(first.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                                                          LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
    EXPECT_TRUE(loaded) << GetLastError();
    held = PublishedCopy{};

    // The same content and time again: another folder, by its random part.
    ASSERT_TRUE(publish(probe, error)) << error;
    EXPECT_NE(fs::path(probe.installed_dll).parent_path(), first.parent_path());

    // A folder of the very name, planted before: refused, and nothing written into it.
    PublishOptions fixed;
    fixed.random_part = 0x1234;
    const fs::path planted = versions() / install::version_folder_name(probe.content_version, 133000000000000000ULL,
                                                                         GetCurrentProcessId(), 0x1234);
    fs::create_directories(planted);
    EXPECT_FALSE(publish(probe, error, fixed));
    EXPECT_EQ(error, "Could not create the stable virtual-camera directory " + utf8_from_wide(planted.wstring()) +
                         " (it exists already).");
    EXPECT_FALSE(fs::exists(planted / "VelmoVirtualCameraSource.dll"));
}

// ProgramData\Velmo is made with our descriptor, or adopted only from SYSTEM or Administrators;
// whatever else a user put there first goes aside, and every change goes through a handle.
TEST_F(SourceInstallationTest, TheInstallFolderIsAdoptedOnlyFromAdministrators) {
    const fs::path velmo = fs::path(context.install_root).parent_path();
    const fs::path elsewhere = scratch / "velmo-elsewhere";
    const auto inside = [](const std::wstring& path, const fs::path& folder) {
        return install::path_inside(path, folder.wstring()) || install::paths_equal(path, folder.wstring());
    };
    const auto publish = [&](std::string& error) {
        RegistrationProbe probe;
        if (!probe_registration(context, probe, error)) return false;
        return this->publish(probe, error);
    };
    std::string error;

    // Fresh: made, so no owner is read; the folder itself gets the protected descriptor.
    ASSERT_TRUE(publish(error)) << error;
    EXPECT_TRUE(security.paths("owner").empty());
    ASSERT_EQ(security.paths("protected").size(), 1u);
    EXPECT_TRUE(install::paths_equal(security.paths("protected")[0], velmo.wstring()));

    // Ours from before: adopted, and everything below reset through its own handle.
    security.calls.clear();
    ASSERT_TRUE(publish(error)) << error;
    ASSERT_GE(security.paths("owner").size(), 1u);
    EXPECT_TRUE(install::paths_equal(security.paths("owner")[0], velmo.wstring()));
    const auto below = security.paths("inherited");
    for (const fs::path& path : {fs::path(context.install_root), versions()})
        EXPECT_EQ(std::count_if(below.begin(), below.end(),
                                [&](const std::wstring& p) { return install::paths_equal(p, path.wstring()); }),
                  1)
            << path;
    EXPECT_TRUE(records("virtual_camera_install_folder_set_aside").empty());

    // Below an adopted folder: a folder a user made (who may still hold a handle that can change
    // it), and a second name of a file from elsewhere (resetting it would re-secure that file):
    // each goes aside unreset and unentered, and the publish goes on.
    write_file(scratch / "outside.txt", "someone else's");
    ASSERT_TRUE(CreateHardLinkW((fs::path(context.install_root) / "linked.txt").c_str(),
                                (scratch / "outside.txt").c_str(), nullptr));
    fs::create_directories(versions() / "planted-by-a-user");
    security.trusted = [&](const std::wstring& p) { return !install::paths_equal(p, versions().wstring()); };
    security.calls.clear();
    ASSERT_TRUE(publish(error)) << error;
    const auto set_aside = records("virtual_camera_install_folder_set_aside");
    ASSERT_EQ(set_aside.size(), 2u);
    std::vector<std::string> reasons;
    for (const auto& r : set_aside) reasons.push_back(fs::u8path(r.field("path")).filename().string() + ": " + r.field("reason"));
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(reasons, (std::vector<std::string>{"linked.txt: a file with another hard link",
                                                 "versions: not owned by SYSTEM or Administrators"}));
    for (const auto& call : security.calls) {
        EXPECT_FALSE(call.kind == "inherited" && (install::path_inside(call.path, versions().wstring() + L".untrusted") ||
                                                  call.path.find(L"linked.txt") != std::wstring::npos ||
                                                  call.path.find(L"planted-by-a-user") != std::wstring::npos))
            << utf8_from_wide(call.path);
    }
    EXPECT_EQ(read_file(scratch / "outside.txt"), "someone else's");
    EXPECT_TRUE(fs::is_directory(versions())) << "made anew";
    security.trusted = [](const std::wstring&) { return true; };
    // What went aside stays aside on the next run: nothing more is moved.
    ASSERT_TRUE(publish(error)) << error;
    EXPECT_EQ(records("virtual_camera_install_folder_set_aside").size(), 2u);

    // Squatted: set aside and made anew. A link is renamed as a name (Windows moves the link, not
    // its target; Wine moves the target, so there only what must hold anywhere is checked: no
    // security call ever reaches what the link led to, and its content is intact).
    const struct {
        const char* name;
        const char* reason;
        std::function<void()> plant;
        bool link = false;
    } squatters[] = {
        {"a user's folder with a file named versions", "not owned by SYSTEM or Administrators",
         [&] {
             fs::create_directories(velmo / "VirtualCamera");
             write_file(velmo / "VirtualCamera" / "versions", "planted");
             security.trusted = [&](const std::wstring& p) { return !install::paths_equal(p, velmo.wstring()); };
         }},
        {"a link to another folder", "a link",
         [&] {
             fs::create_directories(elsewhere / "VirtualCamera" / "versions");
             write_file(elsewhere / "VirtualCamera" / "bait.txt", "keep");
             ASSERT_TRUE(test::make_unix_link(elsewhere, velmo));
         },
         true},
        {"a file", "not a folder", [&] { write_file(velmo, "planted"); }},
    };
    for (const auto& c : squatters) {
        SCOPED_TRACE(c.name);
        test::remove_unix_tree(scratch / "ProgramData");
        test::remove_unix_tree(elsewhere);
        fs::create_directories(scratch / "ProgramData");
        security.calls.clear();
        security.trusted = [](const std::wstring&) { return true; };
        c.plant();
        const std::size_t before = records("virtual_camera_install_folder_set_aside").size();
        const bool published = publish(error);
        const auto aside = records("virtual_camera_install_folder_set_aside");
        ASSERT_EQ(aside.size(), before + 1);
        EXPECT_EQ(aside.back().field("reason"), c.reason);
        const fs::path moved = fs::u8path(aside.back().field("moved_to"));
        for (const auto& call : security.calls) {
            EXPECT_FALSE(inside(call.path, moved) || inside(call.path, elsewhere))
                << call.kind << " " << utf8_from_wide(call.path);
        }
        if (c.link) {
            const fs::path bait = fs::exists(elsewhere) ? elsewhere : moved;
            EXPECT_EQ(read_file(bait / "VirtualCamera" / "bait.txt"), "keep");
            continue;
        }
        ASSERT_TRUE(published) << error;
        EXPECT_TRUE(fs::exists(moved)) << "what was there is kept, aside";
        EXPECT_TRUE(fs::is_directory(versions())) << "made anew, with room for versions";
    }
    test::remove_unix_tree(scratch / "ProgramData");
    test::remove_unix_tree(elsewhere);
    fs::create_directories(scratch / "ProgramData");
    security.trusted = [](const std::wstring&) { return true; };
    ASSERT_TRUE(publish(error)) << error;

    // A link below a folder that is ours is refused, not followed.
    test::remove_unix_tree(versions());
    fs::create_directories(elsewhere / "versions");
    ASSERT_TRUE(test::make_unix_link(elsewhere / "versions", versions()));
    security.calls.clear();
    EXPECT_FALSE(publish(error));
    EXPECT_EQ(error, "Could not create the stable virtual-camera directory " + utf8_from_wide(versions().wstring()) +
                         " (it is a link to another place).");
    for (const auto& call : security.calls) EXPECT_FALSE(inside(call.path, elsewhere)) << utf8_from_wide(call.path);
}

// A user's ProgramData\Velmo that they hold open cannot be set aside: the registration moves to
// a folder of its own beside it, records it, and every later run and the removal go there.
TEST_F(SourceInstallationTest, AFolderThatCannotBeSetAsideGetsOneOfItsOwnBeside) {
    const fs::path velmo = fs::path(context.install_root).parent_path();
    fs::create_directories(velmo / "VirtualCamera" / "versions");
    write_file(velmo / "VirtualCamera" / "planted.txt", "the user's");
    security.trusted = [&](const std::wstring& p) { return !install::paths_equal(p, velmo.wstring()); };
    security.refuse_moves = ERROR_SHARING_VIOLATION;
    std::string error;
    ASSERT_TRUE(install_and_register_source(*log, context, error)) << error;
    const auto fallback = records("virtual_camera_install_folder_fallback");
    ASSERT_EQ(fallback.size(), 1u);
    const std::wstring own = read_install_folder();
    EXPECT_EQ(fs::u8path(fallback[0].field("install_folder")).wstring(), own);
    EXPECT_TRUE(install::is_fallback_folder(velmo.wstring(), own)) << utf8_from_wide(own);
    EXPECT_TRUE(install::path_inside(read_registered_dll(), own)) << utf8_from_wide(read_registered_dll());
    for (const auto& call : security.calls) {
        EXPECT_FALSE(call.kind != "owner" && call.kind != "move" && install::path_inside(call.path, velmo.wstring()))
            << call.kind << " " << utf8_from_wide(call.path) << ": the user's folder is left as it is";
    }
    EXPECT_EQ(read_file(velmo / "VirtualCamera" / "planted.txt"), "the user's");

    // The receiver finds it good there, without a prompt; the removal takes it and the record.
    launches.clear();
    EXPECT_TRUE(ensure_source_registered(*log, context, error)) << error;
    EXPECT_TRUE(launches.empty());
    const std::wstring registered = read_registered_dll();
    ASSERT_TRUE(uninstall_source(*log, context, error)) << error;
    EXPECT_FALSE(fs::exists(registered));
    EXPECT_EQ(read_install_folder(), L"");
    // A record that names anything but such a folder beside ProgramData\Velmo is not believed.
    ASSERT_EQ(write_install_folder((scratch / "elsewhere").wstring()), ERROR_SUCCESS);
    EXPECT_EQ(effective_install_root(context.install_root), context.install_root);
}

// The staged DLL swapped once its version folder exists: what is published is what was hashed,
// or nothing.
TEST_F(SourceInstallationTest, ADllSwappedAfterItsHashIsNeverPublished) {
    RegistrationProbe probe;
    std::string error;
    ASSERT_TRUE(probe_registration(context, probe, error)) << error;
    const auto swap = [&] { write_file(staged(), "other bytes, swapped in after the hash"); };
    before_copy = swap;
    EXPECT_FALSE(publish(probe, error));
    EXPECT_EQ(error, "The staged virtual-camera source changed while it was being installed: " +
                         utf8_from_wide(staged().wstring()));
    EXPECT_FALSE(fs::exists(probe.installed_dll));
}

// A staged file that reads differently the second time (swapped between the hash and the copy):
// the published copy is the hashed bytes, because they are the only ones read.
TEST_F(SourceInstallationTest, ThePublishedCopyIsTheReadThatWasHashed) {
    RegistrationProbe probe;
    std::string error;
    ASSERT_TRUE(probe_registration(context, probe, error)) << error;
    const std::string first = read_file(staged());
    int reads = 0;
    const StagedRead changing = [&](const std::wstring&, std::vector<std::uint8_t>& bytes, std::string&) {
        const std::string text = ++reads == 1 ? first : std::string("other bytes, read the second time");
        bytes.assign(text.begin(), text.end());
        return true;
    };
    PublishOptions options;
    options.read = changing;
    ASSERT_TRUE(publish(probe, error, options)) << error;
    EXPECT_TRUE(read_file(probe.installed_dll) == first) << "the published copy is not what was hashed";
}

TEST_F(SourceInstallationTest, RetireOnlyInsideTheRootAndScheduleWhatIsLoaded) {
    fs::create_directories(versions() / "a-1-1");
    const fs::path loaded = versions() / "a-1-1" / "VelmoVirtualCameraSource.dll";
    fs::copy_file(staged(), loaded);
    const HMODULE module = LoadLibraryW(loaded.wstring().c_str());
    ASSERT_NE(module, nullptr);
    const fs::path outside = staged();
    cleanup_retired_sources(context.install_root, L"", outside.wstring(), {loaded.wstring()}, *log);
    FreeLibrary(module);
    EXPECT_TRUE(fs::exists(outside)) << "nothing outside the install root is deleted";
    const auto retired = records("virtual_camera_source_retired");
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0].level, "warning");
    EXPECT_EQ(retired[0].field("disposition"), "delete_scheduled_at_reboot");
    EXPECT_EQ(retired[0].field("initial_win32_error"), "5");
    const auto pending = pending_renames();
    EXPECT_NE(std::find(pending.begin(), pending.end(), L"\\??\\" + loaded.wstring()), pending.end());
    // A missing candidate is nothing to report.
    retire_source_dll((versions() / "gone" / "VelmoVirtualCameraSource.dll").wstring(), L"",
                      context.install_root, *log, {});
    EXPECT_EQ(records("virtual_camera_source_retired").size(), 1u);
    EXPECT_TRUE(records("virtual_camera_source_retire_failed").empty());
}

// Copies held open by a user are scheduled for the reboot, at most eight in one run (the rest
// wait for the next), and a DLL deeper than a version folder is never touched.
TEST_F(SourceInstallationTest, ARunSchedulesAFewRebootDeletesAtMostAndNothingDeeper) {
    std::vector<HMODULE> held;
    std::vector<std::wstring> recorded;
    for (int i = 0; i < 11; ++i) {
        const fs::path folder = versions() / ("cap-" + std::to_string(i));
        fs::create_directories(folder);
        fs::copy_file(staged(), folder / "VelmoVirtualCameraSource.dll");
        held.push_back(LoadLibraryW((folder / "VelmoVirtualCameraSource.dll").wstring().c_str()));
        ASSERT_NE(held.back(), nullptr);
        // The last one no registration published: somebody put it there.
        if (i < 10) recorded.push_back((folder / "VelmoVirtualCameraSource.dll").wstring());
    }
    const fs::path deep = versions() / "cap-0" / "nested" / "VelmoVirtualCameraSource.dll";
    fs::create_directories(deep.parent_path());
    fs::copy_file(staged(), deep);
    cleanup_retired_sources(context.install_root, L"", L"", recorded, *log);
    for (HMODULE module : held) FreeLibrary(module);
    EXPECT_EQ(records("virtual_camera_source_retired").size(), 8u);
    const auto deferred = records("virtual_camera_source_retire_deferred");
    ASSERT_EQ(deferred.size(), 3u);
    EXPECT_EQ(std::count_if(deferred.begin(), deferred.end(),
                            [](const test::Record& r) {
                                return r.field("reason").rfind("no registration recorded this copy", 0) == 0 &&
                                       r.field("dll_path").find("cap-10") != std::string::npos;
                            }),
              1);
    const auto pending = pending_renames();
    EXPECT_EQ(std::count_if(pending.begin(), pending.end(),
                            [](const std::wstring& p) { return p.find(L"cap-10") != std::wstring::npos; }),
              0);
    EXPECT_TRUE(fs::exists(deep)) << "nothing below a version folder's own copy is ours";
}

// A link planted at any level of the tree: the removal deletes nothing it leads to, says so,
// and still removes the registration. (Wine makes these as Unix symlinks, which it follows; the
// handle's final path shows where they lead.)
TEST_F(SourceInstallationTest, RemovalNeverDeletesThroughALink) {
    const fs::path elsewhere = scratch / "elsewhere";
    fs::create_directories(elsewhere / "versions" / "a-1-1");
    const fs::path bait = elsewhere / "versions" / "a-1-1" / "VelmoVirtualCameraSource.dll";
    const fs::path root = context.install_root;
    const fs::path velmo_target = scratch / "velmo-target";
    // The removal first makes the tree the administrators' again, which a link at any level
    // stops: nothing below is touched then.
    const std::string not_ours = "the install folder is not the administrators'";
    const std::string linked = " (it is a link to another place).";
    const struct {
        const char* level;
        fs::path link, target;
        std::string reason;
    } cases[] = {
        {"ProgramData\\Velmo", root.parent_path(), velmo_target, not_ours},
        {"VirtualCamera", root, elsewhere, linked},
        {"versions", root / "versions", elsewhere / "versions", linked},
        {"a version folder", root / "versions" / "a-1-1", elsewhere / "versions" / "a-1-1", linked},
        {"the DLL", root / "versions" / "a-1-1" / "VelmoVirtualCameraSource.dll", bait, linked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        test::remove_unix_tree(scratch / "ProgramData" / "Velmo");
        fs::create_directories(elsewhere / "versions" / "a-1-1");
        fs::create_directories(velmo_target / "VirtualCamera" / "versions" / "a-1-1");
        for (const fs::path& target :
             {bait, velmo_target / "VirtualCamera" / "versions" / "a-1-1" / "VelmoVirtualCameraSource.dll"})
            if (!fs::exists(target)) fs::copy_file(staged(), target);
        fs::create_directories(c.link.parent_path());
        ASSERT_TRUE(test::make_unix_link(c.target, c.link)) << test::unix_path(c.target) << " " << test::unix_path(c.link);
        ASSERT_TRUE(fs::exists(root / "versions" / "a-1-1" / "VelmoVirtualCameraSource.dll"));
        const std::size_t refused = records("virtual_camera_source_retire_refused").size();
        std::string error;
        ASSERT_TRUE(uninstall_source(*log, context, error)) << error;
        EXPECT_TRUE(fs::exists(bait)) << "the link's target was deleted";
        EXPECT_TRUE(fs::exists(velmo_target / "VirtualCamera" / "versions" / "a-1-1" / "VelmoVirtualCameraSource.dll"));
        const auto now = records("virtual_camera_source_retire_refused");
        ASSERT_EQ(now.size(), refused + 1);
        const std::string reason = now.back().field("reason");
        EXPECT_TRUE(reason.size() >= c.reason.size() &&
                    reason.compare(reason.size() - c.reason.size(), c.reason.size(), c.reason) == 0)
            << reason;
        EXPECT_TRUE(records("virtual_camera_source_retired").empty()) << "nothing is logged as retired";
    }
}

// The elevated modes' log under the user's profile: made where nothing is a link, refused (and
// nothing written) with a link at any level or a second hard link to the file.
TEST_F(SourceInstallationTest, TheElevatedLogIsNeverOpenedThroughALink) {
    const fs::path profile = scratch / "profile", elsewhere = scratch / "log-elsewhere";
    const LogLocation location{profile, profile / "Velmo" / "logs" / "velmo-preview.jsonl"};
    fs::create_directories(profile);
    DWORD error = ERROR_SUCCESS;
    {
        StructuredLog log(location.file, open_elevated_log(location, error));
        ASSERT_TRUE(log.has_file()) << error;
        log.write("info", "elevated_probe");
    }
    EXPECT_EQ(test::log_lines(location.file, "elevated_probe").size(), 1u) << "the levels were made";

    const fs::path bait = elsewhere / "velmo-preview.jsonl";
    const struct {
        const char* level;
        fs::path link, target;
        bool hard = false;
    } cases[] = {
        {"the profile folder", profile, elsewhere / "profile"},
        {"Velmo", profile / "Velmo", elsewhere},
        {"logs", profile / "Velmo" / "logs", elsewhere},
        {"the file", location.file, bait},
        {"the file, hard-linked", location.file, bait, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        test::remove_unix_tree(profile);
        test::remove_unix_tree(elsewhere);
        fs::create_directories(elsewhere / "profile" / "Velmo" / "logs");
        fs::create_directories(elsewhere / "Velmo" / "logs");
        fs::create_directories(elsewhere / "logs");
        write_file(bait, "keep");
        fs::create_directories(c.link.parent_path());
        if (c.hard) {
            ASSERT_TRUE(CreateHardLinkW(c.link.wstring().c_str(), c.target.wstring().c_str(), nullptr));
        } else {
            ASSERT_TRUE(test::make_unix_link(c.target, c.link));
        }
        const UniqueHandle file = open_elevated_log(location, error);
        EXPECT_FALSE(file);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(read_file(bait), "keep");
        for (const fs::path& made : {elsewhere / "profile" / "Velmo" / "logs" / "velmo-preview.jsonl",
                                     elsewhere / "Velmo" / "logs" / "velmo-preview.jsonl",
                                     elsewhere / "logs" / "velmo-preview.jsonl"})
            EXPECT_FALSE(fs::exists(made)) << made;
    }
    test::remove_unix_tree(profile);

    // A file that would leave the known folder is refused before anything is opened.
    for (const LogLocation& away : {LogLocation{profile, profile / "Velmo" / ".." / ".." / "elsewhere" / "x.jsonl"},
                                    LogLocation{profile, scratch / "elsewhere" / "logs" / "x.jsonl"},
                                    LogLocation{profile, profile / "x.jsonl"}}) {
        SCOPED_TRACE(away.file.string());
        EXPECT_FALSE(open_elevated_log(away, error));
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_BAD_PATHNAME));
    }
    EXPECT_FALSE(fs::exists(scratch / "elsewhere" / "x.jsonl"));
}

// A new file is only ever new: a name already there, a file or a planted link, fails the
// create and is left as it was (the elevated publish writes its temporary copy so).
TEST_F(SourceInstallationTest, ANoFollowCreateNeverOpensWhatIsThere) {
    const fs::path folder = scratch / "create";
    fs::create_directories(folder);
    const fs::path existing = folder / "existing.tmp", link = folder / "link.tmp", bait = scratch / "bait.txt";
    write_file(existing, "keep");
    write_file(bait, "keep");
    ASSERT_TRUE(test::make_unix_link(bait, link));
    const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
    for (const fs::path& there : {existing, link}) {
        SCOPED_TRACE(there.string());
        DWORD error = ERROR_SUCCESS;
        EXPECT_FALSE(create_file_no_follow(there.wstring(), bytes, error));
        EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
    }
    EXPECT_EQ(read_file(existing), "keep");
    EXPECT_EQ(read_file(bait), "keep") << "the link's target was written through";
    DWORD error = ERROR_SUCCESS;
    EXPECT_TRUE(create_file_no_follow((folder / "fresh.tmp").wstring(), bytes, error)) << error;
    EXPECT_EQ(read_file(folder / "fresh.tmp"), "new");
    test::remove_unix_tree(folder);
}

// A copy that stays in use is scheduled for the reboot once, however often the removal runs;
// a folder named like the DLL is never scheduled, even at a path a registration recorded.
TEST_F(SourceInstallationTest, ADeleteAtRebootIsScheduledOnceAndOnlyForFiles) {
    fs::create_directories(versions() / "a-1-1");
    const fs::path loaded = versions() / "a-1-1" / "VelmoVirtualCameraSource.dll";
    fs::copy_file(staged(), loaded);
    const fs::path folder = fs::path(context.install_root) / "VelmoVirtualCameraSource.dll";
    fs::create_directories(folder);
    // Held open without delete sharing, as a loader would hold it.
    const UniqueHandle held(CreateFileW(loaded.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    for (int run = 0; run < 3; ++run)
        cleanup_retired_sources(context.install_root, L"", L"", {loaded.wstring(), folder.wstring()}, *log);
    const auto pending = pending_renames();
    EXPECT_EQ(std::count(pending.begin(), pending.end(), L"\\??\\" + loaded.wstring()), 1);
    EXPECT_EQ(std::count(pending.begin(), pending.end(), L"\\??\\" + folder.wstring()), 0);
    const auto retired = records("virtual_camera_source_retired");
    EXPECT_EQ(retired.size(), 3u) << "each run says the copy is scheduled, and only the copy";
    for (const auto& r : retired) EXPECT_NE(r.field("dll_path").find("a-1-1"), std::string::npos) << r.field("dll_path");
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(SourceInstallationTest, AFailedRegistrationWritesTheOldOneBack) {
    const std::wstring old = L"C:\\Program Files\\Velmo\\VelmoVirtualCameraSource.dll";
    // Plain text can still be hashed and copied like any other file, so the install gets as far as
    // loading the DLL and fails there, after the old registration has already been touched.
    write_file(staged(), "not a DLL");
    std::string error;
    ASSERT_EQ(source::register_server_at(old), S_OK);
    EXPECT_FALSE(install_and_register_source(*log, context, error));
    // 0x800700C1 is the HRESULT form of Win32 error 193, ERROR_BAD_EXE_FORMAT. The second code is
    // the result of writing the old registration back, here S_OK.
    EXPECT_EQ(error, "DllRegisterServer failed (0x800700C1). Previous registration rollback: 0x00000000.");
    EXPECT_EQ(read_registered_dll(), old);
    // Nothing to restore.
    ASSERT_EQ(delete_source_clsid_key(), S_OK);
    EXPECT_FALSE(install_and_register_source(*log, context, error));
    // The rollback code 0x00000001 is S_FALSE: there was no earlier registration, so nothing was
    // written back and the key must stay absent.
    EXPECT_EQ(error, "DllRegisterServer failed (0x800700C1). Previous registration rollback: 0x00000001.");
    EXPECT_EQ(read_registered_dll(), L"");
}

TEST_F(SourceInstallationTest, EnsureElevatesOnlyWhenNeededAndNamesEveryOutcome) {
    std::string error;
    const auto cancelled = [] { return ElevatedLaunch{ERROR_CANCELLED, {}}; };
    const auto missing = [] { return ElevatedLaunch{ERROR_FILE_NOT_FOUND, {}}; };
    const auto no_handle = [] { return ElevatedLaunch{}; };
    const struct {
        const char* name;
        std::function<ElevatedLaunch()> launch;
        std::string text;
    } cases[] = {
        {"declined", cancelled, install::kCancelledText},
        {"not started", missing,
         "Could not start the elevated virtual-camera registration (" +
             win32_error_message(ERROR_FILE_NOT_FOUND) + ")."},
        {"no handle", no_handle, install::kNoProcessHandleText},
        {"helper failed", [] { return exiting_with(20); }, install::elevated_exit_text(20)},
        {"helper lied", [] { return exiting_with(0); }, install::kStillNotRegisteredText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_launch = c.launch;
        EXPECT_FALSE(ensure_source_registered(*log, context, error));
        EXPECT_EQ(error, c.text);
    }
    EXPECT_EQ(launches.size(), 5u);
    EXPECT_EQ(launches[0], context.executable + L" --register-virtual-camera-source");

    // A folder or staged DLL that others can change: no prompt, and a text that says why.
    const fs::path app = staged().parent_path();
    const struct {
        const char* name;
        fs::path changeable;
        install::ObjectSecurity security;
    } refused[] = {
        {"a user owns the folder", app, {install::Trustee::other, true, {}}},
        {"users may write the DLL", staged(),
         {install::Trustee::administrators, true, {{install::Trustee::other, true, 0x2, false}}}},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        security.described = [&](const std::wstring& path) {
            return install::paths_equal(path, r.changeable.wstring()) ? r.security
                                                                      : test::RecordingFolderSecurity{}.described(path);
        };
        launches.clear();
        EXPECT_FALSE(ensure_source_registered(*log, context, error));
        EXPECT_EQ(error, install::staged_location_text(utf8_from_wide(r.changeable.wstring())));
        EXPECT_TRUE(launches.empty()) << "no prompt";
    }
    EXPECT_EQ(records("virtual_camera_registration_location_refused").size(), 2u);
    security.described = test::RecordingFolderSecurity{}.described;
    // Each was read through a handle that points at it, not at a link's target.
    const auto read = security.paths("read");
    EXPECT_TRUE(std::any_of(read.begin(), read.end(),
                            [&](const std::wstring& p) { return install::paths_equal(p, staged().wstring()); }));

    // The receiver closing ends the wait for a helper that has not finished.
    const UniqueHandle cancel(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    PROCESS_INFORMATION info{};
    next_launch = [&] {
        std::wstring command = L"cmd.exe /c exit 0";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                       nullptr, nullptr, &startup, &info);
        ElevatedLaunch launch;
        launch.process.reset(info.hProcess);
        return launch;
    };
    InstallContext closing = context;
    closing.cancel = cancel.get();
    EXPECT_FALSE(ensure_source_registered(*log, closing, error));
    EXPECT_EQ(error, install::kStopWaitingText);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);

    // Good: no prompt at all.
    ASSERT_TRUE(install_and_register_source(*log, context, error)) << error;
    launches.clear();
    EXPECT_TRUE(ensure_source_registered(*log, context, error)) << error;
    EXPECT_TRUE(launches.empty());
}

// The real road: ShellExecuteExW "runas" starts a scratch copy of the program in its
// registration mode, which installs into this prefix's ProgramData; the receiver then finds
// the registration good.
TEST_F(SourceInstallationTest, TheElevatedHelperRegistersForTheReceiver) {
    // The test build, with the stand-in WebView2 loader it needs to start at all.
    const fs::path program = scratch / "app" / "velmo_preview.exe";
    const fs::path test_build = shipped_dll().parent_path().parent_path() / "app-test";
    fs::copy_file(test_build / "velmo_preview_test_build.exe", program);
    fs::copy_file(test_build / "WebView2Loader.dll", scratch / "app" / "WebView2Loader.dll");
    SetEnvironmentVariableW(L"VELMO_MESSAGE_BOX_CAPTURE", (scratch / "boxes.txt").wstring().c_str());
    InstallContext receiver;
    receiver.executable = program.wstring();
    // Wine reads every file as its user's, which would refuse the prompt (rightly, on Windows).
    receiver.security = &security;
    std::string error;
    const bool registered = ensure_source_registered(*log, receiver, error);
    SetEnvironmentVariableW(L"VELMO_MESSAGE_BOX_CAPTURE", nullptr);
    EXPECT_TRUE(registered) << error;
    EXPECT_FALSE(fs::exists(scratch / "boxes.txt")) << "the helper showed nothing";
    EXPECT_EQ(records("virtual_camera_registration_elevation_requested").size(), 1u);
    const auto probes = records("virtual_camera_registration_probe");
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[1].field("registered"), "true");
    std::wstring root;
    ASSERT_TRUE(resolve_install_root(root, error)) << error;
    EXPECT_TRUE(install::path_inside(read_registered_dll(), root));
    EXPECT_TRUE(uninstall_source(*log, InstallContext{}, error)) << error;
    EXPECT_EQ(read_registered_dll(), L"");
}

// An entry of a kind the reader does not parse (an object or a callback entry) for Users might
// grant anything: the folder counts as one a non-administrator can change. Wine keeps no such
// entries on files, so the descriptor is built here, byte by byte as Windows lays them out.
TEST(ObjectSecurity, AnEntryOfAnotherKindCountsAsAWrite) {
    BYTE administrators[SECURITY_MAX_SID_SIZE], users[SECURITY_MAX_SID_SIZE], system[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
    size = sizeof users;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
    size = sizeof system;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
    const DWORD users_size = GetLengthSid(users);
    const struct {
        const char* name;
        BYTE type;
        DWORD mask;
        bool changeable;
    } cases[] = {
        {"read for Users", ACCESS_ALLOWED_ACE_TYPE, FILE_GENERIC_READ, false},
        {"an object entry for Users", ACCESS_ALLOWED_OBJECT_ACE_TYPE, FILE_GENERIC_READ, true},
        {"a callback entry for Users", ACCESS_ALLOWED_CALLBACK_ACE_TYPE, FILE_GENERIC_READ, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Header, mask, (an object entry's flags, none set: no GUIDs follow), then the SID.
        std::vector<BYTE> ace(sizeof(ACE_HEADER) + sizeof(DWORD));
        if (c.type == ACCESS_ALLOWED_OBJECT_ACE_TYPE) ace.resize(ace.size() + sizeof(DWORD));
        const std::size_t sid_at = ace.size();
        ace.resize(sid_at + users_size);
        std::memcpy(ace.data() + sid_at, users, users_size);
        auto* header = reinterpret_cast<ACE_HEADER*>(ace.data());
        header->AceType = c.type;
        header->AceSize = static_cast<WORD>(ace.size());
        std::memcpy(ace.data() + sizeof(ACE_HEADER), &c.mask, sizeof c.mask);
        std::vector<BYTE> acl_bytes(1024);
        auto* acl = reinterpret_cast<ACL*>(acl_bytes.data());
        ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION_DS));
        ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION_DS, FILE_ALL_ACCESS, system));
        ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size())));
        SECURITY_DESCRIPTOR descriptor{};
        ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, administrators, FALSE));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
        install::ObjectSecurity security;
        ASSERT_TRUE(object_security(&descriptor, security));
        ASSERT_EQ(security.entries.size(), 2u);
        EXPECT_EQ(security.owner, install::Trustee::administrators);
        EXPECT_EQ(install::changeable_by_non_admins(security), c.changeable);
    }
}

TEST_F(SourceInstallationTest, TheModesWithoutElevationAndWithEscapingExceptions) {
    elevated = false;
    std::string text;
    EXPECT_EQ(run_elevated_registration(*log, context, text), 20);
    EXPECT_EQ(text, install::kRegistrationNeedsAdminText);
    const auto failed = records("virtual_camera_source_registration_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("elevated"), "false");
    EXPECT_EQ(records("virtual_camera_registration_probe").size(), 1u) << "the probe is written first";
    EXPECT_EQ(run_elevated_removal(*log, context, text), 21);
    EXPECT_EQ(text, install::kRemovalNeedsAdminText);

    elevated = true;
    const InstallRoutine standard = [](StructuredLog&, const InstallContext&, std::string&) -> bool {
        throw std::runtime_error("boom");
    };
    const InstallRoutine other = [](StructuredLog&, const InstallContext&, std::string&) -> bool { throw 7; };
    EXPECT_EQ(run_elevated_registration(*log, context, text, standard), 22);
    EXPECT_EQ(text, "Virtual-camera registration threw an exception: boom");
    EXPECT_EQ(run_elevated_registration(*log, context, text, other), 23);
    EXPECT_EQ(run_elevated_removal(*log, context, text, standard), 24);
    EXPECT_EQ(text, "Virtual-camera removal threw an exception: boom");
    EXPECT_EQ(run_elevated_removal(*log, context, text, other), 25);
    const auto all = steps();
    EXPECT_EQ(std::count(all.begin(), all.end(), "elevated_helper_exception"), 2);
    EXPECT_EQ(std::count(all.begin(), all.end(), "elevated_uninstall_helper_exception"), 2);
    EXPECT_EQ(records("virtual_camera_registration_step").back().field("hresult"), "0x80004005");

    // Nothing of ours is registered here: the removal says so, with its own code.
    EXPECT_EQ(run_elevated_removal(*log, context, text), install::kExitNothingRegistered);
    EXPECT_EQ(text, install::kNothingRegisteredText);
}

}  // namespace
}  // namespace velmo::windows
