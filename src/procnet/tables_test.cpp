/*
 * Feeds hand-built input to the decoders and checks what comes out. AddMsg and DiagMsg lay netlink
 * messages out byte by byte, and DecodeDiag turns these into rows. The TCPRows and UDPRows test
 * skips that stage and starts from DiagRow lists, with a lambda as the inode lookup. The later
 * tests pass link texts, stat lines and command lines as plain strings.
 */
#include "procnet/tables.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velmo::procnet {
namespace {

AddrPort AP(std::string_view s) { return AddrPort::Parse(s).value(); }

// One netlink message of the given type carrying body.
void AddMsg(std::vector<std::uint8_t>& buf, std::uint16_t type, const std::vector<std::uint8_t>& body) {
  // The length covers the 16-byte header and the body but not the padding added at the end, as
  // netlink defines it: a 5-byte body gives 21, while the buffer grows by 24.
  std::uint32_t len = static_cast<std::uint32_t>(16 + body.size());
  std::uint8_t h[16] = {};
  // Length and type are copied in host byte order, like the kernel's own headers. Flags, sequence
  // number and port id (bytes 6 to 15) stay zero.
  std::memcpy(h, &len, 4);
  std::memcpy(h + 4, &type, 2);
  buf.insert(buf.end(), h, h + 16);
  buf.insert(buf.end(), body.begin(), body.end());
  while (buf.size() % 4) buf.push_back(0);
}

// An inet_diag_msg for an IPv4 or IPv6 socket, with an optional v6only
// attribute.
std::vector<std::uint8_t> DiagMsg(std::uint8_t family, std::uint8_t state, AddrPort l, AddrPort r,
                                  std::uint32_t inode, int v6only = -1) {
  // 72 bytes is the fixed part of inet_diag_msg; attributes follow it.
  std::vector<std::uint8_t> m(72, 0);
  m[0] = family;
  m[1] = state;
  // Ports are in network byte order, unlike the inode: 40000 is 0x9C40 and is stored as 0x9C,
  // 0x40.
  m[4] = static_cast<std::uint8_t>(l.Port() >> 8);
  m[5] = static_cast<std::uint8_t>(l.Port());
  m[6] = static_cast<std::uint8_t>(r.Port() >> 8);
  m[7] = static_cast<std::uint8_t>(r.Port());
  // The local address sets the width for both copies, so l and r must be of the same family. An
  // IPv4 address fills the first 4 bytes of its 16-byte slot and leaves the rest zero.
  std::size_t alen = l.Addr().Is4() ? 4 : 16;
  std::memcpy(&m[8], l.Addr().Bytes(), alen);
  std::memcpy(&m[24], r.Addr().Bytes(), alen);
  std::memcpy(&m[68], &inode, 4);
  // -1 leaves the attribute out, which is not the same message as one that carries the value 0.
  if (v6only >= 0) {
    // Length 5 is the 4-byte attribute header plus one value byte. Padded to 8, it brings the
    // message from 72 to 80 bytes. Type 11 is INET_DIAG_SKV6ONLY.
    std::uint16_t len = 5, type = 11;
    m.resize(80, 0);
    std::memcpy(&m[72], &len, 2);
    std::memcpy(&m[74], &type, 2);
    m[76] = static_cast<std::uint8_t>(v6only);
  }
  return m;
}

// Type 20 marks a socket record and type 3 the end of the dump. Buffer a has no end message, so it
// must give More, and the row from b must land behind the two from a in the same vector.
TEST(Diag, DecodesADumpAcrossBuffersAndItsEnd) {
  std::vector<std::uint8_t> a, b;
  AddMsg(a, 20, DiagMsg(2, 1, AP("10.0.0.1:40000"), AP("93.184.216.34:443"), 111));
  AddMsg(a, 20, DiagMsg(10, 7, AP("[::ffff:10.0.0.1]:5000"), AP("[::]:0"), 222, 0));
  AddMsg(b, 20, DiagMsg(10, 7, AP("[::]:5353"), AP("[::]:0"), 333, 1));
  AddMsg(b, 3, {0, 0, 0, 0});

  std::vector<DiagRow> rows;
  EXPECT_EQ(DecodeDiag(a, rows), DumpStep::More);
  EXPECT_EQ(DecodeDiag(b, rows), DumpStep::Done);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].local, AP("10.0.0.1:40000"));
  EXPECT_EQ(rows[0].remote, AP("93.184.216.34:443"));
  EXPECT_EQ(rows[0].inode, 111u);
  EXPECT_EQ(rows[0].state, 1);
  EXPECT_EQ(rows[1].local, AP("[::ffff:10.0.0.1]:5000"));
  EXPECT_FALSE(rows[1].v6only);
  EXPECT_TRUE(rows[2].v6only);
}

