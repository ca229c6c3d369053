// StructuredLog under Wine. The program is also its own child process (see main) so that
// two processes can append to one file at the same time, and so that the debugger output
// of a child can be watched through the debugging API.
#include "diagnostics/structured_log.h"

#include <aclapi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/error_text.h"
#include "diagnostics/private_folder.h"
#include "tests/fakes/log_lines.h"

namespace velmo::windows {
namespace {

// Deleting the folder first removes files of an earlier run, which would upset the line counts and
// sizes. Each test needs its own name, or it would delete another test's files.
std::filesystem::path fresh_folder(const char* name) {
    auto folder = std::filesystem::temp_directory_path() / "velmo-log-test" / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps CR LF as written. Text mode on Windows would reduce it to LF, and
    // crlf_lines would then find no line ends.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at CR LF and marks an unfinished last line, so "a\r\nb" gives "a" and "b<no CR LF>". The
// marker ends in '>', so expect_whole_records rejects such a line for lacking the closing brace. A
// final CR LF adds no empty line.
std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at) + "<no CR LF>");
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

std::wstring self_path() {
    wchar_t buffer[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH * 2);
    return buffer;
}

// Starts this program as a child with the given arguments. debug: attach as its debugger.
PROCESS_INFORMATION start_self(const std::wstring& arguments, bool debug) {
    std::wstring command = L"\"" + self_path() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it needs the string's own mutable buffer.
    // No handles are inherited, which is why the children open the event by name. The caller must
    // close both handles in the result.
    const BOOL ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                                   debug ? DEBUG_ONLY_THIS_PROCESS : 0, nullptr, nullptr, &startup, &process);
    EXPECT_TRUE(ok) << win32_error_message(GetLastError());
    return process;
}

// Closes both handles, so call it once per process. The code starts at 1 so that a failed query
// does not look like success, and after a timeout it would be STILL_ACTIVE (259), which is not 0
// either.
DWORD wait_exit(const PROCESS_INFORMATION& process) {
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

constexpr int kChildRecords = 400;

// Records are whole lines of the expected shape, and each writer's records keep their order.
void expect_whole_records(const std::vector<std::string>& lines,
                          const std::map<std::string, int>& per_writer) {
    // Holds the index expected next from each writer; a writer seen for the first time starts at
    // 0. A0, B0, A1 passes, since writers may alternate, but A0, A2 fails.
    std::map<std::string, int> next;
    for (const auto& line : lines) {
        // This also rejects an empty line before back() is called on it. A failed ASSERT leaves
        // only this helper, and the calling test goes on.
        ASSERT_EQ(line.rfind("{\"time\":\"", 0), 0u) << line.substr(0, 80);
        ASSERT_EQ(line.back(), '}') << line.substr(line.size() > 80 ? line.size() - 80 : 0);
        const auto writer_at = line.find("\"writer\":\"");
        const auto index_at = line.find("\",\"index\":\"");
        ASSERT_NE(writer_at, std::string::npos);
        ASSERT_NE(index_at, std::string::npos);
        // The writer marker is 10 characters long and the index marker 11, so these offsets land
        // on the values. stoi stops at the quote after the number.
        const std::string writer = line.substr(writer_at + 10, index_at - writer_at - 10);
        const int index = std::stoi(line.substr(index_at + 11));
        EXPECT_EQ(index, next[writer]++) << writer;
        // The filler letter follows from the index, so index 27 needs 3000 times 'b'. An unbroken
        // run shows that no other record was written into the middle of this one.
        EXPECT_NE(line.find(std::string(3000, static_cast<char>('a' + (index % 26)))), std::string::npos);
    }
    // Records missing at the end leave no gap in the order, so only the totals reveal them.
    for (const auto& [writer, count] : per_writer) EXPECT_EQ(next[writer], count) << writer;
}

// The writer, index and filler fields must stay in step with what expect_whole_records looks for,
// including the order of writer before index.
void write_records(StructuredLog& log, const std::string& writer, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string index = std::to_string(i);
        const std::string filler(3000, static_cast<char>('a' + (i % 26)));
        log.write("info", "append_test", {{"writer", writer}, {"index", index}, {"filler", filler}});
    }
}

