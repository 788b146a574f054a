// libFuzzer target of the receive path: every input is one datagram handed
// to a responder that has a live session with a known initiator. The first
// byte picks the wire settings (plain or obfuscated) and whether the rest is
// taken as is or laid over one of the real messages of the session, so that
// mutations reach the MAC, AEAD and replay checks and not only the length
// and type tests.
//
// Build (Debian packages clang-16 and libclang-rt-16-dev; clang 16 reports
// an older concepts level than its libstdc++ <expected> asks for, hence the
// override):
//   CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DVELMO_FUZZ=ON \
//     -DVELMO_TESTS=OFF -DVELMO_WERROR=OFF \
//     "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L -fsanitize=fuzzer-no-link,address"
//   ninja -C build-fuzz wg_receive_fuzz
//   build-fuzz/src/wg/wg_receive_fuzz -max_total_time=300 corpus/
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wg/core.h"

namespace {

using namespace velmo;
using namespace velmo::wg;

Key FixedKey(std::uint8_t seed) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i);
  k[0] &= 248;
  k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
  return k;
}

struct World {
  std::unique_ptr<Core> initiator, responder;
  std::vector<std::vector<std::uint8_t>> messages;  // real datagrams of the session
  MonoTime now = MonoTime(std::chrono::hours(1));
  AddrPort from = AddrPort::Parse("192.0.2.1:40000").value();

  explicit World(bool obfuscated) {
    initiator = std::make_unique<Core>();
    responder = std::make_unique<Core>();
    Key ki = FixedKey(1), kr = FixedKey(2);
    initiator->SetPrivateKey(ki);
    responder->SetPrivateKey(kr);
    if (obfuscated) {
      Obfuscation o;
      for (auto [k, v] : {std::pair{"s1", "11"}, {"s2", "22"}, {"s3", "33"}, {"s4", "8"}, {"h1", "5-1000"},
                          {"h2", "1001-1100"}, {"h3", "1101-1200"}, {"h4", "1201-4000000000"}, {"jc", "2"},
                          {"jmin", "10"}, {"jmax", "20"}})
        (void)o.Set(k, v);
      (void)initiator->SetObfuscation(o);
      (void)responder->SetObfuscation(o);
    }
    PeerConfig pi;
    pi.public_key = PublicKeyOf(kr);
    pi.endpoint = AddrPort::Parse("198.51.100.7:51820").value();
    pi.allowed_ips = {Prefix::Parse("10.0.0.0/8").value()};
    PeerId peer = initiator->UpsertPeer(pi).value();
    PeerConfig pr;
    pr.public_key = PublicKeyOf(ki);
    pr.allowed_ips = {Prefix::Parse("172.16.0.0/12").value(), Prefix::Parse("fd00::/8").value()};
    (void)responder->UpsertPeer(pr);

    Output out, back;
    initiator->Initiate(peer, now, out);
    for (const auto& d : out) {
      messages.push_back(d.bytes);
      auto copy = d.bytes;
      responder->OnDatagram(copy, from, now, back);
    }
    out.Clear();
    for (const auto& d : back) {
      messages.push_back(d.bytes);
      auto copy = d.bytes;
      initiator->OnDatagram(copy, pi.endpoint, now, out);
    }
    for (int n = 0; n < 3; ++n) {
      std::vector<std::uint8_t> buf(kHeadroom + 60 + kTailroom, 0);
      std::uint8_t* ip = buf.data() + kHeadroom;
      ip[0] = 0x45;
      ip[3] = 60;
      std::uint8_t src[4] = {172, 16, 0, 2}, dst[4] = {10, 0, 0, 1};
      std::memcpy(ip + 12, src, 4);
      std::memcpy(ip + 16, dst, 4);
      auto st = initiator->OnPacket(buf, kHeadroom, 60, now, out);
      if (st.verdict == Core::Verdict::Send) {
        auto& dg = out.Add(st.peer, st.to, st.size);
        std::memcpy(dg.bytes.data(), buf.data() + st.start, st.size);
      }
    }
    for (const auto& d : out) messages.push_back(d.bytes);
    // The responder confirms the session with the first of them.
    Output ignore;
    auto first = messages.back();
    responder->OnDatagram(first, from, now, ignore);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World plain(false), obfuscated(true);
  static Output out;
  if (size == 0) return 0;
  World& w = (data[0] & 1) ? obfuscated : plain;
  std::vector<std::uint8_t> d;
  if (data[0] & 2) {
    // Overlay: XOR the input onto a real message, then cut or extend it to
    // a length chosen by the next byte.
    const auto& base = w.messages[(data[0] >> 2) % w.messages.size()];
    d = base;
    for (std::size_t i = 2; i < size && i - 2 < d.size(); ++i) d[i - 2] ^= data[i];
    if (size > 1 && data[1] != 0) d.resize((d.size() + data[1]) % (d.size() + 64));
  } else {
    d.assign(data + 1, data + size);
  }
  w.now += std::chrono::milliseconds(1);
  out.Clear();
  w.responder->OnDatagram(d, w.from, w.now, out);
  out.Clear();
  w.initiator->OnDatagram(d, AddrPort::Parse("198.51.100.7:51820").value(), w.now, out);
  return 0;
}
