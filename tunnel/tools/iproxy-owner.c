/*
 * iproxy --owner-pid N: serve a loopback client only when the process at the other end of the
 * accepted connection is N (Velmo's receiver, which started this iproxy). Loopback is shared by
 * every session on the PC; without this, any program of any user could take the phone's stream.
 * Included by iproxy.c (iproxy-owner-pid.patch); the decision is portable and tested natively,
 * the table is read on Windows only (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_CONNECTIONS).
 * Where the table cannot be read, or shows no owner for the client's end (Wine reads every
 * owner as 0), the client is served and iproxy says so once.
 *
 * Copyright the Velmo authors. GPL-2.0-or-later, as iproxy.c.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* One row of the TCP table, ports in host order, addresses as the table gives them. */
struct iproxy_tcp_row {
	uint32_t local_address;
	uint16_t local_port;
	uint32_t remote_address;
	uint16_t remote_port;
	uint32_t owner_pid;
};

enum iproxy_owner_verdict {
	IPROXY_OWNER_SERVE,   /* the client's end is owned by the allowed process */
	IPROXY_OWNER_REFUSE,  /* another process, or no row at all where owners are real */
	IPROXY_OWNER_UNKNOWN  /* the table shows no owner for the client's end: served, said once */
};

#define IPROXY_LOOPBACK 0x0100007Fu /* 127.0.0.1 in network order */

/* The client's end of an accepted connection to listen_port is the row whose local end is the
 * accepted socket's remote end (127.0.0.1:client_port) and whose remote end is our listener. */
static enum iproxy_owner_verdict iproxy_owner_verdict(const struct iproxy_tcp_row *rows, size_t count,
		uint16_t listen_port, uint16_t client_port, uint32_t allowed_pid, uint32_t *found_pid)
{
	size_t i;
	int owners_real = 0;
	*found_pid = 0;
	for (i = 0; i < count; i++) {
		if (rows[i].owner_pid != 0) {
			owners_real = 1;
		}
		if (rows[i].local_port != client_port || rows[i].remote_port != listen_port ||
				rows[i].local_address != IPROXY_LOOPBACK || rows[i].remote_address != IPROXY_LOOPBACK) {
			continue;
		}
		*found_pid = rows[i].owner_pid;
		if (rows[i].owner_pid == 0) {
			return IPROXY_OWNER_UNKNOWN;
		}
		return rows[i].owner_pid == allowed_pid ? IPROXY_OWNER_SERVE : IPROXY_OWNER_REFUSE;
	}
	return owners_real ? IPROXY_OWNER_REFUSE : IPROXY_OWNER_UNKNOWN;
}

/* Our tests define IPROXY_OWNER_DECISION_ONLY to take the decision alone. */
#if defined(_WIN32) && !defined(IPROXY_OWNER_DECISION_ONLY)
#include <winsock2.h>
#include <iphlpapi.h>
#include <stdlib.h>

/* 1: serve the accepted socket; 0: close it before anything reaches the phone. */
static int iproxy_owner_allows(int client_fd, uint16_t listen_port, uint32_t allowed_pid)
{
	static int unknown_said = 0;
	struct sockaddr_in peer;
	int peer_size = sizeof(peer);
	uint32_t found = 0;
	enum iproxy_owner_verdict verdict = IPROXY_OWNER_UNKNOWN;
	if (getpeername((SOCKET)client_fd, (struct sockaddr *)&peer, &peer_size) == 0 && peer.sin_family == AF_INET) {
		DWORD size = 0;
		DWORD result = ERROR_INSUFFICIENT_BUFFER;
		MIB_TCPTABLE_OWNER_PID *table = NULL;
		int attempt;
		/* The table can grow between the size query and the read: ask again a few times. */
		for (attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; attempt++) {
			free(table);
			size += 4096;
			table = (MIB_TCPTABLE_OWNER_PID *)malloc(size);
			if (table == NULL) {
				break;
			}
			result = GetExtendedTcpTable(table, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
		}
		if (table != NULL && result == NO_ERROR) {
			struct iproxy_tcp_row *rows = (struct iproxy_tcp_row *)calloc(table->dwNumEntries + 1, sizeof(*rows));
			if (rows != NULL) {
				DWORD i;
				for (i = 0; i < table->dwNumEntries; i++) {
					rows[i].local_address = table->table[i].dwLocalAddr;
					rows[i].local_port = ntohs((u_short)table->table[i].dwLocalPort);
					rows[i].remote_address = table->table[i].dwRemoteAddr;
					rows[i].remote_port = ntohs((u_short)table->table[i].dwRemotePort);
					rows[i].owner_pid = table->table[i].dwOwningPid;
				}
				verdict = iproxy_owner_verdict(rows, table->dwNumEntries, listen_port, ntohs(peer.sin_port),
						allowed_pid, &found);
				free(rows);
			}
		}
		free(table);
	}
	if (verdict == IPROXY_OWNER_REFUSE) {
		printf("Refused a connection from process %lu: only process %lu may use this tunnel\n",
				(unsigned long)found, (unsigned long)allowed_pid);
		fflush(stdout);
		return 0;
	}
	if (verdict == IPROXY_OWNER_UNKNOWN && !unknown_said) {
		unknown_said = 1;
		printf("The TCP table names no owner for this connection: serving it unchecked\n");
		fflush(stdout);
	}
	return 1;
}
#endif
