// MediaFoundationDecoder, its output: the output sample, the drain, and each picture checked,
// matched to its access unit and handed to the callback.
#include "decoder/media_foundation_decoder.h"

#include <dxgi.h>
#include <mferror.h>
#include <mfidl.h>
#include <wmcodecdsp.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "diagnostics/com_owners.h"
#include "diagnostics/error_text.h"
#include "diagnostics/utf16.h"
#include "platform/codec_api.h"
#include "platform/d3d11_decoder_profiles.h"
#include "core/pc_clock.h"

namespace velmo::windows {

using Microsoft::WRL::ComPtr;

// Makes a sample over a fresh single-slice NV12 texture, for transforms that bring no samples of
// their own. Each call creates a new texture, so a picture already handed to the callback is not
// overwritten by the next output.
bool MediaFoundationDecoder::allocate_output_sample(ComPtr<IMFSample>& sample, std::string& error) {
    D3D11_TEXTURE2D_DESC description{};
    description.Width = config_.width;
    description.Height = config_.height;
    description.MipLevels = 1;
    description.ArraySize = 1;
    description.Format = DXGI_FORMAT_NV12;
    description.SampleDesc.Count = 1;
    description.Usage = D3D11_USAGE_DEFAULT;
    // handle_output reads the decoder flag back as decoder_bind and rejects a picture without it;
    // the shader flag lets the same texture be sampled without a copy.
    description.BindFlags = D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE;
    ComPtr<ID3D11Texture2D> texture;
    if (hresult_failed(device_->CreateTexture2D(&description, nullptr, &texture),
                       "allocate NV12 decoder surface", error)) {
        return false;
    }
    ComPtr<IMFMediaBuffer> buffer;
    // The buffer holds a reference to the texture and the sample one to the buffer, so the local
    // pointers may go out of scope on return.
    if (hresult_failed(MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), texture.Get(), 0, FALSE, &buffer),
                       "wrap NV12 D3D11 surface", error) ||
        hresult_failed(MFCreateSample(&sample), "create NV12 output sample", error) ||
        hresult_failed(sample->AddBuffer(buffer.Get()), "attach NV12 output surface", error)) {
        return false;
    }
    return true;
}

// Returns true in two cases: the transform asked for input (needs_more_input is true), or
// single_picture was set and one picture was delivered (it stays false). Every other exit is false
// with error set, and pictures delivered earlier in the same call stay delivered.
bool MediaFoundationDecoder::drain_output(bool single_picture, bool& needs_more_input, std::string& error) {
    needs_more_input = false;
    MFT_OUTPUT_STREAM_INFO info{};
    const auto read_info = [&] {
        return !hresult_failed(transform_->GetOutputStreamInfo(0, &info), "get decoder output stream info",
                               error);
    };
    if (!read_info()) return false;
    int empty_answers = 0;
    int stream_changes = 0;
    for (;;) {
        ComPtr<IMFSample> own;
        // With either flag set, pSample stays null and the transform supplies the sample. Only
        // when both are clear must the caller bring one.
        if ((info.dwFlags & (decoder::kProvidesSamples | decoder::kCanProvideSamples)) == 0 &&
            !allocate_output_sample(own, error)) {
            return false;
        }
        MFT_OUTPUT_DATA_BUFFER output{};
        output.dwStreamID = 0;
        output.pSample = own.Get();
        DWORD status = 0;
        ++process_output_calls_;
        const HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);
        // Adopted before the result is looked at, so every return below releases the collection.
        const ComPtr<IMFCollection> events = adopt(output.pEvents);  // ours to release, unread
        // A sample the transform allocated is ours to release; our own stays with `own`.
        ComPtr<IMFSample> produced;
        if (output.pSample != nullptr && output.pSample != own.Get()) {
            produced = adopt(output.pSample);
        } else if (output.pSample != nullptr) {
            produced = own;
        }
        // This is a failure code by value but the normal end of a drain, so it has to be tested
        // before hresult_failed, as does the stream change below.
        if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
            ++need_more_input_results_;
            needs_more_input = true;
            return true;
        }
        if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            // Counts consecutive changes only, since any other result that stays in the loop
            // resets it. The change that reaches the limit fails, which keeps a transform that
            // never settles from looping forever.
            if (++stream_changes >= decoder::kMaxStreamChanges) {
                error = "H.264 ProcessOutput repeatedly reported a stream change";
                return false;
            }
            // The output type must be chosen again before ProcessOutput can deliver. The stream
            // info is reread last because the new type may alter the flags that decide who
            // allocates the sample.
            if (!select_nv12_output(error)) return false;
            request_output_pool();
            if (!apply_low_latency("stream_change", true, error)) return false;
            if (!read_info()) return false;
            continue;
        }
        stream_changes = 0;
        if (hresult_failed(hr, "H.264 ProcessOutput", error)) return false;
        // Success without a usable picture: either bit of the mask is enough, even if a sample
        // came along, and that sample is then dropped. The call is retried up to the limit; a
        // delivered picture sets the count back to 0, a stream change does not.
        if ((output.dwStatus & 0x300) != 0 || !produced) {
            if (++empty_answers >= decoder::kMaxEmptyOutputs) {
                error =
                    "H.264 ProcessOutput repeatedly returned S_OK without a sample or "
                    "MF_E_TRANSFORM_NEED_MORE_INPUT";
                return false;
            }
            if (!read_info()) return false;
            continue;
        }
        // Must be worked out before the move below, which leaves produced null.
        const bool transform_provided = produced.Get() != own.Get();
        if (!handle_output(std::move(produced), transform_provided, error)) return false;
        if (single_picture) return true;
        empty_answers = 0;
        if (!read_info()) return false;
    }
}

