// The address policy, the URL guard's refusals and the temporary-folder guard.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstdlib>
#include <filesystem>

#include "core/paths.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/special_files.hpp"
#include "update/config.hpp"
#include "update/guard.hpp"

namespace fs = std::filesystem;
using namespace vireon::update;

namespace {

// Puts addresses, URLs and paths to the update's guards and checks the verdict, and for refusals
// the exact message as well. Addresses are parsed from text, IPv4 first and then IPv6, and text
// that is neither fails the test, so a typing error in a table cannot pass as a refusal. The URL
// test works under a replaced config and the path test under a replaced temporary folder, both of
// which the guards read behind the caller's back.
vireon::platform::ResolvedAddress addr(const char* text) {
  vireon::platform::ResolvedAddress a;
  a.text = text;
  if (inet_pton(AF_INET, text, a.bytes.data()) == 1) {
    a.family = 4;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes.data()), 1) << text;
    a.family = 6;
  }
  return a;
}

// An empty result means the URL was let through. Only std::runtime_error counts as a refusal;
// another kind of exception leaves the helper and fails the test.
std::string refusal(const std::string& url) {
  try {
    guard_url(url);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(AddressPolicy, OnlyGloballyReachableAddressesPass) {
  const char* refused[] = {
      "0.0.0.0",    "10.1.2.3",         "100.64.0.1",      "100.127.255.255",
      "127.0.0.1",  "169.254.169.254",  "172.16.0.1",      "172.31.255.255",
      "192.0.0.8",  "192.0.2.1",        "192.88.99.1",     "192.168.1.1",
      "198.18.0.1", "198.19.255.255",   "198.51.100.7",    "203.0.113.9",
      "224.0.0.1",  "240.0.0.1",        "255.255.255.255", "::",
      "::1",        "::ffff:127.0.0.1", "::ffff:10.0.0.1", "::127.0.0.1",
      "::10.0.0.1", "64:ff9b::a00:1",   "64:ff9b:1::1",    "100::1",
      "2001::1",    "2001:db8::1",      "2002:7f00:1::",   "2002:c0a8:101::1",
      "3fff::1",    "5f00::1",          "fc00::1",         "fd12:3456::1",
      "fe80::1",    "fec0::1",          "ff02::1",
  };
  const char* allowed[] = {
      "1.1.1.1",
      "8.8.8.8",
      "100.63.255.255",
      "100.128.0.1",
      "172.15.255.255",
      "172.32.0.1",
      "192.0.0.9",
      "192.0.0.10",
      "198.17.255.255",
      "140.82.112.3",
      "::ffff:140.82.112.3",
      "64:ff9b::808:808",
      "2002:808:808::1",
      "2001:4860:4860::8888",
      "2606:4700::1111",
      "2001:3::1",
      "2001:20::1",
  };
  for (const char* a : refused) EXPECT_FALSE(globally_reachable(addr(a))) << a;
  for (const char* a : allowed) EXPECT_TRUE(globally_reachable(addr(a))) << a;
}

TEST(UrlGuard, RefusesOtherSchemesHostsAndLoopbackResolution) {
  Config c = product_config();
  c.allowed_hosts = {"localhost", "nowhere.invalid"};
  vireon::update::testing::Override use(c);
  // Each URL breaks one rule: the scheme, a host that merely begins or ends with an allowed name,
  // a missing scheme, a space, or a port above 65535.
  for (const char* url : {"http://localhost/x", "https://localhost.evil.example/x", "https://evil.example/",
                          "https://sub.localhost/", "ftp://localhost/", "localhost/x",
                          "https://localhost/a b", "https://localhost:99999/"}) {
    EXPECT_EQ(refusal(url), std::string("拒绝访问非白名单地址: ") + url) << url;
  }
  // Allowed names compare without case and without user part, port or brackets; the product's
  // policy then refuses the loopback address the name resolves to.
  EXPECT_EQ(refusal("https://user@LocalHost:8443/x"), "拒绝解析到非公网地址的主机 localhost → 127.0.0.1");
  EXPECT_NE(refusal("https://nowhere.invalid/x").find("无法解析主机 nowhere.invalid"), std::string::npos);
  // The brackets go from the host, the query stays in the target and the fragment is dropped.
  const auto parts = split_url("https://[::1]:8443/p?q=1#frag");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->host, "::1");
  EXPECT_EQ(parts->port, 8443);
  EXPECT_EQ(parts->target, "/p?q=1");
}

TEST(TempGuard, InsideTheTemporaryFolderOnlyLinksFollowed) {
  const fs::path root =
      fs::temp_directory_path() / ("vr-tg-" + std::to_string(vireon::platform::process_id()));
  fs::remove_all(root);
  fs::create_directories(root / "tmp");
  fs::create_directories(root / "outside");
  const bool links = vireon::testing::links_supported();
  if (links) fs::create_directory_symlink(root / "outside", root / "tmp" / "link");
  vireon::testing::set_temp_folder(root / "tmp");
  // The file does not exist, so the guard has to resolve the folder and append the name. The
  // expected value is canonical because the system's temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(guard_temp_path(root / "tmp" / "Vireon-update.exe"),
            fs::canonical(root / "tmp") / "Vireon-update.exe");
  EXPECT_EQ(guard_temp_path(root / "tmp"), fs::canonical(root / "tmp"));
  // Four ways out: through a link, through "..", into a sibling whose name merely starts with
  // "tmp", and to an unrelated absolute path. Comparing path text alone would miss the first
  // three.
  for (const fs::path& p : {root / "tmp" / "link" / "x", root / "tmp" / ".." / "outside" / "x",
                            root / "tmpx" / "y", fs::path("/etc/passwd")}) {
    if (!links && p == root / "tmp" / "link" / "x") continue;  // no link could be made
    try {
      guard_temp_path(p);
      ADD_FAILURE() << p;
    } catch (const std::runtime_error& e) {
      // The message shows the path as it was given, not as it was resolved.
      EXPECT_EQ(std::string(e.what()), "路径越出临时目录: " + vireon::core::path_text(p));
    }
  }
  // The setting outlives this test, so it is cleared before the folder it points to is removed.
  vireon::testing::set_temp_folder(std::nullopt);
  fs::remove_all(root);
}
