#include "source/frame_client.h"

#include "source/module.h"

#include <windows.h>

#include <cstdio>

#include "diagnostics/utf16.h"
#include "pipe/keyed_mutex_slot.h"

namespace velmo::source {

using Microsoft::WRL::ComPtr;
using windows::UniqueHandle;

namespace {

class D3D11TextureOpener : public TextureOpener {
public:
    // If the texture has no keyed mutex, this fails with texture already filled; connect clears it
    // through close_pipe.
    HRESULT open(ID3D11Device* device, HANDLE duplicate, ComPtr<ID3D11Texture2D>& texture,
                 std::unique_ptr<pipe::SlotMutex>& mutex) override {
        // OpenSharedResource1 is needed because the handles are NT handles, which the older
        // OpenSharedResource does not take.
        ComPtr<ID3D11Device1> device1;
        HRESULT hr = device->QueryInterface(IID_PPV_ARGS(&device1));
        if (FAILED(hr)) return hr;
        hr = device1->OpenSharedResource1(duplicate, IID_PPV_ARGS(&texture));
        if (FAILED(hr)) return hr;
        ComPtr<IDXGIKeyedMutex> keyed;
        hr = texture.As(&keyed);
        if (FAILED(hr)) return hr;
        mutex = std::make_unique<windows::KeyedMutexSlot>(keyed);
        return S_OK;
    }
};

// A short write counts as a failure, since the other end would see a cut-off message.
bool write_message(HANDLE pipe, const pipe::Bytes& bytes) {
    DWORD written = 0;
    return WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// In message mode one read gives exactly one message. One longer than the buffer makes ReadFile
// fail and so yields nullopt. The read blocks on an empty pipe, so callers ask bytes_available
// first.
std::optional<pipe::Bytes> read_message(HANDLE pipe) {
    pipe::Bytes buffer(pipe::kFramePipeBufferBytes);
    DWORD read = 0;
    if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
        return std::nullopt;
    buffer.resize(read);
    return buffer;
}

// Peeks without removing anything: 0 means nothing is waiting, nullopt that the pipe has failed.
std::optional<DWORD> bytes_available(HANDLE pipe) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;
    return available;
}

}  // namespace

std::unique_ptr<TextureOpener> d3d11_texture_opener() {
    return std::make_unique<D3D11TextureOpener>();
}

FrameClient::FrameClient(std::unique_ptr<TextureOpener> opener, std::u16string fixed_pipe_name,
                         std::function<std::uint64_t()> tick_ms, std::uint32_t reply_wait_ms,
                         pipe::TokenFound token)
    : opener_(opener ? std::move(opener) : d3d11_texture_opener()),
      token_(token),
      pipe_name_(token.route == pipe::TokenRoute::none
                     ? std::wstring()
                     : windows::wide_from_u16(pipe::token_pipe_name(fixed_pipe_name, token.token))),
      tick_ms_(tick_ms ? std::move(tick_ms) : [] { return static_cast<std::uint64_t>(GetTickCount64()); }),
      reply_wait_ms_(reply_wait_ms) {}

void FrameClient::release_textures() {
    for (auto& mutex : mutexes_) mutex.reset();
    for (auto& texture : textures_) texture.Reset();
    device_.Reset();
}

void FrameClient::close_pipe() {
    pipe_.reset();
    release_textures();
}

bool FrameClient::connect(ID3D11Device* device) {
    if (device == nullptr) return false;
    if (pipe_ && device_.Get() != device) disconnect();
    if (pipe_) return true;
    if (pipe_name_.empty()) return false;  // no token, no pipe: placeholders only
    ++connect_attempts_;
    if (!WaitNamedPipeW(pipe_name_.c_str(), kPipeWaitMs)) return false;
    // Identification only: the receiver can see who we are but never act as us.
    pipe_.reset(CreateFileW(pipe_name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                            nullptr));
    if (!pipe_) return false;
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe_.get(), &mode, nullptr, nullptr) ||
        !write_message(pipe_.get(),
                       pipe::encode(pipe::FramePipeHello{GetCurrentProcessId(), token_.route, pipe::token_secret(token_.token)}))) {
        close_pipe();
        return false;
    }
    // A stalled or hostile server must not hold Frame Server's requests: the reply is awaited
    // for a bounded time only.
    const std::uint64_t deadline = GetTickCount64() + reply_wait_ms_;
    std::optional<pipe::Bytes> reply;
    for (;;) {
        const auto available = bytes_available(pipe_.get());
        if (!available) break;
        if (*available > 0) {
            reply = read_message(pipe_.get());
            break;
        }
        if (GetTickCount64() >= deadline) break;
        Sleep(5);
    }
    const auto set = reply ? pipe::decode_texture_set(*reply) : std::nullopt;
    ULONG server_pid = 0;
    // The reply names the process to duplicate from: it must be the one at the other end.
    if (!set || !GetNamedPipeServerProcessId(pipe_.get(), &server_pid) ||
        server_pid != set->server_process_id) {
        close_pipe();
        return false;
    }

    HRESULT result = S_OK;
    UniqueHandle server(OpenProcess(PROCESS_DUP_HANDLE, FALSE, server_pid));
    if (!server) result = HRESULT_FROM_WIN32(GetLastError());
    for (std::uint32_t i = 0; i < pipe::kSlotCount && SUCCEEDED(result); ++i) {
        HANDLE duplicate = nullptr;
        if (!DuplicateHandle(server.get(),
                             reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(set->handles[i])),
                             GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            result = HRESULT_FROM_WIN32(GetLastError());
            break;
        }
        const UniqueHandle owned(duplicate);  // closed whether or not the open succeeds
        result = opener_->open(device, duplicate, textures_[i], mutexes_[i]);
        if (SUCCEEDED(result) && textures_[i]) {
            D3D11_TEXTURE2D_DESC d{};
            textures_[i]->GetDesc(&d);
            if (!pipe::texture_fits_set({d.Width, d.Height, static_cast<std::uint32_t>(d.Format), d.MipLevels,
                                         d.ArraySize},
                                        *set))
                result = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        }
    }
    server.reset();
    if (FAILED(result)) {
        write_message(pipe_.get(), pipe::encode(pipe::FramePipeAttachResult{result}));
        close_pipe();
        return false;
    }
    if (!write_message(pipe_.get(), pipe::encode(pipe::FramePipeAttachResult{0}))) {
        close_pipe();
        return false;
    }
    device_ = device;
    debug_stage(L"frame_client_connected", S_OK);
    return true;
}

