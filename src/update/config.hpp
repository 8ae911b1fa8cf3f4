#pragma once
// What the update component works with: the build's release configuration (repository, hosts,
// mirrors, asset names), the address policy and trust store of its connections, where the running
// program lives, and its timings. The product takes all of it from the build; test code replaces
// it in-process (`testing::Override`), which no user, file or other program can reach.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resolve.hpp"

namespace vireon::update {

namespace fs = std::filesystem;

inline constexpr std::string_view UA = "Vireon-Updater";
inline constexpr std::string_view SELFCHECK_FLAG = "--selfcheck";

// A download source: its label in progress messages and the base URL put before the asset URL
// (empty for direct access).
struct Source {
  std::string label;
  std::string prefix;
  bool operator==(const Source&) const = default;
};

// The system whose release assets and installation steps apply. Decisions take it as a value so
// that both can be tested anywhere.
enum class Target { windows, linux };

// Where the running program lives. `exe` is empty in a development run; `install_dir` is the
// program folder a Linux update replaces (the real folder of the executable).
struct Base {
  fs::path resource_dir;
  std::optional<fs::path> exe;
  fs::path install_dir;
};

struct Timings {
  int preflight_attempts = 3;
  double preflight_wait = 90.0;     // seconds per attempt
  double preflight_gap = 8.0;       // pause after each failed attempt
  double probe_timeout = 3.0;       // connect and each read of a speed probe
  double probe_budget = 4.0;        // one probe's reading, and the whole race
  double download_deadline = 3600;  // a whole download, so a server that trickles cannot hold it
  double source_cache_ttl = 300;    // life of a ranked source order
  double exit_delay = 1.0;          // from a successful apply to the end of the process
};

struct Config {
  Target target = Target::linux;
  std::string repo;                        // owner/name
  std::string api_base;                    // "https://<api host>" without a final '/'
  std::vector<std::string> allowed_hosts;  // lower case, whole names
  std::vector<Source> sources;             // in list order
  // Whether a resolved address may be connected to; the product allows globally reachable ones.
  std::function<bool(const platform::ResolvedAddress&)> address_allowed;
  std::string trust_pem;     // PEM certificates to trust instead of the system store; empty: the system's
  std::string exe_asset;     // single-file executable asset (Windows)
  std::string setup_prefix;  // lower-case start of the installer asset's name (Windows)
  std::string linux_asset;   // tarball of the program folder (Linux)
  Timings timings;
  std::function<Base()> base;
  // Ends the process after a successful apply; the product exits at once with code 0.
  std::function<void()> end_process;
};

// The configuration the product runs with (from the build).
Config product_config();

// A copy of the configuration in force.
Config config();

namespace testing {
// Replaces the configuration for the life of the object (tests only); overrides nest.
class Override {
 public:
  explicit Override(Config replacement);
  ~Override();
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;
};
}  // namespace testing

}  // namespace vireon::update
