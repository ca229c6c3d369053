#include "vcam/frame_pipe_server.h"

#include <aclapi.h>
#include <dxgi1_2.h>
#include <mfapi.h>
#include <mfidl.h>
#include <sddl.h>
#include <winsvc.h>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include "diagnostics/d3d11_texture.h"
#include "diagnostics/error_text.h"
#include "diagnostics/process_name.h"
#include "diagnostics/utf16.h"
#include "pipe/keyed_mutex_slot.h"
#include "vcam/virtual_camera_rules.h"

namespace velmo::windows {

using Microsoft::WRL::ComPtr;

namespace {

// Texts for the status sink when things go well, passed with false; failures pass true.
constexpr char kWaitingText[] = "Active \u2014 waiting for a camera client";
constexpr char kConnectedText[] = "Active \u2014 camera client connected";
constexpr char kDeliveringText[] = "Active \u2014 delivering iPhone frames";
// Used both for the pipe's two buffers and for a single read, so a message above this size takes
// the draining path in PipeChannel::next().
constexpr DWORD kReadBufferBytes = pipe::kFramePipeBufferBytes;

// Makes real GPU slots: an NV12 texture, its keyed mutex and an NT handle under which another
// process can open it.
class D3D11SlotFactory : public SlotFactory {
public:
    // Everything is built in locals and moved into the slot at the end, so a failing step leaves
    // the slot as it was and the ComPtr locals clean up.
    bool create(ID3D11Device* device, SharedFrameSlot& slot, std::string& error) override {
        D3D11_TEXTURE2D_DESC description =
            texture_description(pipe::kFrameWidth, pipe::kFrameHeight, DXGI_FORMAT_NV12);
        // Needed for the video processor to write into the texture through an output view.
        description.BindFlags = D3D11_BIND_RENDER_TARGET;
        // CreateSharedHandle() below works only on textures made with the NT handle flag, and the
        // keyed mutex flag is what makes the IDXGIKeyedMutex query succeed.
        description.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
        ComPtr<ID3D11Texture2D> texture;
        if (hresult_failed(device->CreateTexture2D(&description, nullptr, &texture),
                           "CreateTexture2D(virtual camera NV12)", error)) {
            return false;
        }
        ComPtr<IDXGIKeyedMutex> mutex;
        if (hresult_failed(texture.As(&mutex), "QueryInterface(IDXGIKeyedMutex)", error)) return false;
        ComPtr<IDXGIResource1> resource;
        if (hresult_failed(texture.As(&resource), "QueryInterface(IDXGIResource1)", error)) return false;
        // The handle gets no name, so another process cannot open it by name; it has to duplicate
        // this value out of our process, which grant_frame_server_handle_access() permits.
        HANDLE handle = nullptr;
        if (hresult_failed(
                resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE,
                                             nullptr, &handle),
                "IDXGIResource1::CreateSharedHandle", error)) {
            return false;
        }
        // From here the slot owns the handle and closes it when reset.
        slot.handle.reset(handle);
        slot.texture = texture;
        slot.mutex = std::make_unique<KeyedMutexSlot>(mutex);
        return true;
    }
};

constexpr int kReportsPerWake = 64;

}  // namespace

// Overlapped I/O on the pipe instance, every wait also ended by the server's wake event (a
// notice to send, or stop). A read stays pending while a client is there, so a zero-length
// message or the client's close is seen at once, never hidden behind a peek of 0 bytes.
class PipeChannel {
public:
    // After woken or timed_out the read is still pending, so next() can simply be called again and
    // no message is lost.
    enum class Outcome { message, woken, timed_out, failed };

    // Both handles are borrowed and must stay open until the channel is destroyed, because the
    // destructor still cancels on the pipe.
    PipeChannel(HANDLE pipe, HANDLE wake) : pipe_(pipe), wake_(wake) {}
    // Not copyable: during a pending read the system holds the addresses of read_ and of the
    // buffer's storage.
    PipeChannel(const PipeChannel&) = delete;
    PipeChannel& operator=(const PipeChannel&) = delete;
    ~PipeChannel() { cancel(); }

    // Creating the events can fail without an exception, so the owner asks this once before the
    // first operation.
    bool usable() const { return read_event_ && write_event_; }