int FrameClient::take_latest_frame(ID3D11Device* device, std::uint32_t& slot) {
    const std::uint64_t now = tick_ms_();
    // The delay holds back new connections only; an open pipe is polled on every call.
    if (!pipe_ && now < next_connect_tick_) return 1;
    if (!connect(device)) {
        // Counted from the start of the attempt: one begun at tick 5000 that fails blocks calls up
        // to 5999, and the call at 6000 tries again.
        next_connect_tick_ = now + kReconnectDelayMs;
        return 1;
    }
    next_connect_tick_ = 0;
    const pipe::SlotRing ring{mutexes_[0].get(), mutexes_[1].get(), mutexes_[2].get()};
    pipe::ClientDrain drain(ring);
    // Reads until the pipe is empty before choosing a slot, so a caller that fell behind catches
    // up in one call.
    for (;;) {
        const auto available = bytes_available(pipe_.get());
        if (!available) {
            disconnect();
            return 1;
        }
        if (*available == 0) break;
        const auto message = read_message(pipe_.get());
        if (!message) {
            disconnect();
            return 1;
        }
        drain.add(*message);  // malformed notices are ignored
    }
    // No announced slot or a failed acquire both mean "nothing new"; the connection stays open.
    if (!drain.newest() || !pipe::acquire_for_reading(ring[*drain.newest()])) return 1;
    slot = *drain.newest();
    return 0;
}

void FrameClient::disconnect() {
    const bool was_open = static_cast<bool>(pipe_);
    // Held keys are not released here: the receiver reclaims its slots.
    close_pipe();
    // Set even if no pipe was open. allow_connect_now clears it when a caller wants no delay.
    next_connect_tick_ = tick_ms_() + kReconnectDelayMs;
    if (was_open) debug_stage(L"frame_client_disconnected", S_OK);
}

void FrameClient::send_sample_report(std::uint64_t sequence, std::int64_t sample_time, std::int32_t result,
                                     std::uint32_t flags) {
    // Without a connection the report is dropped, not queued.
    if (!pipe_) return;
    if (!write_message(pipe_.get(),
                       pipe::encode(pipe::FramePipeSampleReport{sequence, sample_time, result, flags}))) {
        disconnect();
    }
}

}  // namespace velmo::source