TEST(StructuredLog, TwoProcessesAppendWholeLinesAndKeepEarlierContent) {
    const auto path = fresh_folder("two-processes") / "velmo-preview.jsonl";
    { std::ofstream(path, std::ios::binary) << "earlier run\r\n"; }
    // Both children wait for this event so that their writes overlap.
    const std::wstring event_name = L"Local\\velmo-log-test-" + std::to_wstring(GetCurrentProcessId());
    // Manual reset matters: one SetEvent releases both children and the event stays set, so a
    // child that starts late still gets through. The process id in the name keeps parallel test
    // runs apart.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    ASSERT_NE(go, nullptr);
    const std::wstring args = L"--append-child \"" + path.wstring() + L"\" " + event_name + L" ";
    auto first = start_self(args + L"A", false);
    auto second = start_self(args + L"B", false);
    // Gives both children time to reach the wait. A slower start reduces the overlap but does not
    // break the test.
    Sleep(200);
    SetEvent(go);
    EXPECT_EQ(wait_exit(first), 0u);
    EXPECT_EQ(wait_exit(second), 0u);

    auto lines = crlf_lines(read_file(path));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "earlier run");
    // The earlier line is not a JSON record and would fail the shape check.
    lines.erase(lines.begin());
    EXPECT_EQ(lines.size(), 2u * kChildRecords);
    expect_whole_records(lines, {{"A", kChildRecords}, {"B", kChildRecords}});
    CloseHandle(go);
}

TEST(StructuredLog, ThreadsOfOneProcessNeverInterleave) {
    const auto path = fresh_folder("threads") / "nested" / "velmo-preview.jsonl";
    StructuredLog log(path);
    ASSERT_TRUE(log.has_file()) << "missing parent folders are created";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] { write_records(log, "T" + std::to_string(t), 200); });
    for (auto& thread : threads) thread.join();
    // The file is read while the log object still exists, so it must allow shared reading, and
    // records must be in the file once write returns.
    expect_whole_records(crlf_lines(read_file(path)), {{"T0", 200}, {"T1", 200}, {"T2", 200}, {"T3", 200}});
}

TEST(StructuredLog, DefaultLocationIsLocalAppData) {
    StructuredLog log;
    ASSERT_TRUE(log.has_file());
    const std::wstring path = log.path().wstring();
    const std::wstring tail = L"\\Velmo\\logs\\velmo-preview.jsonl";
    ASSERT_GE(path.size(), tail.size());
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
    EXPECT_NE(path.find(L"AppData\\Local"), std::wstring::npos) << utf8_from_wide(path);
    // This is the user's real log location, which may already hold records, so the test checks
    // growth rather than exact content.
    const auto before = std::filesystem::file_size(log.path());
    log.write("info", "default_location_test");
    EXPECT_GT(std::filesystem::file_size(log.path()), before);
}

// A child whose log cannot be opened runs on and sends its records to the debugger output,
// which this process reads as the child's debugger.
TEST(StructuredLog, UnopenableLocationStillReachesTheDebugger) {
    const auto folder = fresh_folder("unopenable");
    // A plain file stands where a parent folder is needed, so the folders below it cannot be
    // created.
    const auto blocker = folder / "not-a-folder";
    { std::ofstream(blocker) << "x"; }
    const auto path = blocker / "logs" / "velmo-preview.jsonl";

    auto process = start_self(L"--unopenable-child \"" + path.wstring() + L"\"", true);
    std::vector<std::string> debug_strings;
    DWORD exit_code = 1;
    for (bool running = true; running;) {
        // The child stays suspended from each event until ContinueDebugEvent, so its memory must
        // be read before that call.
        DEBUG_EVENT event{};
        ASSERT_TRUE(WaitForDebugEvent(&event, 60000));
        if (event.dwDebugEventCode == OUTPUT_DEBUG_STRING_EVENT) {
            const auto& info = event.u.DebugString;
            std::string text(info.nDebugStringLength, '\0');
            SIZE_T read = 0;
            // The string's address is valid only in the child, so it has to be copied across.
            // Shrinking to the bytes actually read turns a failed read into an empty string.
            ReadProcessMemory(process.hProcess, info.lpDebugStringData, text.data(), text.size(), &read);
            text.resize(read);
            while (!text.empty() && text.back() == '\0') text.pop_back();
            debug_strings.push_back(text);
        } else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
            // The loop ends only after this event has been continued as well, which lets the child
            // finish exiting.
            exit_code = event.u.ExitProcess.dwExitCode;
            running = false;
        } else if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            // The debugger owns the image file handles that arrive with process and DLL events and
            // must close them.
            CloseHandle(event.u.CreateProcessInfo.hFile);
        } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
            CloseHandle(event.u.LoadDll.hFile);
        }
        // Exceptions go back to the child's own handlers; DBG_CONTINUE would mark them as handled
        // and change how the child behaves.
        const DWORD status =
            event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT ? DBG_EXCEPTION_NOT_HANDLED : DBG_CONTINUE;
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(exit_code, 0u) << "the child reports has_file() through its exit code";
    bool seen = false;
    for (const auto& text : debug_strings) {
        // Other strings may arrive too, so one match is enough. The closing brace and CR LF show
        // that the debugger receives the end of the record in the same form as the file.
        if (text.find("\"event\":\"unopenable_test\",\"detail\":\"still running\"}\r\n") != std::string::npos)
            seen = true;
    }
    EXPECT_TRUE(seen) << debug_strings.size() << " debugger strings";
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Makes a file of the given size without writing it byte by byte.
void sized_file(const std::filesystem::path& path, std::uint64_t size, const std::string& head) {
    { std::ofstream(path, std::ios::binary) << head; }
    // The head survives the resize and later tells which of the two files a given content came
    // from.
    std::filesystem::resize_file(path, size);
}

