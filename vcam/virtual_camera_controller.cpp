#include "vcam/virtual_camera_controller.h"

#include <objbase.h>
#include <mfidl.h>

#include "diagnostics/error_text.h"
#include "diagnostics/system_random.h"
#include "diagnostics/unique_handle.h"
#include "diagnostics/utf16.h"
#include "pipe/pipe_token_attribute.h"

#include "vcam/source_contract_probe.h"

namespace velmo::windows {

using Microsoft::WRL::ComPtr;

namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);

// Never returns null, so the constructor can dereference platform_ while it is still initialising
// the other members.
std::unique_ptr<VirtualCameraPlatform> platform_or_default(std::unique_ptr<VirtualCameraPlatform> platform) {
    return platform ? std::move(platform) : std::make_unique<VirtualCameraPlatform>();
}

}  // namespace

// A null member means the interface is missing; each failed query resets its pointer to keep that
// true. GetImmediateContext returns no result, so the pointer itself is tested before the context
// queries.
DeviceInterfaces query_device_interfaces(VideoPlatform& platform, ID3D11Device* device) {
    DeviceInterfaces found;
    if (device == nullptr) return found;
    if (FAILED(device->QueryInterface(__uuidof(ID3D11Device1),
                                      reinterpret_cast<void**>(found.device1.GetAddressOf()))))
        found.device1.Reset();
    device->GetImmediateContext(&found.context);
    if (FAILED(platform.video_device(device, &found.video_device))) found.video_device.Reset();
    if (!found.context) return found;
    if (FAILED(platform.video_context(found.context.Get(), &found.video_context)))
        found.video_context.Reset();
    if (FAILED(platform.video_context1(found.context.Get(), &found.video_context1)))
        found.video_context1.Reset();
    return found;
}

