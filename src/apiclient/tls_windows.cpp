// TLS on Schannel over a non-blocking Winsock connection. secur32.dll and
// crypt32.dll are bound by name on first use. Schannel is asked not to
// judge the server's certificate itself: the chain is built and checked here
// under the system's rules for TLS servers against the service's host, the
// same way on every Windows version.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <security.h>
#include <schannel.h>

#include "apiclient/tls_windows.h"

#include <algorithm>
#include <mutex>

#include "base/dll_windows.h"
#include "base/sockaddr_os.h"
#include "base/strings.h"

namespace velmo::apiclient {
namespace {

// Bytes kept while waiting for the rest of a handshake message or record.
constexpr std::size_t kMaxPending = 1 << 20;
// Calls of the handshake on what it already has, before it must ask for more.
constexpr int kMaxSteps = 16;
// TLS records are at most 16 KiB of plain text and some overhead.
constexpr std::size_t kReadPiece = 32 * 1024;

// Manual validation leaves the verdict on the server's certificate to CheckCertificate, and the
// second flag keeps Schannel from picking a client certificate by itself.
constexpr DWORD kCredFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
// ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate the output tokens, which is why Handshake wraps
// them in Allocated.
constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

// The functions bound at run time. DialTLS tests ok() before it makes a connection, and the code
// behind it calls through these pointers without testing them again.
struct SSPI {
  decltype(&::AcquireCredentialsHandleW) acquire = nullptr;
  decltype(&::FreeCredentialsHandle) free_cred = nullptr;
  decltype(&::InitializeSecurityContextW) init = nullptr;
  decltype(&::DeleteSecurityContext) delete_ctx = nullptr;
  decltype(&::FreeContextBuffer) free_buffer = nullptr;
  decltype(&::QueryContextAttributesW) query = nullptr;
  decltype(&::EncryptMessage) encrypt = nullptr;
  decltype(&::DecryptMessage) decrypt = nullptr;
  decltype(&::CertGetCertificateChain) get_chain = nullptr;
  decltype(&::CertVerifyCertificateChainPolicy) verify = nullptr;
  decltype(&::CertFreeCertificateChain) free_chain = nullptr;
  decltype(&::CertFreeCertificateContext) free_cert = nullptr;
  bool ok() const {
    return acquire && free_cred && init && delete_ctx && free_buffer && query && encrypt && decrypt && get_chain &&
           verify && free_chain && free_cert;
  }
};

// The static is filled once, even when several threads arrive together. A function missing at that
// first use stays missing for the life of the process.
const SSPI& API() {
  static const SSPI api = [] {
    SSPI s;
    void* sec = win::SystemLibrary(L"secur32.dll");
    s.acquire = win::ExportAs<decltype(s.acquire)>(sec, "AcquireCredentialsHandleW");
    s.free_cred = win::ExportAs<decltype(s.free_cred)>(sec, "FreeCredentialsHandle");
    s.init = win::ExportAs<decltype(s.init)>(sec, "InitializeSecurityContextW");
    s.delete_ctx = win::ExportAs<decltype(s.delete_ctx)>(sec, "DeleteSecurityContext");
    s.free_buffer = win::ExportAs<decltype(s.free_buffer)>(sec, "FreeContextBuffer");
    s.query = win::ExportAs<decltype(s.query)>(sec, "QueryContextAttributesW");
    s.encrypt = win::ExportAs<decltype(s.encrypt)>(sec, "EncryptMessage");
    s.decrypt = win::ExportAs<decltype(s.decrypt)>(sec, "DecryptMessage");
    void* crypt = win::SystemLibrary(L"crypt32.dll");
    s.get_chain = win::ExportAs<decltype(s.get_chain)>(crypt, "CertGetCertificateChain");
    s.verify = win::ExportAs<decltype(s.verify)>(crypt, "CertVerifyCertificateChainPolicy");
    s.free_chain = win::ExportAs<decltype(s.free_chain)>(crypt, "CertFreeCertificateChain");
    s.free_cert = win::ExportAs<decltype(s.free_cert)>(crypt, "CertFreeCertificateContext");
    return s;
  }();
  return api;
}

// Winsock is started once and left running, so that no connection's end can shut it down under
// another.
void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string Text(unsigned long err) { return win::SystemText(err); }

// A non-blocking TCP connection whose waits end at a deadline or at the
// context's end (an event set from the context's callback).
class Wire {
 public:
  Wire(const Context& ctx, MonoTime deadline) : ctx_(ctx), deadline_(deadline) {}
  // The hook goes first, since its callback sets ended_ and must not be left registered with a
  // closed handle. The tests let a Connect that failed halfway be cleaned up too.
  ~Wire() {
    if (hooked_) ctx_.RemoveOnDone(hook_);
    if (s_ != INVALID_SOCKET) closesocket(s_);
    if (net_ != WSA_INVALID_EVENT) WSACloseEvent(net_);
    if (ended_) CloseHandle(ended_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Meant to be called once for each object. The earlier of by and deadline_ bounds the wait, and
  // whatever was opened before a failure is left to the destructor.
  Result<void> Connect(const AddrPort& to, MonoTime by) {
    StartWinsock();
    sockaddr_storage ss;
    const SockLen len = ToSockaddr(to, ss);
    net_ = WSACreateEvent();
    // Manual reset: once the context has ended, the event stays set for later waits.
    ended_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (net_ == WSA_INVALID_EVENT || !ended_) return Fail(Errc::IO, Cat("event: ", Text(GetLastError())));
    HANDLE ended = ended_;
    // The callback holds a copy of the handle and not the object.
    hook_ = ctx_.OnDone([ended] { SetEvent(ended); });
    hooked_ = true;
    s_ = WSASocketW(ss.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s_ == INVALID_SOCKET) return Fail(Errc::IO, Cat("socket: ", Text(WSAGetLastError())));
    // Also makes the socket non-blocking.
    if (WSAEventSelect(s_, net_, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0)
      return Fail(Errc::IO, Cat("select: ", Text(WSAGetLastError())));
    if (::connect(s_, reinterpret_cast<sockaddr*>(&ss), len) == 0) return Ok();
    // On a non-blocking socket this error only means that the connection is under way.
    if (int err = WSAGetLastError(); err != WSAEWOULDBLOCK)
      return Fail(Errc::Unavailable, Cat("connect ", to.ToString(), ": ", Text(err)));
    for (;;) {
      WSANETWORKEVENTS ev{};
      if (auto r = Wait(std::min(by, deadline_), &ev); !r) return Fail(Cat("connect ", to.ToString()), r.error());
      // The outcome of the attempt comes in the event's own error code; Wait succeeds for a
      // refused connection too. Other events just lead to another wait.
      if (ev.lNetworkEvents & FD_CONNECT) {
        if (int err = ev.iErrorCode[FD_CONNECT_BIT])
          return Fail(Errc::Unavailable, Cat("connect ", to.ToString(), ": ", Text(err)));
        return Ok();
      }
    }
  }

  // Sends first and waits only when the socket would block, because Winsock reports FD_WRITE again
  // only after such a failure. A wait before the first send could sleep until the deadline.
  Result<void> SendAll(std::string_view data) {
    while (!data.empty()) {
      // The cap keeps the length within an int; send may take less still, and the loop goes on
      // with the rest.
      int n = ::send(s_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)), 0);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (int err = WSAGetLastError(); err != WSAEWOULDBLOCK) return Fail(Errc::Unavailable, Cat("send: ", Text(err)));
      if (auto r = Wait(deadline_, nullptr); !r) return r;
    }
    return Ok();
  }

  // Some bytes into buf; 0 at the connection's end.
  Result<std::size_t> Recv(char* buf, std::size_t size) {
    for (;;) {
      // Tried before any wait: SendAll shares the event and its wait may already have used up the
      // report that data arrived.
      int n = ::recv(s_, buf, static_cast<int>(size), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (int err = WSAGetLastError(); err != WSAEWOULDBLOCK) return Fail(Errc::Unavailable, Cat("recv: ", Text(err)));
      if (auto r = Wait(deadline_, nullptr); !r) return Fail(r.error());
    }
  }

 private:
  // Until the socket reports an event (any: the caller tries again), the
  // context ends or until passes.
  Result<void> Wait(MonoTime until, WSANETWORKEVENTS* seen) {
    for (;;) {
      // Looked at before the clock, so the context's own error wins when both have run out.
      if (ctx_.Done()) return Fail(ctx_.Err());
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return Fail(Errc::Timeout, "timed out");
      // The cast rounds down: with 0.4 ms left it gives 0, and the added 1 makes the wait 1 ms
      // instead of a busy loop of empty waits.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      HANDLE both[2] = {net_, ended_};
      // The cap stays below INFINITE; a longer wait is simply taken in several rounds. A time-out
      // or the context's event leads back to the checks at the top.
      DWORD rc = WaitForMultipleObjects(2, both, FALSE, static_cast<DWORD>(std::min<std::int64_t>(ms, 0x7ffffffe)));
      if (rc == WAIT_OBJECT_0) {
        WSANETWORKEVENTS ev{};
        // Also resets net_, which is a manual-reset event: left set, it would end each later wait
        // at once.
        if (WSAEnumNetworkEvents(s_, net_, &ev) != 0) return Fail(Errc::IO, Cat("events: ", Text(WSAGetLastError())));
        if (seen) *seen = ev;
        return Ok();
      }
      if (rc == WAIT_FAILED) return Fail(Errc::IO, Cat("wait: ", Text(GetLastError())));
    }
  }

  // Held by reference, so the context must outlive the connection.
  const Context& ctx_;
  MonoTime deadline_;
  SOCKET s_ = INVALID_SOCKET;
  WSAEVENT net_ = WSA_INVALID_EVENT;
  HANDLE ended_ = nullptr;
  std::uint64_t hook_ = 0;
  bool hooked_ = false;
};

// Output buffers that Schannel allocated.
struct Allocated {
  // Borrowed: the array must be declared before this object, so that it still exists when the
  // destructor frees what its entries point to.
  SecBuffer* b;
  int n;
  ~Allocated() {
    for (int i = 0; i < n; ++i)
      if (b[i].pvBuffer) API().free_buffer(b[i].pvBuffer);
  }
};

// One TLS connection, used in a fixed order: connect wire(), then Start, then Write and Read.
// Received bytes gather in in_, which Handshake and Read both consume from the front, so bytes
// that arrive behind the last handshake message are kept for Read. Nothing locks, so calls must
// not overlap.
class SchannelConn final : public TLSConn {
 public:
  SchannelConn(const Context& ctx, const TLSDial& d) : wire_(ctx, d.deadline), name_(win::Wide(d.name)) {}
  // The context goes before the credentials it was made with; the socket closes last, when wire_
  // is destroyed after this body.
  ~SchannelConn() override {
    if (have_ctx_) API().delete_ctx(&ctx_);
    if (have_cred_) API().free_cred(&cred_);
  }
  SchannelConn(const SchannelConn&) = delete;
  SchannelConn& operator=(const SchannelConn&) = delete;

  Wire& wire() { return wire_; }

  // The certificate is checked before Start succeeds, and DialTLS hands out the connection only
  // then, so no request data goes to a server that failed the check.
  Result<void> Start() {
    const SSPI& api = API();
    SCH_CREDENTIALS sc{};
    sc.dwVersion = SCH_CREDENTIALS_VERSION;
    sc.dwFlags = kCredFlags;
    SECURITY_STATUS st = api.acquire(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &sc,
                                     nullptr, nullptr, &cred_, nullptr);
    if (st != SEC_E_OK) {  // before Windows 10 1809: the older form
      SCHANNEL_CRED old{};
      old.dwVersion = SCHANNEL_CRED_VERSION;
      old.dwFlags = kCredFlags;
      st = api.acquire(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &old, nullptr,
                       nullptr, &cred_, nullptr);
    }
    if (st != SEC_E_OK) return Fail(Errc::Unavailable, Cat("TLS credentials: ", Text(static_cast<unsigned long>(st))));
    have_cred_ = true;
    if (auto r = Handshake(); !r) return r;
    // Known only once the handshake has settled the cipher; Write lays out its records by these
    // sizes.
    st = api.query(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (st != SEC_E_OK) return Fail(Errc::Unavailable, Cat("TLS sizes: ", Text(static_cast<unsigned long>(st))));
    return CheckCertificate();
  }

  // Cuts data into records and encrypts each in place between room for its header and trailer.
  // With a cbMaximumMessage of 16384, 40000 bytes go out as 16384, 16384 and 7232.
  Result<void> Write(std::string_view data) override {
    // At least 1, since a limit of 0 would take nothing from data and loop forever.
    const std::size_t most = std::max<std::size_t>(sizes_.cbMaximumMessage, 1);
    std::string rec;
    while (!data.empty()) {
      std::size_t n = std::min(data.size(), most);
      rec.assign(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
      std::copy_n(data.data(), n, rec.data() + sizes_.cbHeader);
      SecBuffer b[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, rec.data()},
          {static_cast<ULONG>(n), SECBUFFER_DATA, rec.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, rec.data() + sizes_.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS st = API().encrypt(&ctx_, 0, &desc, 0);
      if (st != SEC_E_OK) return Fail(Errc::Unavailable, Cat("TLS encrypt: ", Text(static_cast<unsigned long>(st))));
      // Encryption may use less of the trailer than was reserved, so the length comes from the
      // updated buffers and not from rec.size().
      if (auto r = wire_.SendAll(std::string_view(rec.data(), b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer)); !r)
        return r;
      data.remove_prefix(n);
    }
    return Ok();
  }

  // Decrypts what in_ already holds before it reads more: a whole record may be left from the
  // handshake or the last call, and the server may send nothing further.
  Result<std::string> Read() override {
    for (;;) {
      if (ended_) return std::string();
      if (!in_.empty()) {
        SecBuffer b[4] = {
            {static_cast<ULONG>(in_.size()), SECBUFFER_DATA, in_.data()},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
        SECURITY_STATUS st = API().decrypt(&ctx_, &desc, 0, nullptr);
        if (st == SEC_E_OK || st == SEC_I_RENEGOTIATE || st == SEC_I_CONTEXT_EXPIRED) {
          // Decryption happens inside in_, so the plain text must be copied out before the erase
          // below overwrites it.
          std::string plain;
          std::size_t extra = 0;  // the bytes not taken, at the end of in_ (pvBuffer need not point at them)
          for (const SecBuffer& x : b) {
            if (x.BufferType == SECBUFFER_DATA && x.pvBuffer) plain.assign(static_cast<char*>(x.pvBuffer), x.cbBuffer);
            if (x.BufferType == SECBUFFER_EXTRA) extra = std::min<std::size_t>(x.cbBuffer, in_.size());
          }
          // With 300 bytes in in_ and 80 reported as extra, the first 220 go and 80 stay. After
          // SEC_I_RENEGOTIATE the bytes left are the message that Handshake needs.
          in_.erase(0, in_.size() - extra);
          if (st == SEC_I_CONTEXT_EXPIRED) {  // the server's close notice
            ended_ = true;
            return plain;
          }
          // A handshake message after the handshake (TLS 1.3 session
          // tickets and key updates come so): handed to the context.
          // A renegotiation may bring another certificate: checked again.
          if (st == SEC_I_RENEGOTIATE) {
            if (auto r = Handshake(); !r) return Fail(r.error());
            if (auto r = CheckCertificate(); !r) return Fail(r.error());
          }
          // An empty string would tell the caller that the stream has ended, so a record without
          // plain text leads to another round.
          if (!plain.empty()) return plain;
          continue;
        }
        // An incomplete record leaves in_ as it is, to be tried again with more bytes behind it.
        if (st != SEC_E_INCOMPLETE_MESSAGE)
          return Fail(Errc::Unavailable, Cat("TLS decrypt: ", Text(static_cast<unsigned long>(st))));
      }
      // Tested before reading, so in_ can pass the limit by at most one piece of kReadPiece bytes.
      if (in_.size() > kMaxPending) return Fail(Errc::Protocol, "TLS record too long");
      if (auto r = More(); !r) return Fail(r.error());
      if (ended_) {
        // Bytes left over mean a record was cut short, which must not look like the end of the
        // answer.
        if (in_.empty()) return std::string();
        return Fail(Errc::Unavailable, "the server ended the connection inside a TLS record");
      }
    }
  }

 private:
  // Appends what the connection gives next to in_; sets ended_ at its end.
  Result<void> More() {
    char buf[kReadPiece];
    auto n = wire_.Recv(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      ended_ = true;
      return Ok();
    }
    in_.append(buf, *n);
    return Ok();
  }

  // Runs the handshake, or a later handshake message in in_, to its end.
  Result<void> Handshake() {
    const SSPI& api = API();
    int steps = 0;  // since the last read
    for (;;) {
      // Guards against a context that keeps asking to go on without needing input: the 17th call
      // in a row without a read fails.
      if (++steps > kMaxSteps) return Fail(Errc::Protocol, "the TLS handshake goes nowhere");
      SecBuffer inb[2] = {
          {static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.data()},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc indesc{SECBUFFER_VERSION, 2, inb};
      SecBuffer outb[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
      SecBufferDesc outdesc{SECBUFFER_VERSION, 2, outb};
      // Frees the tokens on each way out of this round, continue included, and after they have
      // been sent.
      Allocated owned{outb, 2};
      ULONG attr = 0;
      // The first call passes no context and no input, as the client speaks first, and receives
      // the new handle in ctx_. Later calls pass that handle back together with in_.
      SECURITY_STATUS st = api.init(&cred_, have_ctx_ ? &ctx_ : nullptr, name_.data(), flags_, 0, 0,
                                    have_ctx_ ? &indesc : nullptr, 0, &ctx_, &outdesc, &attr, nullptr);
      // Only these results leave a context behind; after a failed first call the destructor must
      // not delete one.
      if (!have_ctx_ && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED || st == SEC_I_INCOMPLETE_CREDENTIALS))
        have_ctx_ = true;
      // The token goes out also with a failure: it tells the server why.
      if (outb[0].cbBuffer && outb[0].pvBuffer) {
        auto sent = wire_.SendAll(std::string_view(static_cast<char*>(outb[0].pvBuffer), outb[0].cbBuffer));
        // When the handshake itself has failed, its reason says more than the failed send of the
        // alert.
        if (!sent && st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) return Failed(st);
        if (!sent) return sent;
      }
      // Schannel turns the second input buffer into SECBUFFER_EXTRA when it leaves bytes unused at
      // the end. With 500 bytes in in_ and 120 extra, the first 380 are dropped; without such a
      // buffer all were used.
      auto keep_extra = [&] {
        if (inb[1].BufferType == SECBUFFER_EXTRA && inb[1].cbBuffer <= in_.size())
          in_.erase(0, in_.size() - inb[1].cbBuffer);
        else
          in_.clear();
      };
      switch (st) {
        case SEC_E_OK:
          keep_extra();
          return Ok();
        case SEC_I_CONTINUE_NEEDED:
          keep_extra();
          // What is left may already be the server's next message, so it is tried before waiting
          // for more.
          if (!in_.empty()) continue;
          break;
        case SEC_I_INCOMPLETE_CREDENTIALS: {  // asked for a client certificate: go on without, once
          auto without = WithoutClientCertificate(flags_);
          if (!without) return Fail(Errc::Unavailable, "the server does not go on without a client certificate");
          // Kept in the member, so a later handshake on this connection does not get a second try.
          // The next round passes the same input again, since in_ is untouched.
          flags_ = *without;
          continue;
        }
        // in_ keeps the partial message, and the next round passes it again with the new bytes
        // appended.
        case SEC_E_INCOMPLETE_MESSAGE:
          break;
        default:
          return Failed(st);
      }
      if (in_.size() > kMaxPending) return Fail(Errc::Protocol, "TLS handshake too long");
      if (auto r = More(); !r) return r;
      steps = 0;
      if (ended_) return Fail(Errc::Unavailable, "the server ended the connection in the TLS handshake");
    }
  }

  // Turns Schannel's status into the error the caller sees. The texts about the certificate match
  // those of CheckCertificate, so the same trouble reads the same wherever it is noticed.
  static std::unexpected<Error> Failed(SECURITY_STATUS st) {
    auto code = static_cast<unsigned long>(st);
    if (st == SEC_E_WRONG_PRINCIPAL || st == static_cast<SECURITY_STATUS>(CERT_E_CN_NO_MATCH))
      return Fail(Errc::Unavailable, "the server's certificate is not valid for its name");
    if (st == SEC_E_UNTRUSTED_ROOT || st == SEC_E_CERT_EXPIRED || st == SEC_E_CERT_UNKNOWN)
      return Fail(Errc::Unavailable, Cat("the server's certificate is not trusted: ", Text(code)));
    return Fail(Errc::Unavailable, Cat("TLS handshake: ", Text(code)));
  }

  // The certificate must be valid for the name under the system's rules for
  // TLS servers, from a root the system trusts.
  Result<void> CheckCertificate() {
    const SSPI& api = API();
    // The query hands over a reference that must be freed here; no path returns between its
    // success and free_cert.
    PCCERT_CONTEXT cert = nullptr;
    SECURITY_STATUS st = api.query(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
    if (st != SEC_E_OK || !cert) return Fail(Errc::Unavailable, "the server sent no certificate");
    // A writable array, because the usage list takes pointers to non-const char.
    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {server_auth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Starts as a failure, so a chain that cannot be built or checked is refused.
    DWORD err = static_cast<DWORD>(CERT_E_CHAINING);
    // Success here means only that a chain was built; whether it is trusted comes from the policy
    // check. The certificate's own store supplies the intermediates the server sent.
    if (api.get_chain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain) && chain) {
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      // The name that was dialled for, not the address, so the check also holds for addresses that
      // a fallback resolver gave.
      ssl.pwszServerName = name_.data();
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      // FALSE: the policy could not be checked at all, and no error code
      // is promised for it.
      if (api.verify(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) err = status.dwError;
      api.free_chain(chain);
    }
    api.free_cert(cert);
    if (err == 0) return Ok();
    if (err == static_cast<DWORD>(CERT_E_CN_NO_MATCH))
      return Fail(Errc::Unavailable, "the server's certificate is not valid for its name");
    return Fail(Errc::Unavailable, Cat("the server's certificate is not trusted: ", Text(err)));
  }

  Wire wire_;
  std::wstring name_;
  CredHandle cred_{};
  CtxtHandle ctx_{};
  bool have_cred_ = false;
  bool have_ctx_ = false;
  ULONG flags_ = kContextFlags;
  SecPkgContext_StreamSizes sizes_{};
  std::string in_;  // received and not yet decrypted
  // Set by the server's close notice or by the connection's end; Read then gives an empty string
  // without touching the socket.
  bool ended_ = false;
};

}  // namespace

// The flag itself remembers that the one retry was used, so no counter is needed: the first call
// returns the flags with the bit added, and a call with that result returns nothing.
std::optional<unsigned long> WithoutClientCertificate(unsigned long flags) {
  if (flags & ISC_REQ_USE_SUPPLIED_CREDS) return std::nullopt;
  return flags | ISC_REQ_USE_SUPPLIED_CREDS;
}

Result<std::unique_ptr<TLSConn>> DialTLS(const Context& ctx, const TLSDial& d, bool& connected) {
  // Set before the first return, so the caller never reads a value left from an earlier address.
  connected = false;
  if (!API().ok()) return Fail(Errc::Unsupported, "Schannel is not available");
  auto conn = std::make_unique<SchannelConn>(ctx, d);
  if (auto r = conn->wire().Connect(d.to, d.connect_by); !r) return Fail(r.error());
  // Set before the handshake, so a failure in Start is not taken for an address that could not be
  // reached.
  connected = true;
  if (auto r = conn->Start(); !r) return Fail(r.error());
  return std::unique_ptr<TLSConn>(std::move(conn));
}

}  // namespace velmo::apiclient
