// Owning wrapper for GDI objects (brushes, regions) released with DeleteObject.
#pragma once

#include <windows.h>

#include <utility>

namespace velmo::windows {

template <typename T>
class UniqueGdi {
public:
    UniqueGdi() = default;
    explicit UniqueGdi(T object) : object_(object) {}
    UniqueGdi(const UniqueGdi&) = delete;
    UniqueGdi& operator=(const UniqueGdi&) = delete;
    UniqueGdi(UniqueGdi&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ~UniqueGdi() { reset(); }

    T get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset(T object = nullptr) {
        if (object_ != nullptr) DeleteObject(object_);
        object_ = object;
    }
    // Ownership passes to the system (for example a window region that SetWindowRgn took).
    T release() { return std::exchange(object_, nullptr); }

private:
    T object_ = nullptr;
};

using UniqueBrush = UniqueGdi<HBRUSH>;
using UniqueRegion = UniqueGdi<HRGN>;

}  // namespace velmo::windows