TEST(StructuredLog, ALargeLogIsSetAsideAtStartUp) {
    const auto folder = fresh_folder("rotate");
    const auto path = folder / "velmo-preview.jsonl", aside = folder / "velmo-preview.1.jsonl",
               older = folder / "velmo-preview.2.jsonl";
    const struct {
        const char* name;
        std::uint64_t size;
        bool rotated;
    } cases[] = {{"under the limit by more than a record", kLogRotateBytes - 4096, false},
                 {"one byte over", kLogRotateBytes + 1, true}};  // the exact boundary: log_record_tests
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(aside);
        std::filesystem::remove(older);
        sized_file(aside, 3, "old");
        sized_file(path, c.size, "big");
        {
            StructuredLog log(path);
            ASSERT_TRUE(log.has_file());
            log.write("info", "after_rotation");
        }
        if (c.rotated) {
            EXPECT_EQ(std::filesystem::file_size(aside), c.size);
            EXPECT_EQ(read_file(aside).substr(0, 3), "big");
            EXPECT_TRUE(read_file(older) == "old") << "the older aside file moves up";
            const auto lines = crlf_lines(read_file(path));
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("\"event\":\"after_rotation\""), std::string::npos);
        } else {
            EXPECT_TRUE(read_file(aside) == "old");
            EXPECT_GT(std::filesystem::file_size(path), c.size) << "appended to";
        }
    }
}

// A run that floods its log sets it aside as soon as a record takes it over the limit, and
// keeps three old files at most.
TEST(StructuredLog, ALogThatGrowsOverTheLimitDuringTheRunIsSetAside) {
    const auto folder = fresh_folder("rotate-running");
    const auto path = folder / "velmo-preview.jsonl";
    StructuredLog log(path);
    ASSERT_TRUE(log.has_file());
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        log.write("info", "before", {{"round", std::to_string(round)}});
        // Another writer (or this one, long ago) brought the file to just under the limit.
        std::filesystem::resize_file(path, kLogRotateBytes - 10);
        log.write("info", "over_the_limit", {{"round", std::to_string(round)}});
        log.write("info", "after", {{"round", std::to_string(round)}});
        const auto lines = crlf_lines(read_file(path));
        ASSERT_EQ(lines.size(), 1u) << "only the record after the rotation is in the new file";
        EXPECT_NE(lines[0].find("\"event\":\"after\""), std::string::npos);
        EXPECT_GT(std::filesystem::file_size(folder / "velmo-preview.1.jsonl"), kLogRotateBytes);
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "velmo-preview.3.jsonl"));
    EXPECT_FALSE(std::filesystem::exists(folder / "velmo-preview.4.jsonl"));
}

