// The real program with its update component turned towards a release server on loopback: the
// test passes the server's address and certificate, and this entry puts them into the update
// component's configuration in-process before the program's own entry runs. Test code only.
#include <cstring>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "main/startup.hpp"
#include "update/config.hpp"

namespace {

bool loopback(const vireon::platform::ResolvedAddress& a) {
  if (a.family == 4) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string api;
  std::string cert;
  std::vector<const char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--e2e-api") == 0) {
      api = argv[++i];
    } else if (i + 1 < argc && std::strcmp(argv[i], "--e2e-cert") == 0) {
      cert = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  vireon::update::Config c = vireon::update::product_config();
  c.api_base = api;
  c.repo = "owner/name";
  c.allowed_hosts = {"localhost"};
  c.address_allowed = loopback;
  c.trust_pem = vireon::core::read_file(cert).value_or("");
  c.sources = {{"GH Proxy", api + "/m1/"}, {"mirror-two", api + "/m2/"}, {"GitHub 直连", ""}};
  c.timings.probe_budget = 1.0;
  c.linux_asset = "vireon-linux.tar.gz";
  c.base = [] {
    const auto exe = vireon::core::exe_path();
    return vireon::update::Base{vireon::core::resource_dir(), exe, exe.parent_path()};
  };
  static vireon::update::testing::Override use(c);
  const int code = vireon::shell::run(static_cast<int>(rest.size()), rest.data());
  std::fflush(nullptr);
  std::_Exit(code);
}
