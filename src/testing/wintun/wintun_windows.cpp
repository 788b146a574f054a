// A stand-in for the Wintun driver's library, for the TUN device's tests
// under wine, which has no Wintun: an adapter and a session that carry no
// packets, and the adapter's LUID read from the environment at each ask
// (VELMO_STANDIN_LUID, decimal), so that a test makes its adapter one the
// system knows (the loopback's) or one it does not (removed).
#include <windows.h>
#include <ifdef.h>

#include <cwchar>

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(LPCWSTR, LPCWSTR, const GUID*) {
  static int adapter;
  return &adapter;
}
__declspec(dllexport) void WINAPI WintunCloseAdapter(void*) {}
__declspec(dllexport) void* WINAPI WintunStartSession(void*, DWORD) {
  static int session;
  return &session;
}
__declspec(dllexport) void WINAPI WintunEndSession(void*) {}
__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void*) {
  static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ev;
}
__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void*, DWORD*) {
  SetLastError(ERROR_NO_MORE_ITEMS);
  return nullptr;
}
__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE*) {}
__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void*, DWORD) {
  SetLastError(ERROR_BUFFER_OVERFLOW);
  return nullptr;
}
__declspec(dllexport) void WINAPI WintunSendPacket(void*, const BYTE*) {}
__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void*, NET_LUID* luid) {
  wchar_t buf[32] = {};
  luid->Value = GetEnvironmentVariableW(L"VELMO_STANDIN_LUID", buf, 32) ? std::wcstoull(buf, nullptr, 10) : 0;
}

}  // extern "C"
