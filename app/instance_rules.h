// Whose single-instance objects this receiver may believe. A name in the user's session can be
// made first by any process of the user, a low-integrity one among them (a sandboxed browser's
// renderer, say): only what the user made at medium integrity or above may hold this receiver
// back, or say which window to bring to the front.
#pragma once

#include <cstdint>
#include <optional>

namespace velmo::app {

inline constexpr std::uint32_t kMediumIntegrityRid = 0x2000;  // SECURITY_MANDATORY_MEDIUM_RID

// integrity_rid: the object's mandatory label, nothing when it has none (which means medium).
bool instance_object_trusted(bool owned_by_user, std::optional<std::uint32_t> integrity_rid);

// What the first receiver leaves beside its guard: its process and its main window.
struct RunningReceiver {
    std::uint32_t pid = 0;
    std::uint64_t window = 0;
};

}  // namespace velmo::app