TEST(Diag, FailsOnErrorsAndMalformedMessages) {
  std::vector<DiagRow> rows;
  std::vector<std::uint8_t> err;
  // Type 2 is NLMSG_ERROR; the body is the error number -1 in two's complement.
  AddMsg(err, 2, {0xff, 0xff, 0xff, 0xff});
  EXPECT_EQ(DecodeDiag(err, rows), DumpStep::Failed);

  std::vector<std::uint8_t> shortmsg;
  // The header is consistent here (16 + 40 = 56); it is the body that falls short of the 72-byte
  // record.
  AddMsg(shortmsg, 20, std::vector<std::uint8_t>(40, 0));  // shorter than a socket record
  EXPECT_EQ(DecodeDiag(shortmsg, rows), DumpStep::Failed);

  std::vector<std::uint8_t> overlong;
  AddMsg(overlong, 20, DiagMsg(2, 1, AP("1.2.3.4:1"), AP("5.6.7.8:2"), 1));
  // The true length is 88 (16 + 72). On a little-endian host byte 0 is the low byte, so the header
  // now claims 200 bytes.
  overlong[0] = 200;  // length beyond the buffer
  EXPECT_EQ(DecodeDiag(overlong, rows), DumpStep::Failed);

  std::vector<std::uint8_t> trailing;
  AddMsg(trailing, 20, DiagMsg(2, 1, AP("1.2.3.4:1"), AP("5.6.7.8:2"), 1));
  // Six bytes remain after the 88-byte message, too few for a 16-byte header, so a sound first
  // message does not save the buffer.
  trailing.resize(trailing.size() + 6);  // a cut header
  EXPECT_EQ(DecodeDiag(trailing, rows), DumpStep::Failed);
  // rows is shared by the four calls and never cleared. Whether sockets decoded ahead of the
  // malformed part stay in it is left open, so a caller must not count on the rows after Failed.
  EXPECT_TRUE(rows.empty() || rows.size() <= 2);
}

// Kernel states 3 and 12 both become kSynReceived, and numbers outside the kernel's list become 0.
TEST(Diag, StatesAreTheProgramsNumbers) {
  struct Case {
    std::uint8_t kernel;
    std::uint32_t want;
  } cases[] = {{1, kEstablished}, {2, kSynSent}, {3, kSynReceived}, {4, kFinWait1}, {5, kFinWait2},
               {6, kTimeWait},    {7, kClosed},  {8, kCloseWait},   {9, kLastAck},   {10, kListen},
               {11, kClosing},    {12, kSynReceived}, {0, 0},       {200, 0}};
  for (const Case& c : cases) EXPECT_EQ(StateOf(c.kernel), c.want) << int(c.kernel);
  // The table compares with the constants alone; this pins the actual number, so renumbering them
  // shows up here.
  EXPECT_EQ(StateOf(1), 5u);
}