    // Starts waiting for a client without blocking: the pipe thread listens on two instances
    // at once, waiting on connect_event() beside the wake event.
    enum class Listen { connected, pending, failed };
    Listen begin_connect() {
        connect_ = OVERLAPPED{};
        connect_.hEvent = read_event_.get();
        ResetEvent(read_event_.get());
        if (ConnectNamedPipe(pipe_, &connect_)) return Listen::connected;
        const DWORD code = GetLastError();
        if (code == ERROR_PIPE_CONNECTED) return Listen::connected;
        if (code != ERROR_IO_PENDING) return Listen::failed;
        connecting_ = true;
        return Listen::pending;
    }
    HANDLE connect_event() const { return read_event_.get(); }
    // After connect_event() fired: true when a client is there.
    bool finish_connect() {
        connecting_ = false;
        DWORD ignored = 0;
        return GetOverlappedResult(pipe_, &connect_, &ignored, FALSE) != FALSE;
    }

    // A read is started when none is pending; then up to bound_ms for it or for the wake
    // event. A message longer than the buffer is drained and given as empty (malformed).
    Outcome next(DWORD bound_ms, pipe::Bytes& message) {
        if (!reading_) {
            if (!start_read()) return Outcome::failed;
            reading_ = true;
        }
        // When both are signalled the lower index is reported, so a notice or stop goes before a
        // finished read. That read keeps its result and event until the next call collects it.
        const HANDLE handles[] = {wake_, read_event_.get()};
        const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, bound_ms);
        if (wait == WAIT_OBJECT_0) return Outcome::woken;
        if (wait == WAIT_TIMEOUT) return Outcome::timed_out;
        if (wait != WAIT_OBJECT_0 + 1) return Outcome::failed;
        reading_ = false;
        DWORD read = 0;
        if (GetOverlappedResult(pipe_, &read_, &read, FALSE)) {
            // A zero-length message comes out as an empty vector, which the caller's decoder then
            // has to judge.
            message.assign(buffer_.begin(), buffer_.begin() + read);
            return Outcome::message;
        }
        // The rest of a message longer than the buffer is already in the pipe: drained.
        while (GetLastError() == ERROR_MORE_DATA) {
            // For a message of two and a half buffers, the first two reads end with
            // ERROR_MORE_DATA and the third succeeds. Only then is the pipe at the start of the
            // next message.
            if (!start_read()) return Outcome::failed;
            if (GetOverlappedResult(pipe_, &read_, &read, TRUE)) {
                message.clear();
                return Outcome::message;
            }
        }
        return Outcome::failed;
    }

    // One whole message; false when it failed, or on stop.
    bool write(const pipe::Bytes& bytes, const std::atomic<bool>& stop) {
        // A separate event from the read's, because a report read is often pending while a notice
        // is written.
        OVERLAPPED overlapped{};
        overlapped.hEvent = write_event_.get();
        ResetEvent(write_event_.get());
        // A write that finishes at once also goes through complete(), which is where its byte
        // count is fetched.
        if (!WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        DWORD written = 0;
        return complete(overlapped, stop, &written) && written == bytes.size();
    }

    // The pending read or connect ends before the instance is disconnected or the buffer goes.
    void cancel() {
        DWORD ignored = 0;
        if (connecting_) {
            CancelIoEx(pipe_, &connect_);
            GetOverlappedResult(pipe_, &connect_, &ignored, TRUE);
            connecting_ = false;
        }
        if (!reading_) return;
        CancelIoEx(pipe_, &read_);
        GetOverlappedResult(pipe_, &read_, &ignored, TRUE);
        reading_ = false;
    }

private:
    // A read into the buffer, started (or done at once); false when it could not start.
    bool start_read() {
        // Clears the previous result, so it may run only when no read is in flight.
        read_ = OVERLAPPED{};
        read_.hEvent = read_event_.get();
        ResetEvent(read_event_.get());
        // Success at once and ERROR_MORE_DATA both signal the event as a pending read does later,
        // so callers collect the result the same way in each case.
        if (ReadFile(pipe_, buffer_.data(), kReadBufferBytes, nullptr, &read_)) return true;
        const DWORD code = GetLastError();
        return code == ERROR_IO_PENDING || code == ERROR_MORE_DATA;
    }

    // Waits for a started operation; a wake that is not stop is passed on once it is done, so
    // the notice it announced is not forgotten.
    bool complete(OVERLAPPED& overlapped, const std::atomic<bool>& stop, DWORD* transferred) {
        // Remembers a wake taken by the wait below: the event is auto-reset, so waiting on it uses
        // the signal up.
        bool woken = false;
        const HANDLE handles[] = {wake_, overlapped.hEvent};
        for (;;) {
            const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            if (wait == WAIT_OBJECT_0 && !stop) {
                woken = true;
                continue;
            }
            DWORD count = 0;
            bool done = false;
            if (wait == WAIT_OBJECT_0 + 1) {
                done = GetOverlappedResult(pipe_, &overlapped, &count, FALSE);
            } else {
                // Reached on stop or a failed wait. The OVERLAPPED lives on a caller's stack, so
                // the function must not return before the cancelled operation has really ended.
                CancelIoEx(pipe_, &overlapped);
                GetOverlappedResult(pipe_, &overlapped, &count, TRUE);
            }
            // Set again on stop as well, so the next wait of this thread also ends at once.
            if (woken || stop) SetEvent(wake_);
            if (transferred) *transferred = count;
            return done;
        }
    }

    const HANDLE pipe_, wake_;
    const UniqueHandle read_event_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    const UniqueHandle write_event_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED read_{};
    bool reading_ = false;
    OVERLAPPED connect_{};
    bool connecting_ = false;
    pipe::Bytes buffer_ = pipe::Bytes(kReadBufferBytes);
};

