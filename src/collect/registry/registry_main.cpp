// vireon-registry: the source registry. Without arguments its counts (rows, by status, by region)
// as indented JSON; --list prints every tool with where its data is looked for on this machine.
#include <iostream>
#include <string>
#include <vector>

#include "collect/registry/sources_registry.hpp"
#include "collect/registry/tool_list.hpp"
#include "core/version.hpp"
#include "platform/terminal.hpp"

int main(int argc, char** argv) {
  vireon::platform::use_utf8_console();
  const std::vector<std::string> args = vireon::platform::utf8_arguments(argc, argv);
  namespace registry = vireon::collect::registry;
  bool list = false, json = false;
  for (const std::string& a : args) {
    if (a == "--version") {
      std::cout << vireon::core::version_line("vireon-registry");
      return 0;
    }
    if (a == "--list") {
      list = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "-h" || a == "--help") {
      std::cout << registry::REGISTRY_USAGE;
      return 0;
    } else {
      std::cerr << "vireon-registry: " << a << "：未知参数\n" << registry::REGISTRY_USAGE;
      return 2;
    }
  }
  if (json && !list) {
    std::cerr << "vireon-registry: --json 只与 --list 一起使用\n" << registry::REGISTRY_USAGE;
    return 2;
  }
  if (!list) {
    std::cout << vireon::core::dump_json(registry::stats(), 2) << '\n';
    return 0;
  }
  const vireon::core::Json tools = registry::tool_list();
  if (json) {
    std::cout << vireon::core::dump_json(tools, 2) << '\n';
  } else {
    // A terminal's width; a pipe or a file gets whole paths.
    constexpr int UNLIMITED = 100000;
    const int columns = vireon::platform::terminal_columns(vireon::platform::Stream::Out);
    std::cout << registry::tool_table(tools, columns > 0 ? columns : UNLIMITED);
  }
  return 0;
}