TEST(Diag, RowsKeepIPv4AndTheOwners) {
  std::vector<DiagRow> d = {
      {2, 1, AP("10.0.0.1:40000"), AP("93.184.216.34:443"), 111, false},
      {2, 10, AP("0.0.0.0:80"), AP("0.0.0.0:0"), 112, false},            // listening: left out
      {10, 1, AP("[::ffff:10.0.0.1]:40001"), AP("[::ffff:1.1.1.1]:53"), 113, false},
      {10, 1, AP("[2001:db8::1]:40002"), AP("[2001:db8::2]:80"), 114, false},  // IPv6: left out
      {2, 6, AP("10.0.0.1:40003"), AP("93.184.216.34:443"), 0, false},   // time-wait: no owner
  };
  // Inodes without a branch here, and the 0 of the time-wait row, give owner 0, the value for
  // unknown.
  std::function<std::uint32_t(std::uint32_t)> owner = [](std::uint32_t ino) { return ino == 111 ? 7u : ino == 113 ? 8u : 0u; };
  auto tcp = TCPRows(d, owner);
  // Five sockets go in and three come out, so a row's index is not its index in d: the time-wait
  // socket moves from 4 to 2.
  ASSERT_EQ(tcp.size(), 3u);
  EXPECT_EQ(tcp[0], (TCPRow{kEstablished, AP("10.0.0.1:40000"), AP("93.184.216.34:443"), 7}));
  EXPECT_EQ(tcp[1], (TCPRow{kEstablished, AP("10.0.0.1:40001"), AP("1.1.1.1:53"), 8}));
  EXPECT_EQ(tcp[2], (TCPRow{kTimeWait, AP("10.0.0.1:40003"), AP("93.184.216.34:443"), 0}));

  // State 7 stands for an unconnected UDP socket and 1 for a connected one.
  std::vector<DiagRow> u = {
      {2, 7, AP("0.0.0.0:5000"), AP("0.0.0.0:0"), 111, false},
      {10, 7, AP("[::]:5001"), AP("[::]:0"), 113, false},        // dual-stack: the IPv6 unspecified address
      {10, 7, AP("[::]:5002"), AP("[::]:0"), 113, true},         // IPv6 only: left out
      {10, 7, AP("[2001:db8::1]:5003"), AP("[::]:0"), 113, false},  // left out
      {10, 7, AP("[::ffff:192.168.1.5]:5004"), AP("[::]:0"), 111, false},
      {2, 1, AP("10.0.0.1:5005"), AP("203.0.113.9:27015"), 111, false},           // connected
      {10, 1, AP("[::ffff:10.0.0.1]:5006"), AP("[::ffff:203.0.113.9]:3478"), 113, false},
  };
  auto udp = UDPRows(u, owner);
  // Ports 5002 and 5003 are left out, so the connected sockets on 5005 and 5006 land at indexes 3
  // and 4.
  ASSERT_EQ(udp.size(), 5u);
  EXPECT_EQ(udp[3], (UDPRow{AP("10.0.0.1:5005"), 7, AP("203.0.113.9:27015")}));
  EXPECT_EQ(udp[4], (UDPRow{AP("10.0.0.1:5006"), 8, AP("203.0.113.9:3478")}));
  // No Remote is given here, so an unconnected socket's row must compare equal to one with the
  // default Remote.
  EXPECT_EQ(udp[0], (UDPRow{AP("0.0.0.0:5000"), 7}));
  EXPECT_EQ(udp[1], (UDPRow{AP("[::]:5001"), 8}));
  EXPECT_EQ(udp[2], (UDPRow{AP("192.168.1.5:5004"), 7}));
}