// Lets callers obtain the default factory without seeing its class.
std::unique_ptr<SlotFactory> d3d11_slot_factory() {
    return std::make_unique<D3D11SlotFactory>();
}

// A null factory means D3D11 slots. wake_ is auto-reset, so one signal ends one wait; if it could
// not be created, start_pipe_thread() refuses to start.
FramePipeServer::FramePipeServer(StructuredLog& log, ID3D11Device* device, StatusSink status,
                                 std::unique_ptr<SlotFactory> factory, std::u16string pipe_name)
    : log_(log),
      device_(device),
      status_(std::move(status)),
      factory_(factory ? std::move(factory) : d3d11_slot_factory()),
      pipe_name_(wide_from_u16(pipe_name)),
      wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

// The thread goes first because it reads the slots. Access to our handles is taken back last, when
// the shared ones are closed.
FramePipeServer::~FramePipeServer() {
    stop_pipe_thread();
    release_shared_textures();
    revoke_frame_server_handle_access();
}

namespace {

using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, decltype(&CloseServiceHandle)>;

// The FrameServer service opened for access, or an empty handle with the reason.
ServiceHandle open_frame_server(DWORD access, std::string& why) {
    const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT), CloseServiceHandle);
    if (!manager) {
        why = "OpenSCManager: " + win32_error_message(GetLastError());
        return ServiceHandle(nullptr, CloseServiceHandle);
    }
    ServiceHandle service(OpenServiceW(manager.get(), L"FrameServer", access), CloseServiceHandle);
    if (!service) why = "OpenService(FrameServer): " + win32_error_message(GetLastError());
    return service;
}

// Frame Server's service SID type (QueryServiceConfig2, which any user may read), or nothing with
// the reason.
std::optional<std::uint32_t> frame_server_sid_type(std::string& why) {
    const ServiceHandle service = open_frame_server(SERVICE_QUERY_CONFIG, why);
    if (!service) return std::nullopt;
    SERVICE_SID_INFO info{};
    DWORD needed = 0;
    if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_SERVICE_SID_INFO, reinterpret_cast<BYTE*>(&info),
                              sizeof info, &needed)) {
        why = "QueryServiceConfig2: " + win32_error_message(GetLastError());
        return std::nullopt;
    }
    return info.dwServiceSidType;
}

// NT SERVICE\FrameServer's SID into sid; false when it cannot be looked up.
bool frame_server_service_sid(BYTE* sid, DWORD& sid_size) {
    wchar_t domain[64] = {};
    DWORD domain_size = 64;
    SID_NAME_USE use{};
    return LookupAccountNameW(nullptr, L"NT SERVICE\\FrameServer", sid, &sid_size, domain, &domain_size, &use) != FALSE;
}

}  // namespace

ClientIdentity frame_pipe_client_identity(DWORD pid) {
    ClientIdentity identity;
    identity.image = process_program_name(pid);
    std::string why;
    const ServiceHandle service = open_frame_server(SERVICE_QUERY_STATUS, why);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (service && QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                        sizeof status, &needed)) {
        identity.frame_server = status.dwProcessId != 0 && status.dwProcessId == pid ? "true" : "false";
    }
    return identity;
}

