// The IP Helper's ICMP echo calls, bound by name from iphlpapi.dll, and the
// reading of their answers; shared by the probers' ICMP connection and the
// split device's own echo. The echoes are asynchronous
// (IcmpSendEcho2Ex/Icmp6SendEcho2, at most kMaxInFlight of icmp_windows.cpp
// in flight); each answer
// becomes the ICMP message it stands for through the portable echostatus.h,
// so the probers read the same messages as from a socket. Each connection's
// own thread makes the echo calls and waits for their answers; Close returns
// at once, and that thread lets the buffers go once the answers still owed
// have come back, each ending by its own time-out. probe's tests
// run under wine, ICMP to 127.0.0.1 included.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <span>
#include <vector>

namespace velmo::probe {

struct ICMPHelper {
  HANDLE(WINAPI* IcmpCreateFile)() = nullptr;
  HANDLE(WINAPI* Icmp6CreateFile)() = nullptr;
  BOOL(WINAPI* IcmpCloseHandle)(HANDLE) = nullptr;
  // IPv4 addresses are in network byte order, as in in_addr.
  DWORD(WINAPI* IcmpSendEcho2Ex)(HANDLE icmp, HANDLE event, void* apc, void* apc_context, ULONG source,
                                 ULONG destination, void* data, WORD size, void* options, void* reply,
                                 DWORD reply_size, DWORD timeout_ms) = nullptr;
  DWORD(WINAPI* Icmp6SendEcho2)(HANDLE icmp, HANDLE event, void* apc, void* apc_context, sockaddr_in6* source,
                                sockaddr_in6* destination, void* data, WORD size, void* options, void* reply,
                                DWORD reply_size, DWORD timeout_ms) = nullptr;
  DWORD(WINAPI* IcmpParseReplies)(void* reply, DWORD reply_size) = nullptr;
  DWORD(WINAPI* Icmp6ParseReplies)(void* reply, DWORD reply_size) = nullptr;
};

// The functions, bound on first use; a missing one is nullptr.
const ICMPHelper& ICMP();

// The size of a reply buffer for one answer carrying payload bytes.
std::size_t EchoReplySize(bool v6, std::size_t payload);

// The ICMP message of the answer in a filled reply buffer (echostatus.h):
// empty when the buffer holds no answer or one that stands for no message.
// Data the answer points to outside the buffer is not read; payload is the
// request's size (IPv6 answers carry no length of their own).
std::vector<std::uint8_t> DecodeEchoReply(bool v6, std::span<std::uint8_t> reply, std::size_t payload, std::uint16_t id,
                                          std::uint16_t seq);

}  // namespace velmo::probe