TEST(Proc, LinksStatsAndImagePaths) {
  EXPECT_EQ(SocketInode("socket:[12345]"), 12345u);
  // The last text is well formed, but its number exceeds 4294967295, the largest 32-bit inode.
  for (std::string_view bad : {"pipe:[12]", "socket:[]", "socket:[12", "socket:[x1]", "/dev/null", "socket:[99999999999]"})
    EXPECT_FALSE(SocketInode(bad)) << bad;

  auto st = ParseStat("4242 (my (odd) prog) S 17 4242 4242 0 -1 4194560 ...");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "my (odd) prog");
  EXPECT_EQ(st->ppid, 17u);
  EXPECT_EQ(st->start, 0u);  // the line stops before the start time
  auto full = ParseStat("7 (a b) S 1 7 7 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 1 0 987654 1000 50 ...");
  // The start time is field 22 of the line, the twentieth after the command name's closing
  // parenthesis.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->ppid, 1u);
  EXPECT_EQ(full->start, 987654u);
  EXPECT_FALSE(ParseStat(""));
  // The parent id is required: a line without a numeric one is refused, while a missing start time
  // merely reads as 0.
  EXPECT_FALSE(ParseStat("12 (x) S"));
  EXPECT_FALSE(ParseStat("12 (x) S abc"));

  EXPECT_EQ(ImagePathOf("/usr/bin/game (deleted)"), "/usr/bin/game");
  EXPECT_EQ(ImagePathOf("/usr/bin/game"), "/usr/bin/game");
  EXPECT_EQ(BaseName("/opt/Games/Discord.exe"), "Discord.exe");
  EXPECT_EQ(BaseName("C:\\Games\\Discord.exe"), "Discord.exe");
  EXPECT_EQ(BaseName("plain"), "plain");
}

// The cut names in the table are exactly 15 bytes long, the kernel's limit. "sleep" has 5, so it
// stays as it is although the image's file name begins with it.
TEST(StartedName, ACutCommandNameIsCompleted) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the command lines; a plain literal would end at the first
  // one. "30" is a literal of its own because "\030" would be read as a single octal escape.
  struct Case {
    std::string comm, image, cmdline, want;
  } cases[] = {
      {"RocketLeague.ex", "/games/RocketLeague.exe", "", "RocketLeague.exe"},
      // Under a compatibility layer the image is the loader; the command line names the game.
      {"GameClient1234.", "/usr/bin/wine64-preloader", "C:\\Games\\GameClient1234.exe\0-x\0"s,
       "GameClient1234.exe"},
      {"GameClient123.e", "/usr/bin/sleep", "/tmp/GameClient123.exe\0"s + "30"s, "GameClient123.exe"},
      {"RocketLeague.ex", "/usr/bin/other-program", "other\0"s, "RocketLeague.ex"},  // nothing it begins
      {"sleep", "/tmp/sleeper-with-a-long-name", "", "sleep"},                      // not cut
  };
  for (const auto& c : cases) EXPECT_EQ(StartedName(c.comm, c.image, c.cmdline), c.want) << c.want;
}

// A name that turns up again is listed once: "sleep" is command name, image and first argument,
// yet gives one entry. A completed command name replaces the cut one, which does not appear in the
// list.
TEST(ProcessNames, TheStartedNameFirstThenTheImagesAndTheFirstArguments) {
  using namespace std::string_literals;
  using V = std::vector<std::string>;
  struct Case {
    std::string comm, image, cmdline;
    V want;
  } cases[] = {
      // A game that named its main thread, started through a link.
      {"MainRender", "/usr/bin/python3.11", "/games/arena\0-x\0"s, V{"MainRender", "python3.11", "arena"}},
      // Under a compatibility layer, with a cut command name.
      {"GameClient1234.", "/usr/bin/wine64-preloader", "C:\\Games\\GameClient1234.exe\0"s,
       V{"GameClient1234.exe", "wine64-preloader"}},
      {"sleep", "/usr/bin/sleep", "sleep\0"s + "30"s, V{"sleep"}},
      {"kworker/0:1", "", "", V{"kworker/0:1"}},  // a kernel thread: no image, no arguments
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessNames(c.comm, c.image, c.cmdline), c.want) << c.comm;
}

}  // namespace
}  // namespace velmo::procnet
