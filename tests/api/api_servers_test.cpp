// Volume-file servers and the readiness query on the real test volume
// "moxfstest" (scripts/test-volume.sh start): the machine's own address over
// tcp, an IPv6 address in brackets, a good server among refusing, silent and
// unresolvable ones (first and last), only bad servers, a volume
// the daemon does not know. Each case prints the time the tree took to be
// built. The bounds asserted are against a hang, not speed goals.
//
// HiddenDaemon.* runs only with MOXFS_HIDDEN_DAEMON=1, in a private mount
// namespace whose /run is an empty tmpfs (CTest's api_servers_no_daemon):
// there the daemon's socket does not exist, which is what a client sees of
// a machine without a running glusterd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "tcp_forwarder.h"
#include "moxfs_api.h"
#include "test_env.h"

using moxfs::generic_error;
using moxfs::success;

namespace {

constexpr const char* volume = "moxfstest";

moxfs::moxfs_api& api() {
  static moxfs::moxfs_api* a = new moxfs::moxfs_api();  // outlives every tree of the binary
  return *a;
}

// Trees that connected: finalising one takes about ten seconds, so they are
// kept to the end and finalised side by side.
std::vector<moxfs::moxfs_api::iopx_ptr>& ready_trees() {
  static std::vector<moxfs::moxfs_api::iopx_ptr> trees;
  return trees;
}

struct built {
  moxfs::moxfs_api::iopx_ptr root;
  std::error_code code;
  std::string reason;
  double seconds = 0;
};

built build(const std::vector<std::string>& servers, const std::string& vol = volume) {
  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = vol;
  cfg.volfile_servers = servers;
  built b;
  auto t0 = std::chrono::steady_clock::now();
  b.root = api().init(cfg);
  b.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  b.code = api().readiness(b.root, &b.reason);
  if (b.root && !b.code) ready_trees().push_back(b.root);
  return b;
}

// A loopback port nothing listens on.
std::string refusing_server() { return moxfs_test::loopback_port(false).text(); }

// The first IPv4 address of an interface that is up and not loopback.
std::string own_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::string();
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

void expect_volume_answers(const built& b) {
  ASSERT_EQ(b.code, success) << b.reason;
  struct stat st;
  ASSERT_EQ(api().stat(b.root, "/", &st), success);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  const std::string dir = "/api_servers_test." + std::to_string(::getpid());
  ASSERT_EQ(api().mkdir(b.root, dir.c_str(), 0755), success);
  EXPECT_EQ(api().rmdir(b.root, dir.c_str()), success);
}

TEST(Servers, TheMachinesOwnAddressOverTcp) {
  const std::string self = own_address();
  ASSERT_FALSE(self.empty()) << "no interface with an IPv4 address besides loopback";
  built b = build({self});
  std::printf("servers: own address %s: ready after %.3f s\n", self.c_str(), b.seconds);
  expect_volume_answers(b);
  built port = build({self + ":24007"});
  expect_volume_answers(port);
}

// The local daemon listens on IPv4 only; a forwarder on [::1] stands in for
// a server reached over IPv6. The bytes it relays back show that the
// volume file came through it (the readiness probe only connects).
TEST(Servers, AnIPv6AddressInBrackets) {
  moxfs_test::tcp_forwarder* f = moxfs_test::tcp_forwarder::start("127.0.0.1", 24007);
  built b = build({f->text()});
  std::printf("servers: %s (forwarded to 127.0.0.1:24007): ready after %.3f s, %llu connection(s), %llu bytes back\n",
              f->text().c_str(), b.seconds, static_cast<unsigned long long>(f->connections()),
              static_cast<unsigned long long>(f->relayed_back()));
  expect_volume_answers(b);
  EXPECT_GT(f->relayed_back(), 0u) << "the volume file did not come through " << f->text();
}

TEST(Servers, ARefusingFirstServerThenAGoodOne) {
  const std::string bad = refusing_server();
  built b = build({bad, "127.0.0.1"});
  // Left out by the probe: the client library never waits on it.
  std::printf("servers: %s refusing, then 127.0.0.1: ready after %.3f s\n", bad.c_str(), b.seconds);
  expect_volume_answers(b);
  EXPECT_EQ(b.reason, "volume-file servers left out: " + bad + ": Connection refused");
}

// Stand-ins made fresh for each row: "<refusing>" a closed loopback port,
// "<silent>" a loopback port that accepts and never answers.
std::vector<std::string> stand_ins(const std::vector<std::string>& servers, const moxfs_test::loopback_port& silent) {
  std::vector<std::string> out;
  for (const std::string& s : servers)
    out.push_back(s == "<refusing>" ? refusing_server() : s == "<silent>" ? silent.text() : s);
  return out;
}

struct mixed_case {
  const char* label;
  std::vector<std::string> servers;  // the good one is "127.0.0.1", glusterd
  std::vector<const char*> left_out;  // in the readiness reason, in order
};

class AGoodServerAmongBadOnes : public ::testing::TestWithParam<mixed_case> {};

// The tree is ready through the server that answers, wherever it is in the
// list; the others are named in the readiness reason with their outcomes.
TEST_P(AGoodServerAmongBadOnes, ReadyAndTheOthersNamed) {
  const mixed_case& c = GetParam();
  moxfs_test::loopback_port silent(moxfs_test::loopback_port::silent);
  built b = build(stand_ins(c.servers, silent));
  std::printf("servers: %s: ready after %.3f s: %s\n", c.label, b.seconds, b.reason.c_str());
  expect_volume_answers(b);
  EXPECT_EQ(b.reason.rfind("volume-file servers left out: ", 0), 0u) << b.reason;
  std::string::size_type at = 0;
  for (const char* why : c.left_out) {
    const std::string::size_type found = b.reason.find(why, at);
    EXPECT_NE(found, std::string::npos) << why << " after " << at << " in " << b.reason;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(b.reason.find("127.0.0.1:24007"), std::string::npos) << b.reason;
  EXPECT_LT(b.seconds, 20.0) << "a correctness bound: the tree must not hang on bad servers";
}

INSTANTIATE_TEST_SUITE_P(
    RealVolume, AGoodServerAmongBadOnes,
    ::testing::Values(
        mixed_case{"good_then_unresolvable", {"127.0.0.1", "no-such-host.invalid"},
                   {"no-such-host.invalid:24007: the host name does not resolve"}},
        mixed_case{"unresolvable_then_good", {"no-such-host.invalid", "127.0.0.1"},
                   {"no-such-host.invalid:24007: the host name does not resolve"}},
        mixed_case{"every_kind_then_good", {"<refusing>", "<silent>", "no-such-host.invalid", "127.0.0.1"},
                   {"Connection refused", "accepted the connection but gave no answer within 3 s",
                    "no-such-host.invalid:24007: the host name does not resolve"}},
        mixed_case{"good_then_every_kind", {"127.0.0.1", "no-such-host.invalid", "<silent>", "<refusing>"},
                   {"no-such-host.invalid:24007: the host name does not resolve",
                    "accepted the connection but gave no answer within 3 s", "Connection refused"}}),
    [](const ::testing::TestParamInfo<mixed_case>& i) { return std::string(i.param.label); });

struct bad_case {
  const char* label;
  std::vector<std::string> servers;  // stand-ins as above
  std::error_code code;
  const char* reason;
};

class OnlyBadServers : public ::testing::TestWithParam<bad_case> {};

TEST_P(OnlyBadServers, NotReadyWithinFiveSecondsAndSaysWhich) {
  const bad_case& c = GetParam();
  moxfs_test::loopback_port silent(moxfs_test::loopback_port::silent);
  built b = build(stand_ins(c.servers, silent));
  std::printf("servers: %s: not ready after %.3f s: %s\n", c.label, b.seconds, b.reason.c_str());
  ASSERT_TRUE(b.root);
  EXPECT_EQ(b.code, c.code);
  EXPECT_NE(b.reason.find(c.reason), std::string::npos) << b.reason;
  EXPECT_LT(b.seconds, 5.0) << "a correctness bound: the tree must not hang on bad servers";
  struct stat st;
  EXPECT_EQ(api().stat(b.root, "/", &st), generic_error(EIO));
  b.root->reset_links();
}

INSTANTIATE_TEST_SUITE_P(
    RealVolume, OnlyBadServers,
    ::testing::Values(bad_case{"three_refusing", {"<refusing>", "<refusing>", "<refusing>"}, generic_error(ENOTCONN),
                               "no volume-file server answers"},
                      bad_case{"unresolvable", {"no-such-host.invalid"}, generic_error(EHOSTUNREACH),
                               "'no-such-host.invalid': the host name does not resolve"},
                      bad_case{"refusing_silent_unresolvable", {"<refusing>", "<silent>", "no-such-host.invalid"},
                               generic_error(ENOTCONN), "no volume-file server answers ("},
                      bad_case{"port_out_of_range", {"127.0.0.1:65536"}, generic_error(EINVAL),
                               "port 65536 is out of range"},
                      bad_case{"empty_host", {":24007"}, generic_error(EINVAL), "the host is empty"}),
    [](const ::testing::TestParamInfo<bad_case>& i) { return std::string(i.param.label); });

TEST(Readiness, AVolumeTheDaemonDoesNotKnow) {
  const std::string vol = "moxfs_no_such_volume";
  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = vol;
  auto t0 = std::chrono::steady_clock::now();
  auto root = api().init(cfg);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string reason;
  EXPECT_EQ(api().readiness(root, &reason), generic_error(ENOENT));
  std::printf("readiness: unknown volume through the socket: %.3f s: %s\n", took, reason.c_str());
  EXPECT_NE(reason.find("the local glusterd does not know volume '" + vol + "'"), std::string::npos) << reason;
  EXPECT_LT(took, 5.0);
  root->reset_links();

  built b = build({"127.0.0.1"}, vol);
  EXPECT_EQ(b.code, generic_error(ENOENT));
  EXPECT_NE(b.reason.find("the volume-file servers do not know volume '" + vol + "'"), std::string::npos) << b.reason;
  b.root->reset_links();
}

TEST(Readiness, TheSocketTreeOfTheTestVolumeIsReady) {
  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = volume;
  auto root = api().init(cfg);
  std::string reason;
  ASSERT_EQ(api().readiness(root, &reason), success) << reason;
  ready_trees().push_back(root);
}

TEST(HiddenDaemon, TheSocketCannotBeOpened) {
  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = volume;
  auto t0 = std::chrono::steady_clock::now();
  auto root = api().init(cfg);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string reason;
  EXPECT_EQ(api().readiness(root, &reason), generic_error(ENOTCONN));
  std::printf("readiness: no daemon socket: %.3f s: %s\n", took, reason.c_str());
  EXPECT_NE(reason.find("the local glusterd's socket /var/run/glusterd.socket cannot be opened: No such file"),
            std::string::npos)
      << reason;
  EXPECT_LT(took, 5.0);
  root->reset_links();
}

}  // namespace

int main(int argc, char** argv) {
  moxfs_test::use_scratch_registry(0);
  ::testing::InitGoogleTest(&argc, argv);
  const char* hidden = std::getenv("MOXFS_HIDDEN_DAEMON");
  if (hidden && std::string(hidden) == "1") {
    ::testing::GTEST_FLAG(filter) = "HiddenDaemon.*";
  } else {
    std::string& f = ::testing::GTEST_FLAG(filter);
    f += (f.find('-') == std::string::npos ? "-" : ":") + std::string("HiddenDaemon.*");
  }
  int rc = RUN_ALL_TESTS();
  // Finalise the trees that connected side by side (about ten seconds each).
  std::vector<std::thread> finis;
  for (auto& root : ready_trees()) {
    root->reset_links();
    finis.emplace_back([r = std::move(root)]() mutable { r.reset(); });
  }
  for (auto& t : finis) t.join();
  return rc;
}
