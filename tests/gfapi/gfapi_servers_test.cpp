// Volume-file servers and the readiness query, over the client-library test
// double: server strings, the probe against sockets on loopback (answering,
// refusing, silent) and names that do not resolve, the exact
// client-library calls a server list makes, and why a node is not ready.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "gfapi_double.h"
#include "gfapi_servers.h"
#include "gfapi_test_util.h"
#include "loopback_port.h"
#include "moxfs_api.h"

using namespace gfapi_test;
using moxfs::generic_error;
using moxfs::success;
using moxfs::gfapi_iopx::parse_volfile_server;
using moxfs::gfapi_iopx::probe_volfile_servers;
using moxfs::gfapi_iopx::volfile_server;

namespace {

// One control shared by all tests in this file, allocated on first use and not deleted, so it can
// still be used while static objects are being destroyed. Settings and logged calls therefore
// carry over from test to test unless reset() or clear_calls() runs.
gfapi_double::control& dbl() {
  static gfapi_double::control* c = new gfapi_double::control();
  return *c;
}

using moxfs_test::loopback_port;

// Uses the steady clock, so a change of the system time during a test cannot stretch or shrink the
// measured span. The result keeps fractions of a second.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- server strings ----

struct parse_case {
  const char* text;
  const char* host;  // null: refused
  // Compared only when host is set; the refused rows carry 0 as a filler.
  int port;
  const char* reason;  // with a refusal: in the reason
};

class ServerStrings : public ::testing::TestWithParam<parse_case> {};

// A non-null host selects the accepting branch, where the host, the port and the unchanged input
// text must come back. Otherwise the code must be EINVAL and the reason must hold both the row's
// phrase and the whole input in single quotes, so "h:0" has to appear as 'h:0'.
TEST_P(ServerStrings, ParseOrSayWhatIsWrong) {
  const parse_case& c = GetParam();
  volfile_server s;
  std::string reason;
  std::error_code ec = parse_volfile_server(c.text, s, reason);
  if (c.host) {
    ASSERT_EQ(ec, success) << reason;
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.text, c.text);
  } else {
    EXPECT_EQ(ec, generic_error(EINVAL));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_NE(reason.find(std::string("'") + c.text + "'"), std::string::npos) << reason;
  }
}

// Rows without a port expect 24007. The port limits are tested from both sides: 1 and 65535 pass,
// 0 and 65536 do not. The twenty-digit port does not fit in 64 bits and must still be reported as
// out of range, not wrap to some valid number. Brackets are what separates an IPv6 address from
// its port, so "fd00::2" alone is refused, while "[gl1]" is refused because brackets admit nothing
// but IPv6.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerStrings,
    ::testing::Values(parse_case{"gl1", "gl1", 24007, nullptr}, parse_case{"gl1:24008", "gl1", 24008, nullptr},
                      parse_case{"10.0.0.1", "10.0.0.1", 24007, nullptr},
                      parse_case{"10.0.0.1:1", "10.0.0.1", 1, nullptr},
                      parse_case{"h:65535", "h", 65535, nullptr}, parse_case{"[::1]", "::1", 24007, nullptr},
                      parse_case{"[fd00::2]:24009", "fd00::2", 24009, nullptr},
                      parse_case{"", nullptr, 0, "the host is empty"},
                      parse_case{":24007", nullptr, 0, "the host is empty"},
                      parse_case{"[]:24007", nullptr, 0, "the host is empty"},
                      parse_case{"h:", nullptr, 0, "the port is missing"},
                      parse_case{"h:0", nullptr, 0, "out of range"},
                      parse_case{"h:65536", nullptr, 0, "out of range"},
                      parse_case{"h:99999999999999999999", nullptr, 0, "out of range"},
                      parse_case{"h:-1", nullptr, 0, "not a number"},
                      parse_case{"h:24x", nullptr, 0, "not a number"},
                      parse_case{"fd00::2", nullptr, 0, "in brackets"},
                      parse_case{"[fd00::2", nullptr, 0, "missing ']'"},
                      parse_case{"[gl1]", nullptr, 0, "not an IPv6 address"},
                      parse_case{"[::1]x", nullptr, 0, "unexpected"},
                      parse_case{"a b", nullptr, 0, "blank"}));