// A program of the user that holds the log (sharing only reading, or without delete sharing
// while it is over the limit) silences nothing: the run goes on in a file of its own, whose first
// record says why, and an earlier run's such file that nobody holds goes.
TEST(StructuredLog, ALogAnotherProgramHoldsIsLeftForAFileOfTheRunsOwn) {
    const auto folder = fresh_folder("held");
    const auto path = folder / "velmo-preview.jsonl";
    const auto own = fallback_log_name(path, GetCurrentProcessId());
    const struct {
        const char* name;
        std::uint64_t size;
        DWORD share;
        const char* reason;
    } cases[] = {
        {"held sharing only reading", 10, FILE_SHARE_READ, "the log could not be opened (Win32 32"},
        {"held without delete sharing, over the limit", kLogRotateBytes + 1, FILE_SHARE_READ | FILE_SHARE_WRITE,
         "the log is over its limit and another program holds it open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(own);
        sized_file(path, c.size, "old");
        sized_file(fallback_log_name(path, 1), 3, "old");  // an earlier run's, held by nobody
        const UniqueHandle reader(CreateFileW(path.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(reader);
        {
            StructuredLog log(path);
            EXPECT_TRUE(log.has_file());
            EXPECT_EQ(log.path(), own);
            log.write("info", "after_fallback");
        }
        const auto lines = crlf_lines(read_file(own));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("\"event\":\"log_file_fallback\",\"reason\":\"" + std::string(c.reason)),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[1].find("\"event\":\"after_fallback\""), std::string::npos);
        EXPECT_EQ(std::filesystem::file_size(path), c.size) << "the held log is left as it was";
        EXPECT_FALSE(std::filesystem::exists(fallback_log_name(path, 1)));
    }
    EXPECT_TRUE(is_fallback_log_name(path, "velmo-preview.pid77.jsonl"));
    EXPECT_FALSE(is_fallback_log_name(path, "velmo-preview.1.jsonl"));
    EXPECT_FALSE(is_fallback_log_name(path, "velmo-preview.pid.jsonl"));
    EXPECT_FALSE(is_fallback_log_name(path, "velmo-preview.pid7x.jsonl"));
}

// The log's folder gets the medium label (Wine keeps none, so only the call is seen); what is no
// folder is refused.
TEST(StructuredLog, TheLogsFolderIsLabelled) {
    const auto folder = fresh_folder("label");
    DWORD error = 1;
    EXPECT_TRUE(label_private_folder(folder, error)) << error;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(label_private_folder(folder / "missing", error));
    const auto file = folder / "file.txt";
    sized_file(file, 1, "x");
    EXPECT_FALSE(label_private_folder(file, error)) << "a file is no folder";
    StructuredLog log(folder / "velmo-preview.jsonl");
    log.write("info", "labelled");
    EXPECT_EQ(read_file(folder / "velmo-preview.jsonl").find("log_folder_label_failed"), std::string::npos);
}

TEST(StructuredLog, RetriedWorkWritesItsRecordsThroughTheRepeatLimiter) {
    const auto folder = fresh_folder("repeated");
    const auto path = folder / "velmo-preview.jsonl";
    StructuredLog log(path);
    RepeatedRecords records;
    // Counts lines, not occurrences, and reads the file anew on each call. The quote before GPU in
    // the first needle keeps "other GPU" out of that count.
    const auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (const auto& line : crlf_lines(read_file(path))) n += line.find(needle) != std::string::npos;
        return n;
    };
    for (int attempt = 1; attempt <= 60; ++attempt) {
        // Each attempt opens a new scope on the same records object, so the repeat counts carry
        // over from one attempt to the next.
        const RepeatedRecordsScope scope(records);
        log.write("info", "decoder_gpu_adapter", {{"name", "GPU"}});
        log.write("info", "decoder_nvdec_not_compiled");
        if (attempt == 45) log.write("info", "decoder_gpu_adapter", {{"name", "other GPU"}});
    }
    // 1st, 30th, 60th of each; a record with other fields passes at once; outside a scope all.
    EXPECT_EQ(count("\"name\":\"GPU\""), 3u);
    EXPECT_EQ(count("decoder_nvdec_not_compiled"), 3u);
    EXPECT_EQ(count("\"name\":\"other GPU\""), 1u);
    log.write("info", "decoder_nvdec_not_compiled");
    EXPECT_EQ(count("decoder_nvdec_not_compiled"), 4u);
    // Clearing restarts the counts, so the next write in a scope is a first one again and passes.
    records.clear();  // a new stream configuration
    {
        const RepeatedRecordsScope scope(records);
        log.write("info", "decoder_nvdec_not_compiled");
    }
    EXPECT_EQ(count("decoder_nvdec_not_compiled"), 5u);
}

// A mutex another writer holds for ever (hung, or a squatter of the name) costs one short wait:
// then the log stops waiting for it and every record is still written.
TEST(StructuredLog, AHeldAppendMutexIsWaitedForOnce) {
    const auto folder = fresh_folder("held-mutex");
    const auto path = folder / "velmo-preview.jsonl";
    StructuredLog log(path);
    ASSERT_TRUE(log.append_mutex_trusted());
    const UniqueHandle mutex(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, append_mutex_name(path).c_str()));
    ASSERT_TRUE(mutex) << GetLastError();
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr), taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        WaitForSingleObject(mutex.get(), INFINITE);
        SetEvent(taken);
        WaitForSingleObject(release, INFINITE);
        ReleaseMutex(mutex.get());
    });
    ASSERT_EQ(WaitForSingleObject(taken, 20000), WAIT_OBJECT_0);
    for (int i = 0; i < 5; ++i) log.write("info", "while_held", {{"i", std::to_string(i)}});
    EXPECT_FALSE(log.append_mutex_trusted()) << "the first time-out ends the waiting";
    SetEvent(release);
    holder.join();
    CloseHandle(release);
    CloseHandle(taken);
    EXPECT_EQ(test::log_lines(path, "while_held").size(), 5u) << "no record is lost";
}