bool FramePipeServer::grant_frame_server_handle_access(std::string& error) {
    error.clear();
    if (descriptor_before_grant_) return true;  // held since an earlier start
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD code = GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, &dacl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) {
        error = "GetSecurityInfo(process) failed (" + win32_error_message(code) + ")";
        return false;
    }
    UniqueLocalMemory<> descriptor_owner(descriptor);
    // PROCESS_DUP_HANDLE to every LocalService service would be full access to this process in
    // other hands: Frame Server alone when its token says who it is.
    std::string why;
    const std::optional<std::uint32_t> sid_type = frame_server_sid_type(why);
    vcam::HandleGrantee grantee = vcam::frame_server_grantee(sid_type, why);
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    DWORD sid_size = sizeof sid;
    if (grantee.frame_server_only && !frame_server_service_sid(sid, sid_size)) {
        grantee = {false, "NT SERVICE\\FrameServer could not be looked up: " + win32_error_message(GetLastError())};
        sid_size = sizeof sid;
    }
    if (!grantee.frame_server_only && !CreateWellKnownSid(WinLocalServiceSid, nullptr, sid, &sid_size)) {
        error = "CreateWellKnownSid(LocalService) failed (" + win32_error_message(GetLastError()) + ")";
        return false;
    }
    log_.write(grantee.frame_server_only ? "info" : "warning", "virtual_camera_handle_grantee",
               {{"grantee", grantee.frame_server_only ? "NT SERVICE\\FrameServer" : "LocalService"},
                {"service_sid_type", sid_type ? std::to_string(*sid_type) : "unknown"},
                {"reason", grantee.reason}});
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = PROCESS_DUP_HANDLE;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
    PACL merged = nullptr;
    code = SetEntriesInAclW(1, &access, dacl, &merged);
    const UniqueLocalMemory<> merged_owner(merged);
    if (code == ERROR_SUCCESS) {
        code = SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, merged, nullptr);
    }
    if (code != ERROR_SUCCESS) {
        error = "Could not grant Camera Frame Server access to duplicate the shared D3D11 texture handles (" +
                win32_error_message(code) + ").";
        return false;
    }
    descriptor_before_grant_ = std::move(descriptor_owner);
    dacl_before_grant_ = dacl;
    return true;
}

// Puts the saved list back as a whole. The saved copy is dropped even when that fails, so a later
// grant reads the current list afresh.
void FramePipeServer::revoke_frame_server_handle_access() {
    if (!descriptor_before_grant_) return;
    const DWORD code = SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, dacl_before_grant_, nullptr);
    if (code != ERROR_SUCCESS) {
        log_.write("warning", "virtual_camera_handle_access_revoke_failed",
                   {{"error", "SetSecurityInfo(process) failed (" + win32_error_message(code) + ")"}});
    }
    descriptor_before_grant_.reset();
    dacl_before_grant_ = nullptr;
}

// Makes all slots or none. Slot 0's mutex stands for the whole ring, here and in publish_frame(),
// which holds because a failure releases the slots already made.
bool FramePipeServer::create_shared_textures(std::string& error) {
    error.clear();
    {
        std::lock_guard lock(ring_mutex_);
        if (slots_[0].mutex) return true;
        for (auto& slot : slots_) {
            slot = SharedFrameSlot{};
            if (!factory_->create(device_.Get(), slot, error)) break;
        }
        // Success is judged by the text alone, so a factory that returns false must also fill in
        // error.
        if (error.empty()) return true;
    }
    // The scope above has ended because release_shared_textures() takes ring_mutex_ itself.
    release_shared_textures();
    return false;
}

// The callback runs under the ring lock before the textures go, so no publish_frame() can be using
// them. It is the place to drop views on the textures, and it must not call anything here that
// takes ring_mutex_.
void FramePipeServer::release_shared_textures(const std::function<void()>& before) {
    std::lock_guard lock(ring_mutex_);
    if (before) before();
    for (auto& slot : slots_) {
        slot.mutex.reset();
        slot.texture.Reset();
        slot.handle.reset();
    }
}

// Gives null for an index out of range or a slot not created. The pointer carries no reference of
// its own, so it is good only until the slots are released.
ID3D11Texture2D* FramePipeServer::slot_texture(std::uint32_t index) const {
    std::lock_guard lock(ring_mutex_);
    return index < pipe::kSlotCount ? slots_[index].texture.Get() : nullptr;
}

// The caller must hold ring_mutex_ for as long as it uses the result, which is made of plain
// pointers into the slots.
pipe::SlotRing FramePipeServer::ring_locked() const {
    return {slots_[0].mutex.get(), slots_[1].mutex.get(), slots_[2].mutex.get()};
}

// frame_sequence_ is left alone, so notice numbers keep rising across a reset.
void FramePipeServer::reset_counters() {
    published_total_ = dropped_total_ = delivered_total_ = placeholder_total_ = 0;
}