// ---- the probe, against sockets on loopback ----

// Stand-ins in a row's server list, made fresh for each row.
constexpr const char* good = "<good>";          // answers the probe's question
constexpr const char* good2 = "<good2>";        // another that answers
constexpr const char* refusing = "<refusing>";  // a port just closed
constexpr const char* silent = "<silent>";      // accepts, never answers
// The .invalid top-level domain is reserved, so no real host can have this name.
constexpr const char* unresolvable = "no-such-host.invalid";

struct probe_case {
  // Becomes the last part of the generated test name, so it must be unique in the table and use
  // only letters, digits and underscores.
  const char* label;
  std::vector<std::string> servers;
  std::error_code code;
  std::vector<std::string> answering;  // stand-ins, in the order they must come
  std::vector<std::string> named;      // each in the reason with its outcome
};

class ServerProbe : public ::testing::TestWithParam<probe_case> {};

// The servers that answer go on, in the order given; every other one is in
// the reason with its own outcome; not ready only when none answers.
TEST_P(ServerProbe, TheServersThatAnswerGoOnInOrder) {
  const probe_case& c = GetParam();
  // These live until the end of the test body, so the ports keep their behaviour for the whole
  // probe. All four are made even when a row uses fewer.
  loopback_port g(loopback_port::answering), g2(loopback_port::answering), r(loopback_port::refusing),
      q(loopback_port::silent);
  // Turns a row's placeholders into real addresses, whose ports are known only once the sockets
  // above exist. Servers go through this map on the way in and the expected answers on the way
  // out, so both sides compare the same text.
  const std::map<std::string, std::string> stand_in = {{good, g.text()}, {good2, g2.text()}, {refusing, r.text()},
                                                       {silent, q.text()}, {unresolvable, "no-such-host.invalid:24007"}};
  const std::map<std::string, std::string> outcome = {
      {refusing, r.text() + ": Connection refused"},
      {silent, q.text() + ": accepted the connection but gave no answer"},
      {unresolvable, "no-such-host.invalid:24007: the host name does not resolve"}};
  // Sized up front because the parser fills each element in place, at the same index as in the
  // row.
  std::vector<volfile_server> list(c.servers.size());
  std::string reason;
  for (size_t i = 0; i < c.servers.size(); ++i)
    ASSERT_EQ(parse_volfile_server(stand_in.at(c.servers[i]), list[i], reason), success) << reason;
  std::vector<volfile_server> answering;
  EXPECT_EQ(probe_volfile_servers(list, std::chrono::milliseconds(1500), answering, reason), c.code) << reason;
  std::vector<std::string> got, want;
  for (const volfile_server& s : answering) got.push_back(s.text);
  for (const std::string& s : c.answering) want.push_back(stand_in.at(s));
  EXPECT_EQ(got, want);
  // With every server answering there is nothing to report, so the reason must be empty and not
  // merely free of known phrases.
  if (c.code == success && c.named.empty()) {
    EXPECT_EQ(reason, "");
  }
  for (const std::string& n : c.named) EXPECT_NE(reason.find(outcome.at(n)), std::string::npos) << reason;
  // rfind with position 0 can match only at the start, so this is a prefix test. A partial success
  // still has to explain which servers were dropped.
  if (c.code == success && !c.named.empty()) {
    EXPECT_EQ(reason.rfind("volume-file servers left out: ", 0), 0u) << reason;
  }
  // Limited to ENOTCONN because a list in which no name resolves ends in EHOSTUNREACH and is
  // worded differently; ServerProbeReason checks that wording.
  if (c.code == generic_error(ENOTCONN)) {
    EXPECT_EQ(reason.rfind("no volume-file server answers (", 0), 0u) << reason;
  }
}

