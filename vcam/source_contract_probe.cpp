/*
 * Loads the registered media source into this process through COM and checks that it has the
 * interfaces and the one media type the virtual camera relies on. probe_source_contract creates
 * the activation object, activates the source from it, queries the interfaces and hands the source
 * to check_media_type_contract, which also dumps the offered type's attributes to the log. The
 * steps append their failures to one shared vector, so a single run can report several, and the
 * vector becomes the caller's error text at the end. Only a failure to create the activation
 * object ends the probe at once, since the rest depends on it.
 */
#include "vcam/source_contract_probe.h"

#include <ks.h>

#include <ksproxy.h>
#include <mfapi.h>
#include <mferror.h>
#include <propvarutil.h>
#include <wrl/client.h>

#include <utility>

#include "diagnostics/com_owners.h"
#include "diagnostics/error_text.h"
#include "diagnostics/unique_handle.h"
#include "platform/media_source_interfaces.h"
#include "vcam/virtual_camera_rules.h"

namespace velmo::windows {

using Microsoft::WRL::ComPtr;
using vcam::class_factory_failure_text;
using vcam::contract_entry;
using vcam::contract_failure_text;

namespace {

// Must stay the same GUID as kSourceClsidText in virtual_camera_binder.h; if they differ, the
// probe checks another class than the one the camera is created on.
constexpr CLSID kSourceClsid = {0x5e0c3a72, 0x9d41, 0x4b86, {0xa7, 0xf3, 0x2c, 0x19, 0xd8, 0x4b, 0x60, 0xe5}};

std::string iid_text(REFIID iid) {
    wchar_t text[64];
    const int length = StringFromGUID2(iid, text, 64);
    // StringFromGUID2 returns the number of characters written including the terminator, 39 for a
    // GUID in braces, or 0 when the buffer is too small.
    return length <= 1 ? "<invalid IID>" : utf8_from_wide(text);
}

// One "virtual_camera_interface_probe" record; true when supported.
bool record_probe(StructuredLog& log, const char* object, const char* name, REFIID iid, HRESULT hr) {
    const std::string iid_string = iid_text(iid), code = hresult_hex(hr);
    log.write(SUCCEEDED(hr) ? "info" : "error", "virtual_camera_interface_probe",
              {{"object", object},
               {"interface", name},
               {"iid", iid_string},
               {"hresult", code},
               {"supported", SUCCEEDED(hr) ? "true" : "false"}});
    return SUCCEEDED(hr);
}

// Interface only supplies the IID and the pointer type; the queried reference is dropped on
// return. A failure adds just the name to the list, and its HRESULT goes to the log record alone.
template <typename Interface>
void probe_interface(StructuredLog& log, IUnknown* object, const char* object_name, const char* name,
                     std::vector<std::string>& failures) {
    ComPtr<Interface> found;
    const HRESULT hr =
        object->QueryInterface(__uuidof(Interface), reinterpret_cast<void**>(found.GetAddressOf()));
    if (!record_probe(log, object_name, name, __uuidof(Interface), hr)) failures.emplace_back(name);
}

// Linear search by GUID value. A key outside the table gives "unknown", and the attribute record
// stays useful because it carries the key's GUID as text too.
const char* attribute_name(REFGUID key) {
    const std::pair<const GUID*, const char*> names[] = {
        {&MF_MT_MAJOR_TYPE, "MF_MT_MAJOR_TYPE"},
        {&MF_MT_SUBTYPE, "MF_MT_SUBTYPE"},
        {&MF_MT_FRAME_SIZE, "MF_MT_FRAME_SIZE"},
        {&MF_MT_FRAME_RATE, "MF_MT_FRAME_RATE"},
        {&MF_MT_PIXEL_ASPECT_RATIO, "MF_MT_PIXEL_ASPECT_RATIO"},
        {&MF_MT_INTERLACE_MODE, "MF_MT_INTERLACE_MODE"},
        {&MF_MT_DEFAULT_STRIDE, "MF_MT_DEFAULT_STRIDE"},
        {&MF_MT_SAMPLE_SIZE, "MF_MT_SAMPLE_SIZE"},
        {&MF_MT_FIXED_SIZE_SAMPLES, "MF_MT_FIXED_SIZE_SAMPLES"},
        {&MF_MT_ALL_SAMPLES_INDEPENDENT, "MF_MT_ALL_SAMPLES_INDEPENDENT"},
        {&MF_MT_AVG_BITRATE, "MF_MT_AVG_BITRATE"},
    };
    for (const auto& [guid, name] : names)
        if (*guid == key) return name;
    return "unknown";
}

// Reported when a read succeeded but its value is not the required one, as there is then no
// failing HRESULT to show.
constexpr HRESULT kWrong = MF_E_UNSUPPORTED_FORMAT;  // 0xC00D3E98

}  // namespace

// Diagnostic only: nothing here reaches the failure list, so an unreadable attribute cannot make
// the contract fail. A null type is logged as E_POINTER.
void log_media_type_attributes(StructuredLog& log, IMFMediaType* type) {
    UINT32 count = 0;
    const HRESULT counted = type != nullptr ? type->GetCount(&count) : E_POINTER;
    if (FAILED(counted)) {
        log.write("error", "virtual_camera_media_type_dump_failed", {{"hresult", hresult_hex(counted)}});
        return;
    }
    for (UINT32 index = 0; index < count; ++index) {
        GUID key{};
        // Declared inside the loop so that each value is cleared before the next attribute is
        // read.
        UniquePropVariant value;
        const std::string position = std::to_string(index);
        const HRESULT hr = type->GetItemByIndex(index, &key, value.put());
        if (FAILED(hr)) {
            log.write("error", "virtual_camera_media_type_attribute",
                      {{"index", position}, {"hresult", hresult_hex(hr)}});
            // One unreadable attribute is recorded by its position and skipped; the remaining ones
            // are still dumped.
            continue;
        }
        // This text stays when the variant's type has no string conversion. On success the string
        // comes from the COM task allocator, so converted takes ownership and frees it once the
        // UTF-8 copy is made.
        std::string text = "<value cannot be stringified>";
        PWSTR allocated = nullptr;
        if (SUCCEEDED(PropVariantToStringAlloc(value.get(), &allocated)) && allocated != nullptr) {
            const UniqueTaskMemory<wchar_t> converted(allocated);
            text = utf8_from_wide(converted.get());
        }
        const std::string key_text = guid_text(key), variant = std::to_string(value->vt);
        log.write("info", "virtual_camera_media_type_attribute",
                  {{"index", position},
                   {"name", attribute_name(key)},
                   {"key", key_text},
                   {"variant_type", variant},
                   {"value", text}});
    }
}

// Works in two phases. Up to the offered type each call needs the object from the one before, so
// the first failure returns, without a contract record. From there on the checks are independent:
// all of them run, each adds its own entry, and the summary record is written in either case.
void check_media_type_contract(IMFMediaSource* source, StructuredLog& log,
                               std::vector<std::string>& failures) {
    ComPtr<IMFPresentationDescriptor> presentation;
    HRESULT hr = source->CreatePresentationDescriptor(&presentation);
    if (FAILED(hr)) return failures.push_back(contract_entry("CreatePresentationDescriptor", hr));
    DWORD streams = 0;
    hr = presentation->GetStreamDescriptorCount(&streams);
    if (FAILED(hr)) return failures.push_back(contract_entry("GetStreamDescriptorCount", hr));
    if (streams != 1) return failures.push_back(contract_entry("expected exactly one stream", kWrong));
    // Only reported in the summary record; whether the stream is selected by default does not
    // decide the result.
    BOOL selected = FALSE;
    ComPtr<IMFStreamDescriptor> stream;
    hr = presentation->GetStreamDescriptorByIndex(0, &selected, &stream);
    if (FAILED(hr)) return failures.push_back(contract_entry("GetStreamDescriptorByIndex(0)", hr));
    ComPtr<IMFMediaTypeHandler> handler;
    hr = stream->GetMediaTypeHandler(&handler);
    if (FAILED(hr)) return failures.push_back(contract_entry("GetMediaTypeHandler", hr));
    DWORD types = 0;
    hr = handler->GetMediaTypeCount(&types);
    if (FAILED(hr)) return failures.push_back(contract_entry("GetMediaTypeCount", hr));
    if (types != 1) return failures.push_back(contract_entry("expected exactly one media type", kWrong));
    ComPtr<IMFMediaType> offered;
    hr = handler->GetMediaTypeByIndex(0, &offered);
    if (FAILED(hr)) return failures.push_back(contract_entry("GetMediaTypeByIndex(0)", hr));
    log_media_type_attributes(log, offered.Get());

    // The list may already hold interface failures from the caller, so acceptance is judged by
    // growth. With one earlier failure, before is 1; if the size is still 1 at the end, the media
    // type is logged as supported although the whole probe fails.
    const std::size_t before = failures.size();
    const HRESULT supported = handler->IsMediaTypeSupported(offered.Get(), nullptr);
    if (FAILED(supported))
        failures.push_back(contract_entry("IsMediaTypeSupported(offered type)", supported));
    ComPtr<IMFMediaType> current;
    BOOL same = FALSE;
    hr = handler->GetCurrentMediaType(&current);
    // Compare runs only if there is a current type; otherwise same stays FALSE. MATCH_ALL_ITEMS
    // needs identical attributes on both sides, so one extra attribute is a mismatch. The summary
    // record reads hr and same again, which is why the checks below store their results in r.
    if (SUCCEEDED(hr)) hr = current->Compare(offered.Get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same);
    if (FAILED(hr) || !same) {
        failures.push_back(
            contract_entry("current media type does not match offered type", FAILED(hr) ? hr : kWrong));
    }

    // A failed read is reported with its own HRESULT and a wrong value with kWrong. A missing
    // frame rate thus shows the attribute error, while a readable 60/1 shows 0xC00D3E98.
    const auto check = [&](HRESULT read, bool right, const char* entry) {
        if (FAILED(read) || !right) failures.push_back(contract_entry(entry, FAILED(read) ? read : kWrong));
    };
    GUID major{}, subtype{};
    UINT32 width = 0, height = 0, numerator = 0, denominator = 0, aspect_n = 0, aspect_d = 0;
    UINT32 interlace = 0, stride_bits = 0, sample_size = 0, fixed = 0, independent = 0;
    HRESULT r = offered->GetGUID(MF_MT_MAJOR_TYPE, &major);
    check(r, major == MFMediaType_Video, "MF_MT_MAJOR_TYPE must be Video");
    // Kept apart from r, which is overwritten by the next read, because the subtype text of the
    // summary record needs this result.
    const HRESULT subtype_read = offered->GetGUID(MF_MT_SUBTYPE, &subtype);
    check(subtype_read, subtype == MFVideoFormat_NV12, "MF_MT_SUBTYPE must be NV12");
    r = MFGetAttributeSize(offered.Get(), MF_MT_FRAME_SIZE, &width, &height);
    // After a failed read the summary record shows zeros; the same is done for the rate, stride
    // and sample size.
    if (FAILED(r)) width = height = 0;
    check(r, width == 1920 && height == 1080, "MF_MT_FRAME_SIZE must be 1920x1080");
    r = MFGetAttributeRatio(offered.Get(), MF_MT_FRAME_RATE, &numerator, &denominator);
    if (FAILED(r)) numerator = denominator = 0;
    // The two stored numbers are compared as they are, not as a quotient: 60/2 is the same rate
    // but is refused.
    check(r, numerator == 30 && denominator == 1, "MF_MT_FRAME_RATE must be 30/1");
    r = MFGetAttributeRatio(offered.Get(), MF_MT_PIXEL_ASPECT_RATIO, &aspect_n, &aspect_d);
    check(r, aspect_n == 1 && aspect_d == 1, "MF_MT_PIXEL_ASPECT_RATIO must be 1/1");
    r = offered->GetUINT32(MF_MT_INTERLACE_MODE, &interlace);
    check(r, interlace == MFVideoInterlace_Progressive, "MF_MT_INTERLACE_MODE must be Progressive");
    r = offered->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride_bits);
    if (FAILED(r)) stride_bits = 0;
    check(r, stride_bits == 1920, "MF_MT_DEFAULT_STRIDE must equal 1920");
    r = offered->GetUINT32(MF_MT_SAMPLE_SIZE, &sample_size);
    if (FAILED(r)) sample_size = 0;
    // NV12 has a full-size luma plane and a half-size chroma plane: 1920 * 1080 = 2073600 bytes,
    // plus 1036800, makes 3110400.
    check(r, sample_size == 3110400, "MF_MT_SAMPLE_SIZE must match one NV12 frame");
    r = offered->GetUINT32(MF_MT_FIXED_SIZE_SAMPLES, &fixed);
    check(r, fixed == 1, "MF_MT_FIXED_SIZE_SAMPLES must be TRUE");
    r = offered->GetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, &independent);
    check(r, independent == 1, "MF_MT_ALL_SAMPLES_INDEPENDENT must be TRUE");

    const bool accepted = failures.size() == before;
    const std::string count_text = std::to_string(streams), types_text = std::to_string(types);
    const std::string support = hresult_hex(supported);
    const std::string subtype_text =
        SUCCEEDED(subtype_read) && subtype == MFVideoFormat_NV12 ? "NV12" : guid_text(subtype);
    const std::string w = std::to_string(width), h = std::to_string(height);
    const std::string n = std::to_string(numerator), d = std::to_string(denominator);
    // The attribute holds a signed stride in a UINT32. A bottom-up stride of -1920 is read as
    // 4294965376, which fails the check above, and the cast logs it as -1920.
    const std::string stride = std::to_string(static_cast<INT32>(stride_bits)),
                      size = std::to_string(sample_size);
    log.write(accepted ? "info" : "error", "virtual_camera_media_type_contract",
              {{"stream_count", count_text},
               {"stream_selected", selected ? "true" : "false"},
               {"stream_selection_contract", "unselected_until_client_start"},
               {"media_type_count", types_text},
               {"handler_support_hresult", support},
               {"current_type_matches", SUCCEEDED(hr) && same ? "true" : "false"},
               {"subtype", subtype_text},
               {"width", w},
               {"height", h},
               {"fps_numerator", n},
               {"fps_denominator", d},
               {"stride", stride},
               {"sample_size", size},
               {"status", accepted ? "supported" : "rejected"}});
}