bool FramePipeServer::start_pipe_thread(std::uint32_t wait_ms, const pipe::PipeToken& token,
                                        std::string& error) {
    error.clear();
    stop_pipe_thread();
    token_ = token;
    per_start_name_ = wide_from_u16(pipe::token_pipe_name(u16_from_wide(pipe_name_), token));
    {
        std::lock_guard lock(pipe_mutex_);
        pipe_ready_ = false;
        pipe_error_.clear();
    }
    if (!wake_) {
        error = "could not start the frame pipe thread: CreateEvent failed (" +
                win32_error_message(GetLastError()) + ")";
        return false;
    }
    stop_requested_ = false;
    try {
        pipe_thread_ = std::thread([this] {
            try {
                run_pipe_server();
            } catch (...) {
                // Out of memory, most likely; the camera stays registered for a retry.
                const std::string text =
                    "The Camera Frame Server pipe failed unexpectedly. Stop and start the virtual camera.";
                report_pipe_error(text);
                if (status_) status_(text, true);
            }
        });
    } catch (const std::system_error& e) {
        stop_requested_ = true;
        error = std::string("could not start the frame pipe thread: ") + e.what();
        return false;
    }
    std::unique_lock lock(pipe_mutex_);
    pipe_condition_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                             [this] { return pipe_ready_ || !pipe_error_.empty(); });
    if (pipe_ready_) return true;
    error = pipe_error_.empty() ? "Timed out while creating the Camera Frame Server IPC pipe." : pipe_error_;
    lock.unlock();
    stop_pipe_thread();
    return false;
}

// The flag is set before the wake, so the thread finds it when its wait ends. It may be called
// again or with no thread running, but not from the pipe thread, which cannot join itself; a
// status sink called there must not call it directly.
void FramePipeServer::stop_pipe_thread() {
    stop_requested_ = true;
    wake_pipe_thread();
    if (!pipe_thread_.joinable()) return;
    pipe_thread_.join();
    clear_attachment();
}

// Drops an unsent notice, so the next client is not told of a frame from before the stop.
void FramePipeServer::clear_attachment() {
    client_attached_ = false;
    std::lock_guard lock(frame_mutex_);
    mailbox_.pending.reset();
}

// The text is kept only until the pipe is ready, because only start_pipe_thread() reads it. Later
// failures reach the user through the status sink.
void FramePipeServer::report_pipe_error(const std::string& text) {
    std::lock_guard lock(pipe_mutex_);
    if (!pipe_ready_) pipe_error_ = text;
    pipe_condition_.notify_all();
}

namespace {

// One instance for the whole run, reconnected between clients, so the name is never free for
// another process to take while the camera runs; the first instance of its name or nothing.
UniqueHandle create_pipe_instance(const std::wstring& name, SECURITY_ATTRIBUTES& attributes) {
    return UniqueHandle(
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                         pipe::kFramePipeBufferBytes, pipe::kFramePipeBufferBytes, 0, &attributes));
}

}  // namespace

// This start's one listening instance.
struct FramePipeServer::Listener {
    enum class State { idle, pending, connected };
    UniqueHandle pipe;
    std::unique_ptr<PipeChannel> channel;  // after the pipe: goes first
    State state = State::idle;
};

namespace {

// NT SERVICE\FrameServer's SID as text, "" when it cannot be looked up (the pipe then keeps
// LocalService's entry alone).
std::u16string frame_server_sid_text() {
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    DWORD sid_size = sizeof sid;
    if (!frame_server_service_sid(sid, sid_size)) return {};
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return {};
    const UniqueLocalMemory<wchar_t> owned(text);
    return u16_from_wide(text);
}

}  // namespace

void FramePipeServer::run_pipe_server() {
    const std::u16string frame_server_sid = frame_server_sid_text();
    const UniqueLocalMemory<> descriptor = security_descriptor(wide_from_u16(pipe::frame_pipe_sddl(frame_server_sid)));
    if (!descriptor) {
        const std::string text = "Could not create the LocalService IPC security descriptor (" +
                                 win32_error_message(GetLastError()) + ").";
        report_pipe_error(text);
        log_.write("error", "virtual_camera_pipe_security_failed", {{"error", text}});
        return;
    }
    log_.write(frame_server_sid.empty() ? "warning" : "info", "virtual_camera_pipe_access",
               {{"pipe", utf8_from_wide(per_start_name_)},
                {"frame_server_sid", frame_server_sid.empty() ? "unknown" : utf8_from_wide(wide_from_u16(frame_server_sid))},
                {"integrity_label", "medium, no read or write up"}});
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    if (stop_requested_) return;
    Listener listener{create_pipe_instance(per_start_name_, attributes), nullptr};
    std::string failure;
    if (!listener.pipe) {
        failure = "CreateNamedPipe for Camera Frame Server failed (" + win32_error_message(GetLastError()) + ").";
    } else {
        listener.channel = std::make_unique<PipeChannel>(listener.pipe.get(), wake_.get());
        if (!listener.channel->usable())
            failure = "CreateNamedPipe for Camera Frame Server failed (CreateEvent: " +
                      win32_error_message(GetLastError()) + ").";
    }
    if (!failure.empty()) {
        report_pipe_error(failure);
        if (status_) status_(failure, true);
        log_.write("error", "virtual_camera_pipe_create_failed", {{"error", failure}});
        return;
    }
    {
        std::lock_guard lock(pipe_mutex_);
        pipe_ready_ = true;
        pipe_condition_.notify_all();
    }
    while (!stop_requested_) {
        if (!wait_for_client(listener)) continue;
        serve_frame_client(*listener.channel, listener.pipe.get());
        listener.channel->cancel();
        DisconnectNamedPipe(listener.pipe.get());
        listener.state = Listener::State::idle;
    }
}