// In bad_between_two_good the list is good2, unresolvable, silent, good, and the answer must be
// good2, good: the bad ones drop out and the order stays that of the list. The last two rows
// separate the failure codes: a mix of refusing, silent and unresolvable servers gives ENOTCONN,
// an unresolvable name alone gives EHOSTUNREACH.
INSTANTIATE_TEST_SUITE_P(
    Loopback, ServerProbe,
    ::testing::Values(
        probe_case{"all_answer", {good, good2}, success, {good, good2}, {}},
        probe_case{"unresolvable_last", {good, unresolvable}, success, {good}, {unresolvable}},
        probe_case{"unresolvable_first", {unresolvable, good}, success, {good}, {unresolvable}},
        probe_case{"refusing_first", {refusing, good}, success, {good}, {refusing}},
        probe_case{"silent_first", {silent, good}, success, {good}, {silent}},
        probe_case{"good_first_then_every_kind", {good, silent, refusing, unresolvable}, success, {good},
                   {silent, refusing, unresolvable}},
        probe_case{"every_kind_then_good", {unresolvable, refusing, silent, good}, success, {good},
                   {unresolvable, refusing, silent}},
        probe_case{"bad_between_two_good", {good2, unresolvable, silent, good}, success, {good2, good},
                   {unresolvable, silent}},
        probe_case{"none_answers", {refusing, silent, unresolvable}, generic_error(ENOTCONN), {},
                   {refusing, silent, unresolvable}},
        probe_case{"no_name_resolves", {unresolvable}, generic_error(EHOSTUNREACH), {}, {}}),
    [](const ::testing::TestParamInfo<probe_case>& i) { return std::string(i.param.label); });

// Covers the wording that the table leaves open, since its no_name_resolves row names no server.
// Here the server's text is quoted and opens the reason.
TEST(ServerProbeReason, ANameThatDoesNotResolveAloneIsNamed) {
  std::vector<volfile_server> list(1), answering;
  std::string reason;
  ASSERT_EQ(parse_volfile_server("no-such-host.invalid:24007", list[0], reason), success);
  EXPECT_EQ(probe_volfile_servers(list, std::chrono::milliseconds(3000), answering, reason),
            generic_error(EHOSTUNREACH));
  EXPECT_EQ(reason.rfind("volume-file server 'no-such-host.invalid:24007': the host name does not resolve", 0), 0u)
      << reason;
}

// ---- the node over the double ----

class ServerNode : public ::testing::Test {
 protected:
  // The double is shared, so a forced failure or logged calls from an earlier test would otherwise
  // show up in this one.
  void SetUp() override {
    use_scratch_logging();
    dbl().reset();
  }
  // The path the node is expected to hand to glfs_set_logging, inside the scratch log directory.
  std::string log_file() { return moxfs_test::use_scratch_registry().log_dir() + "/gfapi-iopx.log"; }
};

// Only the servers that answered reach the client library, in the order
// given; the ready node names the one left out.
TEST_F(ServerNode, ServersThatAnswerGoToTheClientLibraryInOrderOverTcp) {
  loopback_port closed(loopback_port::refusing), a(loopback_port::answering), b(loopback_port::answering);
  // The list runs b, closed, a, unlike the order of declaration, so a node that sorted the servers
  // or took them in another order would fail the comparison below.
  tree t(boost::make_shared<gfapi_iopx>("gfapi", "dblvol",
                                        std::vector<std::string>{b.text(), closed.text(), a.text()}));
  // The full call log is compared, so an extra, missing or reordered call fails the test. The
  // servers, logging and the option all have to be set before glfs_init, and the closed port must
  // not appear.
  std::vector<std::string> want = {"glfs_new(dblvol)",
                                   "glfs_set_volfile_server(tcp,127.0.0.1," + std::to_string(b.port) + ")",
                                   "glfs_set_volfile_server(tcp,127.0.0.1," + std::to_string(a.port) + ")",
                                   "glfs_set_logging(" + log_file() + ",7)",
                                   "glfs_set_xlator_option(*-md-cache,md-cache-timeout,0)", "glfs_init"};
  EXPECT_EQ(dbl().calls(), want);
  // A marker value shows whether readiness wrote to the string: here it must be replaced, in the
  // second half it must survive.
  std::string reason = "untouched";
  EXPECT_EQ(t.node->readiness(&reason), success);
  EXPECT_EQ(reason, "volume-file servers left out: " + closed.text() + ": Connection refused");
  t.release();

  // All answer: the reason is left alone.
  dbl().reset();
  tree all(boost::make_shared<gfapi_iopx>("gfapi", "dblvol", std::vector<std::string>{a.text(), b.text()}));
  reason = "untouched";
  EXPECT_EQ(all.node->readiness(&reason), success);
  EXPECT_EQ(reason, "untouched");
  all.release();
}

