// Random bytes from the system's generator (BCryptGenRandom, bound from System32 on first use:
// a load-time import would be looked up beside the exe first).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmo::windows {

// False with the HRESULT or NTSTATUS of what failed.
bool system_random(std::uint8_t* data, std::size_t size, std::int32_t& status);

}  // namespace velmo::windows