// True when a client reached the instance; false after a wake or a failure.
bool FramePipeServer::wait_for_client(Listener& listener) {
    if (listener.state == Listener::State::idle) {
        switch (listener.channel->begin_connect()) {
            case PipeChannel::Listen::connected: listener.state = Listener::State::connected; break;
            case PipeChannel::Listen::pending: listener.state = Listener::State::pending; break;
            case PipeChannel::Listen::failed: DisconnectNamedPipe(listener.pipe.get()); break;  // came and went
        }
    }
    if (listener.state == Listener::State::connected) return true;
    const HANDLE handles[2] = {wake_.get(), listener.channel->connect_event()};
    // With nothing pending (the connect failed) the next try waits a little, never spins.
    const bool pending = listener.state == Listener::State::pending;
    const DWORD wait = WaitForMultipleObjects(pending ? 2 : 1, handles, FALSE, pending ? INFINITE : 100);
    if (wait != WAIT_OBJECT_0 + 1) return false;
    if (listener.channel->finish_connect()) {
        listener.state = Listener::State::connected;
        return true;
    }
    DisconnectNamedPipe(listener.pipe.get());
    listener.state = Listener::State::idle;
    return false;
}

namespace {

// One message within a bound, watching for stop; nothing when none came.
std::optional<pipe::Bytes> await_message(PipeChannel& channel, const std::atomic<bool>& stop, DWORD bound_ms) {
    // A fixed end time, so wakes do not lengthen the wait: with a bound of 5000 ms and a wake
    // after 2000, the next wait gets 3000.
    const ULONGLONG deadline = GetTickCount64() + bound_ms;
    pipe::Bytes message;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        // Testing the time here also keeps deadline - now from wrapping around below zero.
        if (stop || now >= deadline) return std::nullopt;
        const auto outcome = channel.next(static_cast<DWORD>(deadline - now), message);
        if (outcome == PipeChannel::Outcome::message) return message;
        // A wake without stop is used up here. Its notice is still found, because
        // exchange_with_client() looks in the mailbox before its first wait.
        if (outcome != PipeChannel::Outcome::woken) return std::nullopt;
    }
}

}  // namespace

// end_conversation() runs only for a client that attached, so a failed handshake logs no
// disconnect. Stop during the attach wait counts as a clean end.
bool FramePipeServer::serve_frame_client(PipeChannel& channel, HANDLE pipe) {
    const Handshake handshake = attach_client(channel, pipe);
    if (handshake == Handshake::stopped) return true;
    if (handshake == Handshake::failed) return false;
    const bool clean = exchange_with_client(channel);
    end_conversation(clean);
    return clean;
}