TEST(StructuredLog, OnlyTheUserMayHoldTheAppendMutex) {
    const auto folder = fresh_folder("mutex");
    const auto path = folder / "velmo-preview.jsonl";
    StructuredLog log(path);
    ASSERT_TRUE(log.has_file());
    // OpenMutexW finds only an existing mutex, so the log must be created first. READ_CONTROL is
    // enough to read the access list, and Windows grants it to an object's owner even when no
    // entry lists it.
    const UniqueHandle mutex(OpenMutexW(READ_CONTROL, FALSE, append_mutex_name(path).c_str()));
    ASSERT_TRUE(mutex) << GetLastError();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetSecurityInfo(mutex.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // dacl points into this descriptor, so the memory must live until the last check of its
    // entries.
    const UniqueLocalMemory<> owned(descriptor);
    UniqueHandle token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
    // The returned structure points to a SID stored behind it in the same buffer, so there must be
    // room for the longest SID.
    BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
    DWORD size = sizeof user;
    ASSERT_TRUE(GetTokenInformation(token.get(), TokenUser, user, size, &size));
    // A null DACL would give everyone full access, unlike an empty one, which gives access to
    // nobody.
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1u) << "nobody but the user";
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
    // Exactly the rights to wait for the mutex and to release it; an extra right would fail the
    // test too.
    EXPECT_EQ(allowed->Mask, static_cast<DWORD>(SYNCHRONIZE | MUTEX_MODIFY_STATE));
    // The label (medium, no access from below) where Wine keeps it.
    PSECURITY_DESCRIPTOR labelled = nullptr;
    PACL sacl = nullptr;
    if (GetSecurityInfo(mutex.get(), SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                        &sacl, &labelled) == ERROR_SUCCESS) {
        const UniqueLocalMemory<> owned_label(labelled);
        if (sacl != nullptr && sacl->AceCount == 1 && GetAce(sacl, 0, &ace)) {
            auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
            EXPECT_EQ(label->Mask, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP |
                                                      SYSTEM_MANDATORY_LABEL_NO_READ_UP |
                                                      SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP));
            // An integrity SID carries its level in its first subauthority.
            EXPECT_EQ(*GetSidSubAuthority(&label->SidStart, 0), static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID));
        }
    }
}

TEST(StructuredLog, NoLocationMeansDebuggerOnly) {
    StructuredLog log(std::nullopt);
    EXPECT_FALSE(log.has_file());
    EXPECT_TRUE(log.path().empty());
    // Must return normally although there is no file to write to.
    log.write("warning", "no_location", {{"k", "v"}});
}

}  // namespace
}  // namespace velmo::windows

int main(int argc, char** argv) {
    using velmo::windows::StructuredLog;
    // The child modes come before GoogleTest starts; otherwise each child would run the whole
    // suite and start children of its own. The five arguments are program, mode, log path, event
    // name and writer. Exit code 2 means no log file, 4 that the event could not be opened or was
    // not set in time.
    if (argc == 5 && std::string(argv[1]) == "--append-child") {
        StructuredLog log(std::filesystem::u8path(argv[2]));
        if (!log.has_file()) return 2;
        HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
        // The 30 seconds are shorter than the parent's 60 in wait_exit, so a child that never gets
        // the signal exits with 4 before the parent gives up.
        if (go == nullptr || WaitForSingleObject(go, 30000) != WAIT_OBJECT_0) return 4;
        CloseHandle(go);
        velmo::windows::write_records(log, argv[4], velmo::windows::kChildRecords);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--unopenable-child") {
        StructuredLog log(std::filesystem::u8path(argv[2]));
        log.write("info", "unopenable_test", {{"detail", "still running"}});
        // Success is reversed here: the log is meant to have no file, so having one returns 3.
        return log.has_file() ? 3 : 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