bool VirtualCameraPlatform::windows_version(std::uint32_t& major, std::uint32_t& build) {
    // GetVersionEx lies to programs without a manifest entry for every Windows; ntdll does not.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto get_version = ntdll == nullptr
                                 ? nullptr
                                 : reinterpret_cast<RtlGetVersionFunction>(
                                       reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (get_version == nullptr) return false;
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;  // 276 bytes
    // RtlGetVersion returns an NTSTATUS, where 0 is success; major and build are left untouched on
    // failure.
    if (get_version(&version) != 0) return false;
    major = version.dwMajorVersion;
    build = version.dwBuildNumber;
    return true;
}

bool VirtualCameraPlatform::ensure_source_registered(StructuredLog&, HANDLE, std::string& error) {
    error = "This program cannot register the virtual camera's source.";
    return false;
}

bool VirtualCameraPlatform::probe_source_contract(StructuredLog& log, std::string& error) {
    // The qualifier picks the free function. Unqualified, the name would find this method and call
    // itself without end.
    return windows::probe_source_contract(log, error);
}

bool VirtualCameraPlatform::make_pipe_token(pipe::PipeToken& token, std::int32_t& status) {
    return system_random(token.data(), token.size(), status);
}

// Members are initialised in the order of their declaration: platform_ must exist before the
// interfaces are queried, and those before processor_ takes their pointers. lifecycle_ comes last,
// so the status callback given to pipe_ must not run until construction is complete.
VirtualCameraController::VirtualCameraController(StructuredLog& log, ID3D11Device* device,
                                                 std::unique_ptr<VirtualCameraPlatform> platform)
    : log_(log),
      platform_(platform_or_default(std::move(platform))),
      cancel_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      device_(device),
      interfaces_(query_device_interfaces(*platform_, device)),
      processor_(log, interfaces_.video_device.Get(), interfaces_.video_context.Get(),
                 interfaces_.video_context1.Get()),
      pipe_(
          log, device,
          [this](const std::string& text, bool error) { lifecycle_.set_status_detail(error, text); },
          platform_->slot_factory(), platform_->pipe_name()) {}

VirtualCameraController::~VirtualCameraController() {
    // The lifecycle's own destructor would do the same, but only after the members it calls
    // through have begun to go.
    lifecycle_.stop_and_wait();
}

// The counters are read after the lifecycle's snapshot, not together with it, so the values can
// stem from slightly different moments.
VirtualCameraStatus VirtualCameraController::status() const {
    VirtualCameraStatus status = lifecycle_.status();
    status.published_total = pipe_.published_total();
    status.dropped_total = pipe_.dropped_total();
    status.client_attached = pipe_.client_attached();
    return status;
}

void VirtualCameraController::publish(const DecodedFrame& frame) {
    if (lifecycle_.state() != VirtualCameraState::active || !pipe_.client_attached()) return;
    // The frame is captured by reference, so the copy has to run before publish returns.
    pipe_.publish_frame([&](const SlotTextures& textures, std::uint32_t slot, std::string& error) {
        return processor_.copy_into_slot(frame, textures, slot, error);
    });
}

bool VirtualCameraController::begin_worker() {
    // S_FALSE, for COM already initialised on this thread, counts as success and also needs its
    // CoUninitialize. After false, end_worker must not run, or the calls no longer balance.
    return SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

void VirtualCameraController::end_worker() {
    CoUninitialize();
}

bool VirtualCameraController::device_interfaces_present() {
    // video_context1 is not required here; a device without it still passes.
    return device_ && interfaces_.device1 && interfaces_.context && interfaces_.video_device &&
           interfaces_.video_context;
}

bool VirtualCameraController::start_pipe_thread(std::string& error) {
    std::int32_t status = 0;
    if (!platform_->make_pipe_token(token_, status)) {
        error = "Could not make the virtual camera's pipe token (BCryptGenRandom " + hresult_hex(status) + ").";
        return false;
    }
    return pipe_.start_pipe_thread(kPipeReadyWaitMs, token_, error);
}

std::int32_t VirtualCameraController::create_camera() {
    ComPtr<IMFVirtualCamera> created;
    const HRESULT hr = create_velmo_virtual_camera(platform_->camera_functions(), created);
    if (FAILED(hr)) return hr;
    camera_ = created;
    // The documented route to the media source, as Microsoft's own sample takes it: an attribute
    // on the camera, handed to the source's activation. (AddRegistryEntry needs administrator
    // rights, which this unelevated call never has.) A failure does not stop the camera: its
    // source then finds no token and shows placeholders, which the kit reports.
    const std::wstring text = wide_from_u16(pipe::token_text(token_));
    const HRESULT attribute = camera_->SetString(kFramePipeTokenAttribute, text.c_str());
    log_.write(SUCCEEDED(attribute) ? "info" : "warning", "virtual_camera_pipe_token_handed",
               {{"route", "camera_attributes"}, {"hresult", hresult_hex(attribute)},
                {"pipe", utf8_from_wide(wide_from_u16(pipe_.per_start_pipe_name()))}});
    return hr;
}

std::int32_t VirtualCameraController::start_camera() {
    return camera_ ? camera_->Start(nullptr) : E_POINTER;
}

std::string VirtualCameraController::camera_symbolic_link() {
    if (!camera_) return {};
    LPWSTR link = nullptr;
    UINT32 length = 0;
    if (FAILED(camera_->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &link, &length)))
        return {};
    const UniqueTaskMemory<wchar_t> owned(link);
    return link == nullptr ? std::string() : utf8_from_wide(std::wstring(link, length));
}

std::int32_t VirtualCameraController::stop_camera() {
    // No camera counts as success, so teardown can call this without testing first.
    return camera_ ? camera_->Stop() : S_OK;
}

std::int32_t VirtualCameraController::shutdown_camera() {
    const HRESULT hr = camera_ ? camera_->Shutdown() : S_OK;
    // Released even when Shutdown fails; camera_held is false from here on, and the failure
    // survives only in the returned code.
    camera_.Reset();
    return hr;
}

void VirtualCameraController::release_shared_textures() {
    // The processor's views refer to the slot textures: they go first, under the ring lock.
    pipe_.release_shared_textures([this] { processor_.release(); });
}

void VirtualCameraController::log(std::string_view level, std::string_view event,
                                  const vcam::LogFields& fields) {
    write_owned(log_, level, event, fields);
}

}  // namespace velmo::windows