// Steps 1 to 4 of a conversation: the hello, the texture set, the attach result, attached.
FramePipeServer::Handshake FramePipeServer::attach_client(PipeChannel& channel, HANDLE pipe) {
    // 1. The hello, from the process that really is at the other end, with this start's secret.
    const auto hello_bytes = await_message(channel, stop_requested_, kHelloWaitMs);
    if (!hello_bytes) return Handshake::failed;
    const auto hello = pipe::decode_hello(*hello_bytes);
    if (!hello) return Handshake::failed;
    ULONG client_pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &client_pid) || client_pid != hello->client_process_id)
        return Handshake::failed;
    const pipe::HelloVerdict verdict = pipe::check_hello(*hello, token_);
    if (verdict != pipe::HelloVerdict::serve) {
        const std::string reason(pipe::refusal_reason(verdict));
        // Whoever sends these may send them without end.
        if (refusals_.should_log(reason))
            log_.write("warning", "virtual_camera_pipe_hello_refused",
                       {{"pid", std::to_string(client_pid)}, {"reason", reason}});
        return Handshake::failed;
    }

    // 2. The texture set.
    pipe::FramePipeTextureSet set;
    set.server_process_id = GetCurrentProcessId();
    {
        std::lock_guard lock(ring_mutex_);
        for (std::uint32_t i = 0; i < pipe::kSlotCount; ++i) {
            set.handles[i] = reinterpret_cast<std::uintptr_t>(slots_[i].handle.get());
        }
    }
    if (!channel.write(pipe::encode(set), stop_requested_)) return Handshake::failed;

    // 3. The attach result.
    const std::optional<pipe::Bytes> attach_bytes = await_message(channel, stop_requested_, kAttachWaitMs);
    if (stop_requested_) return Handshake::stopped;
    const auto attach = attach_bytes ? pipe::decode_attach_result(*attach_bytes) : std::nullopt;
    if (!attach || attach->result < 0) {
        const std::int32_t code = attach         ? attach->result
                                  : attach_bytes ? pipe::attach_failure_code(*attach_bytes)
                                                 : static_cast<std::int32_t>(E_FAIL);
        const std::string text = "Frame Server could not open the shared NV12 D3D11 textures (" +
                                 hresult_hex(code) + "). Check GPU adapter/driver and process access.";
        if (status_) status_(text, true);
        log_.write("error", "virtual_camera_frame_delivery_failed",
                   {{"hresult", hresult_hex(code)}, {"error", text}});
        return Handshake::failed;
    }

    // 4. Attached (the records first: whoever sees the flag finds them written). Who the
    // client is, is a fact for the kit: a real PC shows whether Frame Server always hosts it.
    const ClientIdentity identity = frame_pipe_client_identity(client_pid);
    log_.write("info", "virtual_camera_pipe_token_route",
               {{"route", std::string(pipe::token_route_name(hello->route))},
                {"pipe", utf8_from_wide(per_start_name_)}});
    log_.write("info", "virtual_camera_pipe_client",
               {{"pid", std::to_string(client_pid)},
                {"image", identity.image.empty() ? "unknown" : identity.image},
                {"frame_server_process", identity.frame_server}});
    if (status_) status_(kConnectedText, false);
    log_.write("info", "virtual_camera_frame_server_connected", {{"pid", std::to_string(client_pid)}});
    client_attached_ = true;

    return Handshake::attached;
}

// Step 5, until stop (clean) or the client goes or errs.
bool FramePipeServer::exchange_with_client(PipeChannel& channel) {
    // Notices out, reports in. Reports are handled a bounded number at a time, so that a
    // flood of them never holds up a notice or stop.
    bool clean = false;
    pipe::Bytes message;
    for (;;) {
        if (stop_requested_) {
            clean = true;
            break;
        }
        std::optional<pipe::FramePipeFrameReady> notice;
        {
            // Taken and released before the write, so a slow client does not block the posting of
            // the next notice.
            std::lock_guard lock(frame_mutex_);
            notice = mailbox_.take();
        }
        if (notice && !channel.write(pipe::encode(*notice), stop_requested_)) break;
        bool ok = true;
        // With 100 reports waiting, 64 are handled, then stop and the mailbox are looked at, then
        // the other 36 follow.
        for (int handled = 0; handled < kReportsPerWake && !stop_requested_; ++handled) {
            // Only the first wait is open-ended, as there is nothing to do until a report or a
            // wake comes. Later ones take what has already arrived and leave at the first gap.
            const auto outcome = channel.next(handled == 0 ? INFINITE : 0, message);
            if (outcome == PipeChannel::Outcome::woken || outcome == PipeChannel::Outcome::timed_out) break;
            const auto report = outcome == PipeChannel::Outcome::message ? pipe::decode_sample_report(message)
                                                                         : std::nullopt;
            // Either the channel failed, which is how a client's departure shows, or the message
            // did not decode. Both end the conversation, but only the second is logged as invalid.
            if (!report) {
                if (outcome == PipeChannel::Outcome::message)
                    log_.write("error", "virtual_camera_sample_telemetry_invalid");
                ok = false;
                break;
            }
            handle_report(*report);
        }
        if (!ok) break;
    }

    return clean;
}

// The end of an attached conversation.
void FramePipeServer::end_conversation(bool clean) {
    // Every slot back to the producer, the unsent notice first forgotten.
    client_attached_ = false;
    // No waiting text during a stop, since no further client will be served.
    if (!stop_requested_ && status_) status_(kWaitingText, false);
    {
        // The same order as in publish_frame(); the reverse could deadlock with it.
        std::lock_guard ring_lock(ring_mutex_);
        std::lock_guard frame_lock(frame_mutex_);
        pipe::reclaim_at_conversation_end(mailbox_, ring_locked());
    }
    const std::string delivered = std::to_string(delivered_total_),
                      placeholders = std::to_string(placeholder_total_);
    log_.write("info", "virtual_camera_frame_server_disconnected",
               {{"clean", clean ? "true" : "false"},
                {"delivered_total", delivered},
                {"placeholder_total", placeholders}});
}

