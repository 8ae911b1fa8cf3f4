#include "report/run.hpp"

#include <iostream>
#include <mutex>

#include "collect/registry/sources_registry.hpp"
#include "collect/run/wsl.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "history/history.hpp"
#include "platform/terminal.hpp"
#include "refresher/build.hpp"
#include "refresher/store.hpp"
#include "refresher/wiring.hpp"
#include "report/devices.hpp"
#include "report/money_columns.hpp"
#include "report/projects_hours.hpp"
#include "report/report.hpp"
#include "report/statusline.hpp"
#include "report/usage_windows.hpp"
#include "server/service.hpp"

namespace vireon::report {

namespace {

constexpr double PROGRESS_AFTER_SECONDS = 0.5;

// One line on standard error, rewritten in place, once a scan has run for half a second; only on a
// terminal, so that logs and pipes never see it.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, bool english)
      : err_(err), english_(english), on_(platform::is_terminal(platform::Stream::Err)) {}
  ~ProgressLine() { clear(); }

  void update(int done, int total) {
    if (!on_) return;
    std::lock_guard<std::mutex> lock(mu_);
    const double elapsed = core::mono_seconds() - start_;
    if (elapsed < PROGRESS_AFTER_SECONDS) return;
    err_ << '\r' << (english_ ? "scanning " : "扫描中 ") << done << '/' << total << "\x1b[K" << std::flush;
    shown_ = true;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    if (shown_) err_ << "\r\x1b[K" << std::flush;
    shown_ = false;
  }

 private:
  std::ostream& err_;
  bool english_;
  bool on_;
  bool shown_ = false;
  std::mutex mu_;
  double start_ = core::mono_seconds();
};

core::Json fresh_payload(bool english, std::ostream& err) {
  const server::ServiceConfig cfg = server::load_config_from_env();
  // The WSL distributions, the zone and the history as the dashboard has them: as the user's
  // settings say.
  const refresher::Settings file_settings = refresher::load_settings(refresher::default_settings_dir());
  collect::wsl::set_enabled(file_settings.wsl_sources);
  refresher::BuildDeps deps = refresher::collection_build_deps(cfg.scan_workers, cfg.cny_rate);
  deps.display_zone = [zone = file_settings.display_zone] { return zone; };
  history::set_enabled(file_settings.keep_history);
  ProgressLine line(err, english);
  auto inner = deps.run_all_sources;
  deps.run_all_sources = [inner, &line](int workers, const refresher::ProgressFn*) {
    const refresher::ProgressFn progress =
        [&line](int done, int total, const std::string&, const std::vector<core::R>&,
                const std::optional<std::string>&) { line.update(done, total); };
    return inner(workers, &progress);
  };
  core::Json payload = refresher::build(deps, nullptr);
  line.clear();
  return payload;
}

// A positive COLUMNS wins over the terminal's own width; zero, negative or unreadable values fall
// through to it, and 80 is the last resort.
int terminal_width() {
  if (auto cols = core::env("COLUMNS")) {
    try {
      const int n = std::stoi(*cols);
      if (n > 0) return n;
    } catch (...) {
    }
  }
  const int n = platform::terminal_columns(platform::Stream::Out);
  return n > 0 ? n : 80;
}

TableStyle table_style(const Options& o) {
  TableStyle style;
  style.width = terminal_width();
  style.english = o.english;
  const auto no_color = core::env("NO_COLOR");
  style.color = platform::is_terminal(platform::Stream::Out) && !(no_color && !no_color->empty());
  return style;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The status line reads its standard input and the last build, never scanning.
  if (!args.empty() && args[0] == "statusline") return statusline_command(args, std::cin, out, err);
  const Parsed parsed = parse_args(args);
  if (!parsed.error.empty()) {
    err << "vireon-report: " << parsed.error << "\n";
    return 2;
  }
  const Options& o = parsed.options;
  if (o.help) {
    out << usage(o.english);
    return 0;
  }
  if (o.version) {
    out << core::version_line("vireon-report");
    return 0;
  }

  // The display currency and the budgets, as the program reads them from its settings file.
  const refresher::Settings settings = refresher::load_settings(refresher::default_settings_dir());
  const CurrencyChoice currency = choose_currency(o, settings);
  if (!currency.error.empty()) {
    err << "vireon-report: --currency: " << currency.error << "\n";
    return 2;
  }

  core::Json payload;
  if (o.snapshot) {
    const refresher::StoredSnapshot snap = refresher::load_snapshot(refresher::default_dir());
    if (!snap.data) {
      err << "vireon-report: "
          << (o.english ? "no last build on disk yet (start vireon once, or run without --snapshot)"
                        : "还没有上次构建的数据（先启动一次 vireon，或去掉 --snapshot）")
          << "\n";
      return 1;
    }
    payload = *snap.data;
  } else {
    try {
      payload = fresh_payload(o.english, err);
    } catch (const std::exception& e) {
      err << "vireon-report: " << (o.english ? "scan failed: " : "扫描失败: ") << e.what() << "\n";
      return 1;
    }
  }

  // A filter nothing in the data matches is most often a typo: say which names there are. The
  // limits and blocks views take family names instead, which they check themselves.
  if (!is_window_view(o.view)) {
    std::vector<std::string> known_agents;
    for (const collect::registry::Source& row : collect::registry::SOURCES()) known_agents.push_back(row.id);
    if (const std::string unknown = unknown_filter(payload, o, known_agents); !unknown.empty()) {
      err << "vireon-report: " << unknown << "\n";
      return 2;
    }
    if (const std::string unknown = unknown_device(payload, o.devices, o.english); !unknown.empty()) {
      err << "vireon-report: " << unknown << "\n";
      return 2;
    }
  }

  TableStyle style = table_style(o);
  style.display = currency.display;
  if (is_window_view(o.view)) {
    out << window_report(payload, o, style, core::wall_seconds());
  } else if (is_usage_view(o.view)) {
    out << usage_report(payload, o, style);
  } else if (core::Json rows = view_rows(payload, o); o.format == Format::JsonDoc) {
    add_money_columns(rows, currency.display);
    core::Json doc = json_report(payload, o, rows);
    add_money_columns(doc["totals"], currency.display);
    add_currency_members(doc, currency.display);
    doc["budgets"] = report_budget_state(payload, settings, core::wall_seconds());
    out << doc.dump(2) << "\n";
  } else if (o.format == Format::Csv) {
    const std::vector<std::string> extra = add_money_columns(rows, currency.display);
    out << csv_report(rows, o.view, extra);
  } else {
    out << table_report(rows, o.view, style) << unpriced_hint(payload, rows, o.english);
  }
  out.flush();

  // What the sync folder held that could not be read: said, but no failure of the report.
  if (const auto notes = payload.find("source_notes"); notes != payload.end() && notes->is_object()) {
    for (const auto& [key, note] : notes->items()) {
      if (key.rfind("sync", 0) != 0 || !note.is_string()) continue;
      const std::string where = key.size() > 5 ? key.substr(5) : (o.english ? "sync folder" : "同步文件夹");
      err << "vireon-report: " << where << ": " << note.get<std::string>() << "\n";
    }
  }
  // A scanner that failed leaves its numbers out: say which, and do not report success.
  int code = 0;
  for (const core::Json& e : payload.value("scan_errors", core::Json::array())) {
    err << "vireon-report: " << e.value("agent", "?") << ": " << e.value("error", "") << "\n";
    code = 1;
  }
  return code;
}

}  // namespace vireon::report