struct not_ready_case {
  const char* label;
  std::vector<std::string> servers;  // "<closed>" stands for a refusing loopback port
  std::error_code code;
  const char* reason;
};

// Combines the ServerNode fixture, with its SetUp, and the parameter interface, because ServerNode
// itself is a plain fixture without parameters.
class NotReadyBeforeTheClientLibrary : public ServerNode, public ::testing::WithParamInterface<not_ready_case> {};

// None of these reaches the client library: no volume instance, no
// glfs_init, and so no glfs_fini either.
TEST_P(NotReadyBeforeTheClientLibrary, SaysWhichServerAndWhy) {
  const not_ready_case& c = GetParam();
  loopback_port closed(false);
  std::vector<std::string> servers;
  // Each "<closed>" in a row maps to the same port, so all_refuse lists one address three times.
  for (const std::string& s : c.servers) servers.push_back(s == "<closed>" ? closed.text() : s);
  // Started before the node is built, so the time covers building it and attaching the tree, which
  // has to end within five seconds even when servers fail.
  auto t0 = std::chrono::steady_clock::now();
  tree t(boost::make_shared<gfapi_iopx>("gfapi", "dblvol", servers));
  const double took = seconds_since(t0);
  // The streamed front() is evaluated only when the check fails, that is, when the log has at
  // least one entry.
  EXPECT_TRUE(dbl().calls().empty()) << dbl().calls().front();
  std::string reason;
  EXPECT_EQ(t.node->readiness(&reason), c.code);
  EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  EXPECT_LT(took, 5.0);
  // Operations on a node that is not ready answer EIO whatever the cause was; the specific code
  // comes from readiness alone.
  auto f = t.file("/");
  struct stat sb;
  auto r = request();
  rq::init_stat_req(f, r, &sb);
  EXPECT_EQ(t.node->stat(f, r), generic_error(EIO));
  t.release();
}

// A malformed entry refuses the whole list, unlike a server that merely fails to answer: in
// empty_host the first entry is well formed, yet the result is EINVAL for the second.
INSTANTIATE_TEST_SUITE_P(
    Double, NotReadyBeforeTheClientLibrary,
    ::testing::Values(
        not_ready_case{"empty_host", {"127.0.0.1", ":24007"}, generic_error(EINVAL), "':24007': the host is empty"},
        not_ready_case{"port_out_of_range", {"127.0.0.1:70000"}, generic_error(EINVAL),
                       "'127.0.0.1:70000': port 70000 is out of range"},
        not_ready_case{"unresolvable", {"no-such-host.invalid"}, generic_error(EHOSTUNREACH),
                       "'no-such-host.invalid': the host name does not resolve"},
        not_ready_case{"all_refuse", {"<closed>", "<closed>", "<closed>"}, generic_error(ENOTCONN),
                       "no volume-file server answers"},
        not_ready_case{"refusing_and_unresolvable", {"<closed>", "no-such-host.invalid"}, generic_error(ENOTCONN),
                       "no-such-host.invalid:24007: the host name does not resolve"},
        not_ready_case{"empty_list_entry", {""}, generic_error(EINVAL), "'': the host is empty"}),
    [](const ::testing::TestParamInfo<not_ready_case>& i) { return std::string(i.param.label); });

