#include "tunnel/tcp_table.h"

#include <winsock2.h>
#include <iphlpapi.h>

#include "diagnostics/error_text.h"
#include "diagnostics/unique_handle.h"
#include "diagnostics/utf16.h"

namespace velmo::windows {

bool read_tcp_connections(std::vector<tunnel::TcpConnectionRow>& rows, std::string& error) {
    rows.clear();
    error.clear();
    std::vector<std::uint8_t> buffer;
    DWORD size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between the size query and the read: ask again a few times.
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size + 4096);
        size = static_cast<DWORD>(buffer.size());
        result = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (result != NO_ERROR) {
        error = "reading the TCP table failed: " + win32_error_message(result);
        return false;
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    rows.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        rows.push_back({row.dwLocalAddr, ntohs(static_cast<u_short>(row.dwLocalPort)), row.dwRemoteAddr,
                        ntohs(static_cast<u_short>(row.dwRemotePort)), row.dwOwningPid});
    }
    return true;
}

}  // namespace velmo::windows