bool probe_source_contract(StructuredLog& log, std::string& error) {
    ComPtr<IMFActivate> activate;
    const HRESULT created =
        CoCreateInstance(kSourceClsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IMFActivate),
                         reinterpret_cast<void**>(activate.GetAddressOf()));
    if (!record_probe(log, "class_factory", "IMFActivate", __uuidof(IMFActivate), created)) {
        error = class_factory_failure_text(created);
        return false;
    }
    std::vector<std::string> failures;
    probe_interface<IMFAttributes>(log, activate.Get(), "activation", "IMFAttributes", failures);
    ComPtr<IMFMediaSource> source;
    const HRESULT activated =
        activate->ActivateObject(__uuidof(IMFMediaSource), reinterpret_cast<void**>(source.GetAddressOf()));
    if (!record_probe(log, "activation", "IMFMediaSource", __uuidof(IMFMediaSource), activated)) {
        // Without a source there is nothing more to query, so the interface and media-type checks
        // are skipped; a failure already found on the activation object is still reported along
        // with this one.
        failures.emplace_back("IMFMediaSource");
    } else {
        probe_interface<IMFMediaEventGenerator>(log, source.Get(), "media_source", "IMFMediaEventGenerator",
                                                failures);
        probe_interface<IMFMediaSourceEx>(log, source.Get(), "media_source", "IMFMediaSourceEx", failures);
        probe_interface<IMFGetService>(log, source.Get(), "media_source", "IMFGetService", failures);
        probe_interface<IKsControl>(log, source.Get(), "media_source", "IKsControl", failures);
        probe_interface<IMFSampleAllocatorControl>(log, source.Get(), "media_source",
                                                   "IMFSampleAllocatorControl", failures);
        check_media_type_contract(source.Get(), log, failures);
        // Reached whatever the checks above found, as they append failures instead of leaving this
        // function. A media source has to be shut down before its last reference goes, or it may
        // keep its resources.
        source->Shutdown();
        source.Reset();
    }
    // error is set only on the paths that return false; on success the caller's text is left as it
    // was.
    if (!failures.empty()) {
        error = contract_failure_text(failures);
        return false;
    }
    log.write("info", "virtual_camera_interface_contract_verified",
              {{"activation", "IMFActivate+IMFAttributes"},
               {"source",
                "IMFMediaSourceEx+IMFMediaSource+IMFMediaEventGenerator+IMFGetService+IKsControl+"
                "IMFSampleAllocatorControl"}});
    // These fields are fixed texts, not results of the probe. The session lifetime and
    // current-user access repeat the arguments in create_velmo_virtual_camera, so a change there
    // must be made here as well.
    log.write("info", "virtual_camera_frame_server_contract",
              {{"presentation_stream_default", "unselected"},
               {"presentation_stream_selection", "client_start_descriptor"},
               {"sensor_profile", "KSCAMERAPROFILE_Legacy"},
               {"sensor_profile_filter", "NV12_1920x1080_30fps"},
               {"camera_type", "software_camera_source"},
               {"camera_lifetime", "session"},
               {"camera_access", "current_user"},
               {"activation_owns_source_shutdown", "false"}});
    return true;
}

}  // namespace velmo::windows
