// IPv4 name resolution.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "HostResolver.h"

// Looks names up through the static GetByName, which fills the HostResolver passed to it, and then
// asks that object for its text form. A code of zero or more means success, a negative one
// failure.
TEST(HostResolver, LocalhostResolvesToLoopback) {
  HostResolver address;
  ASSERT_GE(HostResolver::GetByName("localhost", address, AF_INET).code, 0);
  std::string text;
  ASSERT_GE(address.GetAddressString(text).code, 0);
  EXPECT_EQ(text, "127.0.0.1");
}

TEST(HostResolver, DottedQuadResolvesToItself) {
  HostResolver address;
  ASSERT_GE(HostResolver::GetByName("127.0.0.2", address, 2).code, 0);
  std::string text;
  ASSERT_GE(address.GetAddressString(text).code, 0);
  EXPECT_EQ(text, "127.0.0.2");
}

TEST(HostResolver, FailuresAreNegative) {
  struct bad_case {
    const char* name;
    int family;
  };
  const bad_case cases[] = {
      {"no-such-host.invalid", AF_INET},
      {"", AF_INET},
      {"localhost", AF_INET6},  // only IPv4 is supported
      {"localhost", 0},
  };
  for (const auto& c : cases) {
    HostResolver address;
    EXPECT_LT(HostResolver::GetByName(c.name, address, c.family).code, 0) << c.name << " " << c.family;
    // The marker shows that a failed GetAddressString leaves the caller's string alone instead of
    // clearing it.
    std::string text = "untouched";
    EXPECT_LT(address.GetAddressString(text).code, 0) << "a failed lookup leaves the address empty";
    EXPECT_EQ(text, "untouched");
  }
}
