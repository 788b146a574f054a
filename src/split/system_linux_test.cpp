// The Linux system side against real processes and sockets: a chain of
// processes below a picked program, dials and echoes that leave by the given
// adapter, between two network namespaces joined by a veth pair.
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "probe/conn_linux.h"
#include "split/system.h"
#include "testing/netns.h"
#include "testing/wait.h"

namespace velmo::split {
namespace {

using namespace std::chrono_literals;

// A shell script that starts itself n levels deep; the deepest level writes
// its pid to the given file and waits.
constexpr const char* kChain = R"(n=$1; out=$2
if [ "$n" -gt 0 ]; then /bin/sh "$0" $((n - 1)) "$out"; true; else echo $$ > "$out.tmp"; mv "$out.tmp" "$out"; sleep 60; fi
)";

// The handle of a chain's top process and the pid its deepest shell reported. leaf stays 0 when
// the start failed or no pid could be read, so callers check it before use.
struct Chain {
  std::unique_ptr<testing::Process> root;
  std::uint32_t leaf = 0;
};

// The root runs under a copy of the shell named velmo-root, so that its
// executable name differs from every level below it.
Chain StartChain(const std::filesystem::path& dir, int depth) {
  Chain c;
  auto script = dir / "chain.sh";
  // The true after the nested call matters: a shell that replaces itself with its last command
  // would otherwise drop a level, and the leaf would sit closer to the root than depth says.
  std::ofstream(script) << kChain;
  auto out = dir / Cat("leaf", depth);
  // The root runs with n = depth and each level starts the next with n - 1, so depth 4 gives
  // shells at 4, 3, 2, 1 and 0, and the leaf is 4 steps below the root.
  auto p = testing::Process::Start({(dir / "velmo-root").string(), script.string(), Cat(depth), out.string()});
  EXPECT_TRUE(p) << p.error().Text();
  if (!p) return c;
  c.root = std::move(*p);
  (void)velmo::testing::WaitFor([&] { return std::filesystem::exists(out); }, 60s, 20ms);
  // The script renames a finished .tmp file into place, so once the name exists the pid in it is
  // whole. If the wait ran out, the read fails and leaf is 0.
  std::ifstream in(out);
  in >> c.leaf;
  return c;
}

TEST(LinuxSystem, ProgramsStartedUpToEightStepsBelowAPickedOneArePicked) {
  auto dir = std::filesystem::temp_directory_path() / testing::UniqueName("spl");
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file("/bin/sh", dir / "velmo-root", std::filesystem::copy_options::overwrite_existing);
  // Eight is the last step that kParentSteps reaches, nine is one beyond it, and four lies well
  // inside. Each leaf sleeps 60 s, so the checks must be done within that time.
  Chain four = StartChain(dir, 4), nine = StartChain(dir, 9), eight = StartChain(dir, 8);
  ASSERT_NE(four.leaf, 0u);
  ASSERT_NE(nine.leaf, 0u);
  ASSERT_NE(eight.leaf, 0u);

  auto sink = std::make_shared<MemorySink>();
  auto sys = NewSystem(Logger(sink, Level::Info));
  MonoTime born = std::chrono::steady_clock::now();
  EXPECT_FALSE(sys->Picked(four.leaf, born));
  // The capitals and the trailing space go through the trimming and lower-casing of names; the
  // running program is velmo-root.
  sys->Pick({"VELMO-ROOT "});
  EXPECT_TRUE(sys->Picked(static_cast<std::uint32_t>(four.root->Pid()), born));
  EXPECT_TRUE(sys->Picked(four.leaf, born));
  EXPECT_TRUE(sys->Picked(eight.leaf, born));
  EXPECT_FALSE(sys->Picked(nine.leaf, born));
  // Picking passes from a program down to its descendants, not up to the process that launched it.
  EXPECT_FALSE(sys->Picked(static_cast<std::uint32_t>(::getpid()), born));
  ASSERT_FALSE(sink->Lines().empty());
  EXPECT_NE(sink->Lines()[0].find("msg=\"split tunnel: picked programs running\" names=\"["), std::string::npos)
      << sink->Lines()[0];
  EXPECT_NE(sink->Lines()[0].find("velmo-root"), std::string::npos) << sink->Lines()[0];

  // A process that has ended is no longer picked once the list is renewed,
  // and asking is no error.
  std::uint32_t gone = four.leaf;
  ::kill(static_cast<pid_t>(gone), SIGKILL);
  // Signal 0 still succeeds on a zombie, so the wait below lasts until the leaf has been reaped,
  // not merely killed.
  four.root.reset();
  (void)velmo::testing::WaitFor([&] { return ::kill(static_cast<pid_t>(gone), 0) != 0; }, 60s, 20ms);
  // Just over kListAge (2 s), so the next Picked takes a new process list; the earlier one could
  // still hold the dead leaf.
  std::this_thread::sleep_for(2100ms);
  EXPECT_FALSE(sys->Picked(gone, std::chrono::steady_clock::now()));
  nine.root.reset();
  eight.root.reset();
  std::filesystem::remove_all(dir);
}

// With no Adapter call the index is 0 and the source address is invalid. The dials and Echo check
// this before opening a socket, so the test needs no root even though Echo uses a raw one.
TEST(LinuxSystem, NothingLeavesWithoutAnAdapter) {
  auto sys = NewSystem();
  auto ctx = Context::Background();
  auto t = sys->DialTCP(*ctx, AddrPort::Parse("127.0.0.1:9").value());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), kNoAdapter);
  auto u = sys->DialUDP(*ctx, AddrPort::Parse("127.0.0.1:9").value());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), kNoAdapter);
  auto e = sys->Echo(*ctx, IPAddr::V4(127, 0, 0, 1), 0, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), kNoAdapter);
}

class LinuxSystemNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
    auto a = testing::Netns::Create(testing::UniqueName("spa"));
    auto b = testing::Netns::Create(testing::UniqueName("spb"));
    ASSERT_TRUE(a && b);
    a_ = std::move(*a);
    b_ = std::move(*b);
    auto v = testing::Veth::Create(*a_, "phys0", "10.77.0.2/24", *b_, "peer0", "10.77.0.1/24");
    ASSERT_TRUE(v) << v.error().Text();
    veth_ = std::move(*v);
  }
  // Members are destroyed in reverse order, so veth_ goes before the two namespaces it joins.
  std::unique_ptr<testing::Netns> a_, b_;
  std::unique_ptr<testing::Veth> veth_;
};

TEST_F(LinuxSystemNs, DialsAndEchoesLeaveByThePhysicalAdapter) {
  // The server takes one TCP connection and then one datagram, so the dials below must keep that
  // order. It sends the TCP client the address it saw, which shows the source the dial really
  // used.
  auto server = b_->Start({"python3", "-c", R"(
import socket, time
l = socket.socket(); l.bind(('10.77.0.1', 8080)); l.listen(4)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('10.77.0.1', 8081))
print('ready', flush=True)
c, a = l.accept(); c.sendall(('%s:%d' % a).encode()); c.close()
d, a = u.recvfrom(100); u.sendto(d + b'!', a)
time.sleep(60)
)"});
  ASSERT_TRUE(server);
  // The line is printed after both sockets are bound; a dial before that could be refused.
  ASSERT_TRUE(testing::WaitFor([&] { return (*server)->Output().find("ready") != std::string::npos; }, 60s))
      << (*server)->Output();

  // Interface indexes belong to a namespace, so phys0 is looked up and the system made inside a_.
  // A failed ASSERT in the lambda leaves only the lambda.
  auto r = a_->Do([&] {
    auto sys = NewSystem();
    sys->Adapter(::if_nametoindex("phys0"), IPAddr::V4(10, 77, 0, 2));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    auto t = sys->DialTCP(*ctx, AddrPort::Parse("10.77.0.1:8080").value());
    ASSERT_TRUE(t) << t.error().Text();
    char buf[100];
    int fd = static_cast<int>(t->Handle());
    ssize_t n = -1;
    // The dialled socket is non-blocking, so recv gives -1 until data comes. A close without data
    // gives 0, which ends the loop and fails the check after it.
    for (int i = 0; i < 3000 && n < 0; ++i) {  // up to 30 s
      n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string(buf, static_cast<std::size_t>(n)).starts_with("10.77.0.2:"));

    auto u = sys->DialUDP(*ctx, AddrPort::Parse("10.77.0.1:8081").value());
    ASSERT_TRUE(u) << u.error().Text();
    ASSERT_EQ(::send(static_cast<int>(u->Handle()), "hi", 2, 0), 2);
    n = -1;
    for (int i = 0; i < 3000 && n < 0; ++i) {  // up to 30 s
      n = ::recv(static_cast<int>(u->Handle()), buf, sizeof buf, 0);
      if (n < 0) std::this_thread::sleep_for(10ms);
    }
    // The max turns a final -1 into an empty string; cast straight to size_t it would be a huge
    // length.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "hi!");

    // A refused connection fails the dial.
    auto refused = sys->DialTCP(*ctx, AddrPort::Parse("10.77.0.1:8099").value());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(Errc::Unavailable)) << refused.error().Text();

    std::vector<std::uint8_t> pl = {1, 2, 3, 4, 5};
    // TTL 0 is sent as 128. The reply's 8-byte ICMP header is cut off, so just the five payload
    // bytes come back.
    auto e = sys->Echo(*ctx, IPAddr::V4(10, 77, 0, 1), 0, pl);
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(*e, pl);

    // No answer: the time-out is what is left of the context.
    auto [short_ctx, c2] = Context::WithTimeout(Context::Background(), 300ms);
    auto start = std::chrono::steady_clock::now();
    auto silent = sys->Echo(*short_ctx, IPAddr::V4(10, 77, 0, 9), 0, pl);
    ASSERT_FALSE(silent);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  });
  ASSERT_TRUE(r) << r.error().Text();
}

}  // namespace
}  // namespace velmo::split
