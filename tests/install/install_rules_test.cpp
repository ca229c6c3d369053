// The installation's decisions: normalized path comparisons, what counts as a versioned copy,
// what a registry value may name, the retire list and decision, and the one-shot exit codes.
#include "install/install_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::install {
namespace {

// Pins down the installation rules by handing them literal paths, registry bytes, error codes and
// probe fields, and comparing what they decide. The tests share only this root folder and keep no
// state between them, so they can run in any order. Paths are often given in mixed case or with
// forward slashes, because the rules must judge the place a path names and not its spelling. The
// refusals matter as much as the acceptances: a path wrongly taken as inside the root could be
// retired.
const std::wstring kRoot = L"C:\\ProgramData\\Velmo\\VirtualCamera";

// Normalizing resolves "." and "..", drops doubled and trailing separators, and turns "/" into
// "\". Letter case is kept in the normalized text and ignored only when paths are compared.
TEST(InstallPaths, NormalizedComparisons) {
    EXPECT_TRUE(
        paths_equal(L"C:/ProgramData/Velmo/./x/../VirtualCamera", L"c:\\programdata\\velmo\\virtualcamera"));
    EXPECT_EQ(normalize_path(L"C:\\..\\..\\Windows"), L"C:\\Windows") << "the root is never left";
    EXPECT_EQ(normalize_path(L"C:\\a\\..\\.."), L"C:\\");
    // For a network path the server and share together are the root, so ".." cannot remove the
    // share.
    EXPECT_EQ(normalize_path(L"\\\\server\\share\\..\\x"), L"\\\\server\\share\\x");
    EXPECT_EQ(normalize_path(L"C:\\a\\\\b\\"), L"C:\\a\\b");
    EXPECT_FALSE(paths_equal(L"C:\\a", L"C:\\a\\b"));

    // Inside means strictly below the root, on a whole folder name. A plain prefix test would
    // wrongly accept VirtualCameraX, and a test before normalizing would accept the ".." escape.
    const struct {
        std::wstring path, root;
        bool inside;
    } cases[] = {
        {kRoot + L"\\versions\\x\\VelmoVirtualCameraSource.dll", kRoot, true},
        {kRoot, kRoot, false},  // the root itself
        {kRoot + L"\\", kRoot, false},
        {L"C:\\ProgramData\\Velmo\\VirtualCameraX\\a.dll", kRoot, false},  // a sibling sharing the prefix
        {kRoot + L"\\..\\VirtualCameraX\\a.dll", kRoot, false},            // a ".." escape
        {L"c:/programdata/velmo/virtualcamera/a.dll", kRoot, true},
        {L"C:\\a.dll", L"C:\\", true},  // a root ending in "\"
        {kRoot + L"\\a.dll", kRoot + L"\\", true},
    };
    // The narrowing copy only labels a failure; the paths in the table are plain ASCII, so nothing
    // is lost.
    for (const auto& c : cases)
        EXPECT_EQ(path_inside(c.path, c.root), c.inside) << std::string(c.path.begin(), c.path.end());
}

// A versioned copy sits exactly one folder below versions and has the expected file name, in any
// letter case. A missing folder level, an extra one, another file name or a place outside the root
// all disqualify it.
TEST(InstallPaths, VersionedCopies) {
    const struct {
        std::wstring registered;
        bool versioned;
    } cases[] = {
        {kRoot + L"\\versions\\abc-1-2\\VelmoVirtualCameraSource.dll", true},
        {kRoot + L"\\VERSIONS\\abc-1-2\\velmovirtualcamerasource.DLL", true},
        {kRoot + L"\\versions\\abc\\deeper\\VelmoVirtualCameraSource.dll", false},
        {kRoot + L"\\versions\\VelmoVirtualCameraSource.dll", false},
        {kRoot + L"\\VelmoVirtualCameraSource.dll", false},
        {L"C:\\Program Files\\Velmo\\VelmoVirtualCameraSource.dll", false},  // beside the exe
        {kRoot + L"\\versions\\abc\\Other.dll", false},
        {L"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_versioned_copy(c.registered, kRoot), c.versioned)
            << std::string(c.registered.begin(), c.registered.end());
}

// Builds the raw bytes of a registry string, low byte first: "C" (0x0043) becomes 43 00. The
// terminator is optional because a registry value may be stored without one.
std::vector<std::uint8_t> utf16_bytes(const std::u16string& text, bool terminated) {
    std::vector<std::uint8_t> bytes;
    for (const char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

TEST(InstallRegistry, WhatTheValueMayName) {
    // Eight characters and a terminator make 18 bytes; the odd-length case below reuses them with
    // one byte removed.
    const auto path = utf16_bytes(u"C:\\a.dll", true);
    EXPECT_EQ(registered_path_from_value(kRegSz, path), L"C:\\a.dll");
    EXPECT_EQ(registered_path_from_value(kRegExpandSz, utf16_bytes(u"%X%\\a.dll", true)), L"%X%\\a.dll")
        << "not expanded";
    EXPECT_EQ(registered_path_from_value(kRegSz, utf16_bytes(u"C:\\a.dll", false)), L"C:\\a.dll");
    EXPECT_EQ(registered_path_from_value(kRegSz, utf16_bytes(u"C:\\a.dll\0C:\\evil.dll", true)), L"C:\\a.dll")
        << "cut at the first NUL, as COM reads it";
    // The bytes are a valid path here, so it is the type alone that gets the value refused.
    EXPECT_EQ(registered_path_from_value(4 /* REG_DWORD */, path), L"");
    auto odd = path;
    // 17 bytes cannot be whole UTF-16 units, so the value is refused rather than cut down to 16.
    odd.pop_back();
    EXPECT_EQ(registered_path_from_value(kRegSz, odd), L"");
    EXPECT_EQ(registered_path_from_value(kRegSz, {}), L"");
    // The size is even, so it is refused for its length and not as a broken unit. The next line
    // shows that 65536 bytes are still accepted, giving 32768 characters with no terminator among
    // them.
    EXPECT_EQ(registered_path_from_value(kRegSz, std::vector<std::uint8_t>(65538, 'a')), L"");
    EXPECT_EQ(registered_path_from_value(kRegSz, std::vector<std::uint8_t>(65536, 'a')).size(), 32768u);
}

// Follows one probe through its stages, so the order of the assignments matters. With nothing
// registered, the installed path is derived from the root and the content version; once a
// versioned copy is registered, that path is taken instead, here in folder ab-1-2 and not ab.
TEST(InstallRegistry, ProbeVerdict) {
    RegistrationProbe probe;
    probe.install_root = kRoot;
    probe.content_version = "ab";
    classify_registration(probe);
    EXPECT_FALSE(probe.registered);
    EXPECT_EQ(probe.installed_dll, kRoot + L"\\versions\\ab\\VelmoVirtualCameraSource.dll");
    probe.registered_dll = kRoot + L"\\versions\\ab-1-2\\VelmoVirtualCameraSource.dll";
    classify_registration(probe);
    EXPECT_TRUE(probe.registered && probe.versioned);
    EXPECT_EQ(probe.installed_dll, probe.registered_dll);
    // Being present is not enough: the registration is good only once the file is also marked
    // identical.
    probe.present = true;
    EXPECT_FALSE(registration_good(probe)) << "not identical";
    probe.identical = true;
    EXPECT_TRUE(registration_good(probe));
}

TEST(InstallRetire, CandidatesAndDecisions) {
    const std::wstring old_root = kRoot + L"\\VelmoVirtualCameraSource.dll";
    const std::wstring a = kRoot + L"\\versions\\a-1-1\\VelmoVirtualCameraSource.dll";
    const std::wstring b = kRoot + L"\\versions\\b-1-1\\VelmoVirtualCameraSource.dll";
    EXPECT_EQ(
        retire_candidates(kRoot,
                          L"C:/ProgramData/Velmo/VirtualCamera/versions/a-1-1/VelmoVirtualCameraSource.dll",
                          {a, b, old_root}),
        (std::vector<std::wstring>{
            old_root, L"C:/ProgramData/Velmo/VirtualCamera/versions/a-1-1/VelmoVirtualCameraSource.dll", b}));
    EXPECT_EQ(retire_candidates(kRoot, L"", {}), (std::vector<std::wstring>{old_root}));
    // Only a version folder's own copy: a DLL deeper down, or beside versions, is no copy of ours.
    const std::wstring deep = kRoot + L"\\versions\\a-1-1\\nested\\VelmoVirtualCameraSource.dll";
    const std::wstring loose = kRoot + L"\\versions\\VelmoVirtualCameraSource.dll";
    const std::wstring other = kRoot + L"\\versions\\a-1-1\\other.dll";
    EXPECT_EQ(retire_candidates(kRoot, L"", {deep, loose, other, b}), (std::vector<std::wstring>{old_root, b}));
    EXPECT_TRUE(is_version_copy(kRoot, L"C:/ProgramData/Velmo/VirtualCamera/versions/x/VelmoVirtualCameraSource.dll"));
    EXPECT_FALSE(is_version_copy(kRoot, deep));
    EXPECT_FALSE(is_version_copy(kRoot, loose));

    EXPECT_FALSE(should_retire(L"", L"", kRoot));
    EXPECT_FALSE(should_retire(
        a, L"c:\\programdata\\velmo\\virtualcamera\\versions\\a-1-1\\velmovirtualcamerasource.dll", kRoot));
    EXPECT_FALSE(should_retire(L"C:\\Program Files\\Velmo\\VelmoVirtualCameraSource.dll", L"", kRoot));
    EXPECT_TRUE(should_retire(a, b, kRoot));

    EXPECT_FALSE(schedule_after_failed_delete(2));
    EXPECT_FALSE(schedule_after_failed_delete(3));
    EXPECT_TRUE(schedule_after_failed_delete(5));
    EXPECT_TRUE(schedule_after_failed_delete(32));
}

// The elevated code acts only through a handle whose final path is the one it asked for.
TEST(InstallRetire, AHandleMustPointWhereItWasAskedTo) {
    // The path asked for. The table compares it with final paths as Windows reports them, with or
    // without the "\\?\" prefix and in any letter case; a matching file name or matching last
    // folders are not enough.
    const std::wstring a = kRoot + L"\\versions\\a-1-1\\VelmoVirtualCameraSource.dll";
    const struct {
        const wchar_t* final_path;
        bool points;
    } cases[] = {
        {L"\\\\?\\C:\\ProgramData\\Velmo\\VirtualCamera\\versions\\a-1-1\\VelmoVirtualCameraSource.dll", true},
        {L"\\\\?\\c:\\programdata\\velmo\\virtualcamera\\versions\\A-1-1\\velmovirtualcamerasource.dll", true},
        {L"C:\\ProgramData\\Velmo\\VirtualCamera\\versions\\a-1-1\\VelmoVirtualCameraSource.dll", true},
        // A link on the way: the same name, somewhere else.
        {L"\\\\?\\C:\\Users\\mallory\\target\\versions\\a-1-1\\VelmoVirtualCameraSource.dll", false},
        {L"\\\\?\\C:\\Windows\\System32\\important.dll", false},
        {L"\\\\?\\UNC\\server\\share\\VelmoVirtualCameraSource.dll", false},
        {L"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(handle_points_at(a, c.final_path), c.points) << c.final_path;
    // The extended form of a network path starts with "\\?\UNC\", which must be read as "\\"
    // before comparing.
    EXPECT_TRUE(handle_points_at(L"\\\\server\\share\\x.dll", L"\\\\?\\UNC\\server\\share\\x.dll"));
    // With no path asked for, no handle can match.
    EXPECT_FALSE(handle_points_at(L"", L"\\\\?\\C:\\x"));
}

// A no-follow handle is used only when it is no reparse point and points where it was asked. On
// Windows a last-level link opened so is the link itself, its final path the one asked for:
// the attribute alone refuses it (Wine follows links, so only this row shows it).
TEST(InstallRetire, ANoFollowHandleIsUsedOnlyWhenItIsNoLinkAndWhereItWasAsked) {
    const std::wstring asked = kRoot + L"\\versions\\a-1-1\\VelmoVirtualCameraSource.dll";
    const std::wstring same = L"\\\\?\\" + asked, elsewhere = L"\\\\?\\C:\\Users\\mallory\\x.dll";
    const struct {
        const char* name;
        std::uint32_t attributes;
        std::wstring final_path;
        bool usable;
    } cases[] = {
        {"a plain file where asked", 0x20, same, true},
        {"a folder where asked", 0x10, same, true},
        {"reparse attribute set, same final path", 0x20 | kFileAttributeReparsePoint, same, false},
        {"a link on the way (followed)", 0x20, elsewhere, false},
        {"both", kFileAttributeReparsePoint, elsewhere, false},
    };
    for (const auto& c : cases) EXPECT_EQ(no_follow_handle_usable(c.attributes, asked, c.final_path), c.usable) << c.name;
}

TEST(InstallRetire, ADeleteAtRebootIsScheduledOnce) {
    const std::wstring a = kRoot + L"\\versions\\a-1-1\\VelmoVirtualCameraSource.dll";
    const std::vector<std::wstring> pending = {
        L"\\??\\C:\\other.dll", L"", L"\\??\\C:\\ProgramData\\Velmo\\VirtualCamera\\versions\\a-1-1\\velmovirtualcamerasource.dll",
        L""};
    EXPECT_TRUE(delete_already_pending(pending, a));
    EXPECT_FALSE(delete_already_pending(pending, kRoot + L"\\versions\\b-1-1\\VelmoVirtualCameraSource.dll"));
    // A rename of the file to elsewhere is not its deletion; an odd last string is no pair.
    EXPECT_FALSE(delete_already_pending({L"\\??\\" + a, L"\\??\\C:\\moved.dll"}, a));
    // A source without its destination must not be taken for a deletion, nor read past the end of
    // the list.
    EXPECT_FALSE(delete_already_pending({L"\\??\\" + a}, a));
    EXPECT_FALSE(delete_already_pending({}, a));
}

TEST(PublishedCopies, TheRecordKeepsEachOnceAndTheNewestSixteen) {
    std::vector<std::wstring> recorded;
    recorded = record_published_copy(recorded, L"C:\\V\\versions\\a\\x.dll");
    recorded = record_published_copy(recorded, L"C:\\V\\versions\\b\\x.dll");
    recorded = record_published_copy(recorded, L"c:/v/versions/A/x.dll");  // the first again
    EXPECT_EQ(recorded, (std::vector<std::wstring>{L"C:\\V\\versions\\b\\x.dll", L"c:/v/versions/A/x.dll"}));
    EXPECT_TRUE(is_recorded(recorded, L"C:\\V\\VERSIONS\\B\\X.DLL"));
    EXPECT_FALSE(is_recorded(recorded, L"C:\\V\\versions\\c\\x.dll"));
    for (int i = 0; i < 20; ++i) recorded = record_published_copy(recorded, L"C:\\V\\" + std::to_wstring(i));
    ASSERT_EQ(recorded.size(), kRecordedCopiesLimit);
    EXPECT_EQ(recorded.front(), L"C:\\V\\4");
    EXPECT_EQ(recorded.back(), L"C:\\V\\19");
}

TEST(FallbackFolder, OnlyAVelmoFolderWithARandomNameBesideTheUsualOne) {
    EXPECT_EQ(fallback_folder_name(0x00FF00FF00FF00FFULL), L"Velmo-00ff00ff00ff00ff");
    const std::wstring velmo = L"C:\\ProgramData\\Velmo";
    const struct {
        const wchar_t* candidate;
        bool accepted;
    } rows[] = {
        {L"C:\\ProgramData\\Velmo-00ff00ff00ff00ff", true},
        {L"c:/programdata/VELMO-00FF00FF00FF00FF/", true},
        {L"C:\\ProgramData\\Velmo", false},
        {L"C:\\ProgramData\\Velmo-00ff00ff00ff00f", false},
        {L"C:\\ProgramData\\Velmo-00ff00ff00ff00fg", false},
        {L"C:\\Users\\Public\\Velmo-00ff00ff00ff00ff", false},
        {L"C:\\ProgramData\\x\\..\\..\\Windows\\Velmo-00ff00ff00ff00ff", false},
        {L"C:\\ProgramData\\Velmo\\Velmo-00ff00ff00ff00ff", false},
        {L"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(is_fallback_folder(velmo, r.candidate), r.accepted) << std::wstring(r.candidate).size();
}

TEST(StagedLocation, OnlyAdministratorsMayChangeIt) {
    const AccessView admins_full{Trustee::administrators, true, kFileAllAccess, false};
    const AccessView system_full{Trustee::system, true, kFileAllAccess, false};
    const AccessView users_read{Trustee::other, true, kFileReadExecute, false};
    const struct {
        const char* name;
        ObjectSecurity security;
        bool changeable;
    } rows[] = {
        {"the installer's folder", {Trustee::administrators, true, {system_full, admins_full, users_read}}, false},
        {"owned by TrustedInstaller", {Trustee::trusted_installer, true, {users_read}}, false},
        {"owned by a user", {Trustee::other, true, {admins_full}}, true},
        {"a null DACL", {Trustee::administrators, false, {}}, true},
        {"users may add files", {Trustee::administrators, true, {admins_full, {Trustee::other, true, 0x120116, false}}}, true},
        {"users may delete children", {Trustee::administrators, true, {{Trustee::other, true, 0x40, false}}}, true},
        {"users may rewrite the DACL", {Trustee::administrators, true, {{Trustee::other, true, 0x40000, false}}}, true},
        {"generic write", {Trustee::administrators, true, {{Trustee::other, true, 0x40000000, false}}}, true},
        {"write for children only", {Trustee::administrators, true, {{Trustee::other, true, kFileAllAccess, true}}}, false},
        {"a deny entry is no protection", {Trustee::administrators, true,
                                           {{Trustee::other, false, kFileAllAccess, false},
                                            {Trustee::other, true, 0x2, false}}}, true},
        {"attributes only", {Trustee::administrators, true, {{Trustee::other, true, 0x100 | 0x10, false}}}, false},
    };
    for (const auto& r : rows) EXPECT_EQ(changeable_by_non_admins(r.security), r.changeable) << r.name;
    EXPECT_EQ(staged_location_text("C:\\Velmo"),
              "Velmo did not ask for Administrator rights to register its virtual camera: C:\\Velmo can be changed "
              "by users who are not administrators, so the camera source there could have been replaced. Reinstall "
              "Velmo with its installer, which secures its folder, or move Velmo to a folder that only "
              "administrators can change.");
}

TEST(InstallIdentity, NamesCodesAndAccess) {
    const std::uint8_t digest[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hex_text(digest), "000fa5ff");
    EXPECT_EQ(version_folder_name("ab12", 133000000000000000ULL, 4242, 0x0123456789ABCDEFULL),
              L"ab12-133000000000000000-4242-0123456789abcdef");
    EXPECT_EQ(exception_exit_code(OneShotMode::registration, true), 22);
    EXPECT_EQ(exception_exit_code(OneShotMode::registration, false), 23);
    EXPECT_EQ(exception_exit_code(OneShotMode::removal, true), 24);
    EXPECT_EQ(exception_exit_code(OneShotMode::removal, false), 25);
    EXPECT_EQ(exception_text(OneShotMode::removal, "bad_alloc"),
              "Virtual-camera removal threw an exception: bad_alloc");
    EXPECT_EQ(elevated_exit_text(20),
              "Elevated virtual-camera registration failed (exit code 20). See "
              "%LOCALAPPDATA%\\Velmo\\logs\\velmo-preview.jsonl.");
    // Frame Server (LocalService) must read the DLL; no standard user may write it.
    EXPECT_EQ(install_folder_access(), (std::vector<AccessEntry>{{Principal::system, kFileAllAccess},
                                                                 {Principal::administrators, kFileAllAccess},
                                                                 {Principal::local_service, kFileReadExecute},
                                                                 {Principal::users, kFileReadExecute}}));
}

}  // namespace
}  // namespace velmo::install