// Counts one sample report and logs some of them. Failed samples and placeholders also raise
// delivered_total_, so the samples with live frames are that total less placeholder_total_.
void FramePipeServer::handle_report(const pipe::FramePipeSampleReport& report) {
    // The pipe thread alone counts; the record is written before the counts move, so whoever
    // sees a count finds its record.
    const std::uint64_t n = delivered_total_ + 1;
    const bool live = (report.flags & pipe::kReportLiveFrame) != 0;
    const std::uint64_t placeholders = placeholder_total_ + (live ? 0 : 1);
    // Sent for every good live sample, not just the first, so the sink has to cope with repeats.
    if (live && report.result >= 0 && status_) status_(kDeliveringText, false);
    const char* const buffer_path =
        (report.flags & pipe::kReportGpuCopy) != 0 ? "IMFDXGIBuffer_GPU_copy" : "system_memory_NV12_fallback";
    // A failing delivery repeats with every sample, like the publisher's failures.
    const bool log_it =
        report.result < 0
            ? report_failures_.should_log(hresult_hex(report.result) + (live ? " live " : " placeholder ") +
                                          buffer_path)
            : n == 1 || n % 30 == 0;
    // Good samples are logged at n = 1, 30, 60 and so on. Failures go through the limiter, keyed
    // by code, frame kind and buffer path, so a change in any of these makes a new key.
    if (log_it) {
        const std::string sequence = std::to_string(report.sample_sequence),
                          time = std::to_string(report.sample_time), delivered = std::to_string(n),
                          placeholder_text = std::to_string(placeholders);
        log_.write(report.result < 0 ? "error" : "info", "virtual_camera_sample_delivered",
                   {{"sequence", sequence},
                    {"sample_time_100ns", time},
                    {"hresult", hresult_hex(report.result)},
                    {"frame", live ? "live" : "placeholder"},
                    {"buffer_path", buffer_path},
                    {"delivered_total", delivered},
                    {"placeholder_total", placeholder_text}});
    }
    if (!live) ++placeholder_total_;
    ++delivered_total_;
}

// Called for each new picture, with copy doing the actual drawing into the chosen slot. The ring
// lock is held throughout, so copy must not call anything here that locks it again.
void FramePipeServer::publish_frame(const SlotCopy& copy) {
    // The ring lock keeps the slots alive from the choice to the notice, against a stop that
    // releases them.
    std::lock_guard ring_lock(ring_mutex_);
    // Without slots or during a stop the frame is ignored and not counted as dropped.
    if (!slots_[0].mutex || stop_requested_) return;
    const pipe::SlotRing ring = ring_locked();
    // The chosen slot comes back already held by us: it is released below with no acquire in
    // between.
    const auto slot = pipe::choose_slot(next_slot_, ring);
    if (!slot) {
        ++dropped_total_;
        return;
    }
    std::string error;
    const SlotTextures textures{slots_[0].texture.Get(), slots_[1].texture.Get(), slots_[2].texture.Get()};
    bool copied = copy(textures, *slot, error);
    // Released after a failed copy as well, or the slot would stay held and be lost to the ring.
    // The key depends on the outcome, so an unfinished picture is not handed on like a good one.
    const std::int32_t released = ring[*slot]->release(pipe::release_key_after_copy(copied));
    // A slot still held by us is never announced: the client could not take it.
    if (copied && hresult_failed(released, "IDXGIKeyedMutex::ReleaseSync(1)", error)) copied = false;
    if (!copied) {
        ++dropped_total_;
        // A processor the driver refuses fails every frame, at the phone's rate.
        if (publish_failures_.should_log(error))
            log_.write("error", "virtual_camera_frame_publish_failed", {{"error", error}});
        return;
    }
    // A success starts the limiter afresh, so the same error is logged again if it returns later.
    publish_failures_ = RepeatLimiter{};
    pipe::FramePipeFrameReady notice;
    // A failed copy uses up no number, so a gap in the sequence does not come from one.
    notice.sequence = ++frame_sequence_;
    notice.timestamp = MFGetSystemTime();
    notice.slot = *slot;
    {
        std::lock_guard frame_lock(frame_mutex_);
        // A true result counts one more drop, while the new frame still counts as published below.
        if (mailbox_.post(notice, ring)) ++dropped_total_;
    }
    ++published_total_;
    // Woken after the notice is posted and frame_mutex_ is free, so the pipe thread finds it at
    // once.
    wake_pipe_thread();
}

}  // namespace velmo::windows