// Failures inside the client library: the first cause is kept.
TEST_F(ServerNode, ClientLibraryFailuresAreTheReason) {
  {
    dbl().set("new_fail", 1);
    tree t(boost::make_shared<gfapi_iopx>("gfapi", "dblvol"));
    std::string reason;
    EXPECT_EQ(t.node->readiness(&reason), generic_error(ENOMEM));
    EXPECT_NE(reason.find("could not make a volume instance for 'dblvol'"), std::string::npos) << reason;
    t.release();
  }
  {
    // Clears new_fail, which would otherwise stop this block before it reached glfs_init.
    dbl().reset();
    dbl().set("init_failures", 3);
    // The server must pass the probe, so that the failure comes from the client library and not
    // from the check before it.
    loopback_port open(loopback_port::answering);
    tree t(boost::make_shared<gfapi_iopx>("gfapi", "dblvol", std::vector<std::string>{open.text()}));
    std::string reason;
    EXPECT_EQ(t.node->readiness(&reason), generic_error(ENOTCONN));
    EXPECT_NE(reason.find("no volume-file server gave the volume file of 'dblvol'"), std::string::npos) << reason;
    t.release();
  }
  {
    dbl().reset();
    std::string missing = moxfs_test::use_scratch_registry().dir() + "/no-such.vol";
    // A plain string as the third argument, where the other tests pass a vector, names a volume
    // file instead of servers.
    tree t(boost::make_shared<gfapi_iopx>("gfapi", "dblvol", missing));
    std::string reason;
    EXPECT_EQ(t.node->readiness(&reason), generic_error(ENOENT));
    EXPECT_NE(reason.find("volume file " + missing + " is missing"), std::string::npos) << reason;
    t.release();
  }
}

// ---- through the API and the tree ----

TEST_F(ServerNode, TheApiAsksTheTreeBelowItsRoot) {
  moxfs::moxfs_api api;
  std::string reason;
  // A null tree is refused with EINVAL instead of being dereferenced.
  EXPECT_EQ(api.readiness(moxfs::moxfs_api::iopx_ptr(), &reason), generic_error(EINVAL));

  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = "dblvol";
  auto ready = api.init(cfg);
  ASSERT_TRUE(ready);
  EXPECT_EQ(api.readiness(ready, &reason), success);

  // A volume file wins over servers; servers win over the socket.
  cfg.volfile_servers = {"127.0.0.1:70000"};
  // init still returns a tree when its node is not ready, so callers learn of the bad port only by
  // asking readiness.
  auto bad = api.init(cfg);
  ASSERT_TRUE(bad);
  EXPECT_EQ(api.readiness(bad, &reason), generic_error(EINVAL));
  EXPECT_NE(reason.find("port 70000"), std::string::npos) << reason;
  EXPECT_EQ(api.readiness(bad), generic_error(EINVAL));  // no reason asked for

  // Empties the log so that the comparison below sees only the calls made by the next init.
  dbl().clear_calls();
  // The bad server list is still in cfg, so getting ENOENT and not EINVAL proves that the volume
  // file took precedence.
  cfg.volfile_path = moxfs_test::use_scratch_registry().dir() + "/no-such.vol";
  auto vf = api.init(cfg);
  ASSERT_TRUE(vf);
  EXPECT_EQ(api.readiness(vf, &reason), generic_error(ENOENT));
  // The volume instance is made before the missing file is noticed, and neither a server call nor
  // glfs_init follows.
  EXPECT_EQ(dbl().calls(), std::vector<std::string>{"glfs_new(dblvol)"});

  // Iterates over addresses so that reset() empties the variables themselves and not copies. The
  // links have to be dropped first, since the pointer is null afterwards.
  for (auto* root : {&ready, &bad, &vf}) {
    (*root)->reset_links();
    root->reset();
  }
}

}  // namespace
