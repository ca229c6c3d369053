// Windows' TCP connection table with owner pids, for the loopback peer check.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "diagnostics/process_name.h"  // who owns a row
#include "tunnel/loopback_peer.h"

namespace velmo::windows {

// The IPv4 connections of every process (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_CONNECTIONS);
// false with the error text when the table cannot be read.
bool read_tcp_connections(std::vector<tunnel::TcpConnectionRow>& rows, std::string& error);

}  // namespace velmo::windows