// Checks the surface, takes the matching input off the queue, and passes the picture on only if it
// is verified. A rejected picture has still used up its input and counts in delivered_outputs_.
bool MediaFoundationDecoder::handle_output(ComPtr<IMFSample> sample, bool transform_provided,
                                           std::string& error) {
    // take_matching_input reads the front of the queue unconditionally, so this check is its
    // precondition.
    if (pending_.empty()) {
        error = "decoder produced a frame without pending input metadata";
        return false;
    }
    ComPtr<IMFMediaBuffer> buffer;
    ComPtr<IMFDXGIBuffer> surface;
    ComPtr<ID3D11Texture2D> texture;
    UINT subresource = 0;
    // A buffer that is not backed by a DXGI surface fails at the second step, so a picture in
    // system memory never reaches the callback. The subresource matters because a transform may
    // decode into slices of one texture array.
    if (hresult_failed(sample->GetBufferByIndex(0, &buffer), "get decoded frame buffer", error) ||
        hresult_failed(buffer.As(&surface), "query decoded D3D11 surface", error) ||
        hresult_failed(surface->GetResource(IID_PPV_ARGS(&texture)), "get decoded NV12 texture", error) ||
        hresult_failed(surface->GetSubresourceIndex(&subresource), "get decoded texture subresource",
                       error)) {
        return false;
    }
    D3D11_TEXTURE2D_DESC description{};
    texture->GetDesc(&description);
    decoder::OutputObservation output;
    output.transform_provided = transform_provided;
    output.nv12 = description.Format == DXGI_FORMAT_NV12;
    output.decoder_bind = (description.BindFlags & D3D11_BIND_DECODER) != 0;
    // At least, not equal, because decoders pad surfaces to whole macroblocks: a 1920x1080 stream
    // in a 1920x1088 texture passes.
    output.expected_dimensions = description.Width >= config_.width && description.Height >= config_.height;
    output.texture_width = description.Width;
    output.texture_height = description.Height;
    // The system transform must also have supplied the surface itself: an NV12 picture of the
    // right size in our own texture verifies only for a hardware transform.
    if (d3d11_aware_ && d3d_manager_attached_) {
        output.verified = output.nv12 && output.decoder_bind && output.expected_dimensions &&
                          (hardware_mft_ || transform_provided);
    }

    core::AccessUnit unit = take_matching_input(sample.Get(), output);
    const std::int64_t now = core::steady_clock_ns();
    // take_matching_input has just raised the counter, so 1 means this picture is the first.
    if (delivered_outputs_ == 1) log_first_output(output);
    // Nanoseconds to milliseconds: 8,500,000 becomes 8.5.
    output.input_to_output_ms = static_cast<double>(now - unit.timing.decode_submitted_ns) / 1000000.0;
    output.pending_inputs = pending_.size();
    output.fps_numerator = config_.fps_numerator;
    output.fps_denominator = config_.fps_denominator;
    surface_verified_ = output.verified;
    // Runs before the verification check, so that a rejected picture can be recorded too.
    if (telemetry_.due(now, delivered_outputs_)) log_output_path(output);
    if (!output.verified) {
        error = decoder::unverified_surface_text(hardware_mft_, transform_provided, output.decoder_bind,
                                                 output.expected_dimensions);
        return false;
    }
    DecodedFrame frame;
    // The frame keeps the sample as well as the texture, because releasing a transform's sample
    // can let it reuse the surface for a later picture.
    frame.sample = std::move(sample);
    frame.texture = std::move(texture);
    frame.subresource = subresource;
    // The stream's size rather than the texture's, so padding rows are not taken for picture.
    frame.width = config_.width;
    frame.height = config_.height;
    frame.fps_numerator = config_.fps_numerator;
    frame.fps_denominator = config_.fps_denominator;
    frame.timing = unit.timing;
    frame.timing.decoded_ns = now;
    frame.config_generation = unit.config_generation;
    frame.keyframe = unit.keyframe;
    frame.rotation = unit.rotation;
    frame.mirrored = unit.mirrored;
    frame.payload = std::move(unit.payload);
    frame.pending_inputs = pending_.size();
    frame.hardware_mft = hardware_mft_;
    frame.decode_path =
        hardware_mft_ ? decoder::DecodePath::hardware_async_mft : decoder::DecodePath::system_mft_dxva;
    // Runs synchronously inside the drain, so a slow callback delays the next ProcessOutput.
    callback_(std::move(frame));
    return true;
}

// Needs a non-empty queue and removes at least one entry. Without a timestamp or a match it falls
// back to the oldest input.
core::AccessUnit MediaFoundationDecoder::take_matching_input(IMFSample* sample,
                                                             decoder::OutputObservation& output) {
    // No B-frames, so outputs come in input order and an output that skips entries means those
    // inputs will never come out.
    LONGLONG sample_time = 0;
    const HRESULT time_result = sample->GetSampleTime(&sample_time);
    const bool time_known = SUCCEEDED(time_result);
    std::optional<std::size_t> match;
    if (time_known) {
        std::vector<std::uint64_t> times;
        for (const auto& entry : pending_) times.push_back(entry.unit.timing.pts_us);
        // The queue holds microseconds while the sample time is in 100 ns units: 16,667 in one
        // corresponds to 166,670 in the other.
        match = decoder::match_output(times, sample_time);
    }
    const std::string pts_text = time_known ? std::to_string(sample_time) : "unavailable";
    if (match && *match > 0) {
        // The index equals the number of older entries. With A, B, C, D pending and a match at 2,
        // two are counted, A and B are erased, and C is at the front for the code below.
        unmatched_inputs_ += *match;
        log_.write("warning", "decoder_unmatched_inputs_discarded",
                   {{"count", std::to_string(*match)},
                    {"reason", "decoder_output_PTS_skipped_older_no-B-frame_inputs"},
                    {"output_pts_100ns", pts_text}});
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*match));
    } else if (!match && delivered_outputs_ == 0) {
        // Logged only before the first delivery, so a stream without usable timestamps does not
        // warn on every picture.
        log_.write("warning", "decoder_output_timestamp_unmatched",
                   {{"get_sample_time_result", hresult_hex(time_result)},
                    {"output_pts_100ns", pts_text},
                    {"fallback", "oldest_pending_input"}});
    }
    core::AccessUnit unit = std::move(pending_.front().unit);
    pending_.pop_front();
    ++delivered_outputs_;
    output.timestamp_matched = match.has_value();
    output.output_pts_100ns = pts_text;
    output.origin_pts_us = unit.timing.pts_us;
    // 0 stands both for a match at the front and for no match; timestamp_matched tells them apart.
    output.match_index = match.value_or(0);
    return unit;
}

void MediaFoundationDecoder::log_first_output(const decoder::OutputObservation& output) {
    log_.write("info", "decoder_first_output",
               {{"accepted_inputs_before_output", std::to_string(accepted_inputs_)},
                {"pending_inputs_after_output", std::to_string(pending_.size())},
                {"output_timestamp_matched", bool_text(output.timestamp_matched)},
                {"output_pts_100ns", output.output_pts_100ns},
                {"origin_pts_us", std::to_string(output.origin_pts_us)},
                {"timestamp_match_index", std::to_string(output.match_index)}});
}

void MediaFoundationDecoder::log_output_path(const decoder::OutputObservation& output) {
    // Filled by position, so the order must follow the struct; two neighbouring strings or flags
    // swapped would still compile.
    const decoder::DecoderIdentity identity{mft_name_,
                                            mft_clsid_,
                                            hardware_mft_,
                                            event_driven_async_,
                                            hardware_candidates_,
                                            adapter_,
                                            adapter_vendor_,
                                            adapter_vendor_id_,
                                            adapter_device_id_,
                                            d3d_manager_attached_,
                                            low_latency_effective_};
    const decoder::DecoderCounters counters{accepted_inputs_, delivered_outputs_, unmatched_inputs_,
                                            process_output_calls_, need_more_input_results_};
    write_owned(log_, decoder::decoder_path_level(output), "decoder_path_active",
                decoder::decoder_path_fields(identity, output, counters));
}

}  // namespace velmo::windows
