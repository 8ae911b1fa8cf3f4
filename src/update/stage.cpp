/*
 * Downloads an update, checks it and gets it ready to replace the running program, then hands the
 * swap to a script that works after this process has ended. download_staged records a checked file
 * in STAGED, and apply_staged later reads that record or takes a path from its caller. A staged
 * installer is simply started; otherwise preflight_new_exe must pass before a swap script is
 * written and launched. On Linux the preflight also leaves the unpacked folder that the script
 * moves into place, so its result has to survive until then. Progress is reported throughout,
 * while failures reach the caller as exceptions.
 */
#include "update/stage.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/spawn.hpp"
#include "update/download.hpp"
#include "update/guard.hpp"
#include "update/progress.hpp"
#include "update/tarball.hpp"

namespace vireon::update {
namespace {

// Held only while the record is copied, set or swapped out, never during file or network work, so
// staged() does not wait for a download.
std::mutex STAGED_LOCK;
std::optional<Staged> STAGED;  // guarded by STAGED_LOCK

constexpr std::string_view PREFLIGHT_EXE = "Vireon.preflight.exe";
constexpr std::string_view SH_SCRIPT = "vireon-update.sh";
constexpr std::string_view BAT_SCRIPT = "vireon-update.bat";
constexpr std::string_view SCRIPT_LOG = "vireon-update.log";

// Being noreturn matters to the callers: code after a failed check may rely on the checked
// condition.
[[noreturn]] void fail(std::string_view text) {
  throw std::runtime_error(std::string(text));
}

// An empty path or a failed status query counts as "no file" instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// Takes a file or a whole folder; a path that does not exist is no error.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void sleep_seconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

Base require_packaged(const Config& cfg) {
  const Base base = cfg.base ? cfg.base() : Base{};
  std::error_code ec;
  if (!base.exe || !fs::exists(*base.exe, ec)) fail(PACKAGED_ONLY);
  return base;
}

// Writes a script through a new file in the staging folder, then replaces `target` in one step.
void write_script(const fs::path& target, const std::string& content, std::string_view temp_prefix) {
  if (auto err = core::write_atomic(target, content, temp_prefix, "")) {
    throw std::runtime_error(fmt::format("无法写入更新脚本: {}", *err));
  }
}

// The installer replaces the program by itself, so this route needs neither preflight nor swap
// script. It is started detached, since this process is about to end.
void apply_setup(const Staged& s) {
  if (!is_file(s.tmp)) fail(NO_SETUP_STAGED);
  set_progress({.state = "applying",
                .percent = 100,
                .message = "正在打开安装程序",
                .source = std::optional<std::string>(s.source)});
  if (auto err = platform::start_detached(s.tmp, {}, platform::Detach::own_group))
    throw std::runtime_error(fmt::format("无法启动安装程序: {}", *err));
}

}  // namespace

std::optional<Staged> staged() {
  std::lock_guard lock(STAGED_LOCK);
  return STAGED;
}

std::string staged_file_name(Target target) {
  return target == Target::windows ? "Vireon-update.exe" : "vireon-update.tar.gz";
}

// The suffix is appended to the path's text with +=, not added as a component: "/opt/app" becomes
// "/opt/app.old", beside the program folder and not inside it. An unknown executable or folder
// gives an empty path, which callers must check before using it.
fs::path old_path(const Base& base, Target target) {
  if (target == Target::windows) return base.exe ? fs::path(*base.exe) += ".old" : fs::path();
  return base.install_dir.empty() ? fs::path() : fs::path(base.install_dir) += ".old";
}

fs::path new_folder(const Base& base) {
  return base.install_dir.empty() ? fs::path() : fs::path(base.install_dir) += ".new";
}

// The checks before the first progress report throw without changing the progress state. After
// them the state goes from downloading through verifying to ready, and STAGED is set only once
// digest and size have both passed.
fs::path download_staged(const Asset& asset, const std::optional<Asset>& sum_asset,
                         const std::optional<std::string>& version) {
  const Config cfg = config();
  const Base base = require_packaged(cfg);
  if (auto note = self_update_blocked(base, cfg.target)) fail(*note);
  const std::uint64_t declared = asset.size;
  // A declared size of 0 passes here and is treated as unknown further down.
  if (declared > MAX_ASSET_BYTES) fail("更新包异常过大，已中止");
  const fs::path dest = staging_dir() / staged_file_name(cfg.target);

  // The checksum comes first and from the release itself: an asset that cannot be checked against
  // a digest its release publishes is never staged, whatever source would deliver it.
  auto refuse = [&](std::string_view progress_text, std::string_view error) {
    set_progress({.state = "error",
                  .percent = 0,
                  .version = version,
                  .message = std::string(progress_text),
                  .source = std::optional<std::string>()});
    fail(error);
  };
  set_progress({.state = "downloading",
                .percent = 0,
                .downloaded = 0,
                .total = declared,
                .version = version,
                .message = "正在获取更新包的 SHA256 校验值",
                .source = std::optional<std::string>()});
  // refuse ends in fail and never returns, which is what makes the dereferences of sum_asset and
  // want below valid.
  if (!sum_asset) refuse("更新包没有 SHA256 校验文件", "Release 中没有该更新包的 SHA256 校验文件，已中止");
  const std::optional<std::string> want = fetch_sha256(*sum_asset, SUM_TIMEOUT);
  if (!want) refuse("无法获取 SHA256 校验值", "无法从 Release 获取更新包的 SHA256 校验值，已中止");

  set_progress({.state = "downloading",
                .percent = 0,
                .downloaded = 0,
                .total = declared,
                .version = version,
                .message = "正在测速并选择最快下载源",
                .source = std::optional<std::string>()});

  DownloadOptions opt;
  opt.timeout = DOWNLOAD_TIMEOUT;
  // With a declared size of 30,000,000 the minimum is exactly that; only an undeclared size falls
  // back to the general minimum.
  opt.min_size = declared > 0 ? declared : DOWNLOAD_MIN_BYTES;
  opt.speed_test = true;
  opt.progress = [&](std::uint64_t received, std::uint64_t reported, const std::string& label) {
    // A source that reports no length gives 0, and the percentage then rests on the release's
    // declared size: 30 of a declared 120 bytes is computed as percent_of(30, 120).
    const std::uint64_t expected = reported > 0 ? reported : declared;
    set_progress({.state = "downloading",
                  .percent = percent_of(received, expected),
                  .downloaded = received,
                  .total = expected,
                  .version = version,
                  .message = fmt::format("正在从 {} 下载新版本", label),
                  .source = std::optional<std::string>(label)});
  };
  Source src;
  try {
    src = download(asset.url, dest, opt);
  } catch (const std::exception& e) {
    // Only the progress message is shortened; the rethrown exception keeps its full text for the
    // caller.
    set_progress({.state = "error",
                  .percent = 0,
                  .version = version,
                  .message = core::cut_chars(e.what(), MAX_PROGRESS_ERROR_CHARS),
                  .source = std::optional<std::string>()});
    throw;
  }
  const std::string label = src.label;
  set_progress({.state = "verifying",
                .percent = 100,
                .downloaded = declared,
                .total = declared,
                .version = version,
                .message = fmt::format("正在校验 {} 下载的更新包", label),
                .source = std::optional<std::string>(label)});

  auto fail_with = [&](std::string_view progress_text, std::string_view error) {
    set_progress({.state = "error",
                  .percent = 0,
                  .version = version,
                  .message = std::string(progress_text),
                  .source = std::optional<std::string>(label)});
    fail(error);
  };
  // The file is deleted before the failure is reported, so a mismatching package does not stay in
  // the staging folder.
  if (sha256_of(dest) != *want) {
    remove_quietly(dest);
    fail_with("更新包 SHA256 校验失败", "更新包 SHA256 校验失败，已中止（可能下载被篡改或镜像异常）");
  }
  std::error_code ec;
  const std::uint64_t size = fs::file_size(dest, ec);
  // ec has to be tested as well, because file_size returns the largest possible value on failure
  // and would pass the minimum.
  if (ec || size < MIN_STAGED_BYTES) fail_with("下载的更新包异常", "下载的更新包异常，已中止");
  {
    // The block releases the lock before progress is reported. An earlier record is simply
    // replaced.
    std::lock_guard lock(STAGED_LOCK);
    STAGED = Staged{dest, asset, version, label};
  }
  set_progress({.state = "ready",
                .percent = 100,
                .downloaded = size,
                .total = size,
                .version = version,
                .message = fmt::format("已从 {} 下载完成，准备安装", label),
                .source = std::optional<std::string>(label)});
  return dest;
}

void preflight_new_exe(const fs::path& staged_path) {
  const Config cfg = config();
  const Base base = require_packaged(cfg);
  const Timings& t = cfg.timings;
  // Only labels the progress reports; it is empty when a path was given with nothing staged.
  const std::string source = [] {
    auto s = staged();
    return s ? s->source : std::string();
  }();
  std::error_code ec;
  // Resolves links so that the Windows probe lands beside the real executable; if that fails, the
  // path is used as given.
  const fs::path exe_real = fs::canonical(*base.exe, ec);
  const fs::path exe_dir = (ec ? *base.exe : exe_real).parent_path();

  // Where the probe runs and what is removed afterwards.
  fs::path probe;
  fs::path remove_after;
  bool keep_on_pass = false;
  if (cfg.target == Target::windows) {
    probe = exe_dir / PREFLIGHT_EXE;
    if (probe.parent_path() != exe_dir) fail("更新预检失败：探针路径越出安装目录");
    // Overwriting lets a probe left by an interrupted run be replaced instead of failing the copy.
    fs::copy_file(staged_path, probe, fs::copy_options::overwrite_existing, ec);
    if (ec) throw std::runtime_error(fmt::format("更新预检失败：无法写入安装目录（{}）", ec.message()));
    remove_after = probe;
  } else {
    const fs::path fresh = new_folder(base);
    // Compared before anything is deleted or unpacked, since the next step removes the whole
    // folder at this path.
    if (fresh.parent_path() != base.install_dir.parent_path()) fail("更新预检失败：探针路径越出安装目录");
    // unpack_tarball requires a destination that does not exist yet, and an earlier run may have
    // left one.
    remove_quietly(fresh);
    remove_after = fresh;
    keep_on_pass = true;
    try {
      unpack_tarball(staged_path, fresh);
    } catch (const fs::filesystem_error& e) {
      // unpack_tarball leaves partial output to its caller, so both handlers remove it. Only
      // filesystem errors are reworded; other exceptions pass on unchanged.
      remove_quietly(fresh);
      throw std::runtime_error(fmt::format("更新预检失败：无法写入安装目录（{}）", e.code().message()));
    } catch (...) {
      remove_quietly(fresh);
      throw;
    }
    // The package must contain an executable with the same file name as the running one, because
    // the swap script starts that name too.
    probe = fresh / base.exe->filename();
    if (!is_file(probe)) {
      remove_quietly(fresh);
      throw std::runtime_error(fmt::format("更新包中没有 {}，已中止", core::path_text(base.exe->filename())));
    }
  }

  std::string last = "超时";
  bool passed = false;
  for (int attempt = 1; attempt <= t.preflight_attempts && !passed; ++attempt) {
    set_progress(
        {.state = "applying",
         .percent = 100,
         .message = fmt::format("正在预检新版本能否在本机启动（第 {}/{} 次）", attempt, t.preflight_attempts),
         .source = std::optional<std::string>(source)});
    std::string err;
    auto child = platform::ChildProcess::start(probe, {std::string(SELFCHECK_FLAG)}, &err);
    // A probe that cannot be started at all ends the preflight at once; only timeouts and nonzero
    // exit codes are retried.
    if (!child) {
      remove_quietly(remove_after);
      throw std::runtime_error(fmt::format("更新预检失败：无法启动新版 exe（{}）", err));
    }
    const std::optional<int> code = child->wait_for(t.preflight_wait);
    // No value means the wait ran out. The child is killed and waited for, so that it no longer
    // runs when the next attempt starts or its files are removed.
    if (!code) {
      child->kill_and_wait();
      last = "超时";
    } else if (*code == 0) {
      passed = true;
      break;
    } else {
      // Holds the latest result only: a timeout followed by exit code 3 is reported as 3.
      last = std::to_string(*code);
    }
    sleep_seconds(t.preflight_gap);
  }
  // A failure removes the probe on both targets. After a pass the Windows copy goes too, while the
  // Linux folder stays for the swap.
  if (!passed || !keep_on_pass) remove_quietly(remove_after);
  if (!passed) {
    throw std::runtime_error(fmt::format(
        "新版本连续 {} 次预检失败（退出码 {}），已中止更新，当前版本未受影响。多为安全软件拦截新版 exe "
        "所致：可将安装目录加入杀软信任区后重试，或稍后再试",
        t.preflight_attempts, last));
  }
}

ShScriptValues sh_values(const Base& base, const fs::path& script, const fs::path& log) {
  ShScriptValues v;
  v.log = core::path_text(log);
  v.pid = platform::process_id();
  v.app = core::path_text(base.install_dir);
  v.old = core::path_text(old_path(base, Target::linux));
  v.fresh = core::path_text(new_folder(base));
  // Built from the program folder and not from the new one, because the new version runs under the
  // old folder's path after the swap.
  v.exe = core::path_text(base.install_dir / (base.exe ? base.exe->filename() : fs::path()));
  v.stamp = core::path_text(core::state_dir() / "boot.stamp");
  v.self = core::path_text(script);
  return v;
}

void apply_staged(const std::optional<fs::path>& path) {
  const Config cfg = config();
  const std::optional<Staged> current = staged();
  // Tested before the path argument is looked at: a staged asset such as "App-Setup.exe", in any
  // letter case, starts the installer even when a path was passed.
  if (current && core::lower_ascii(current->asset.name).find("setup") != std::string::npos) {
    apply_setup(*current);
    return;
  }
  const Base base = require_packaged(cfg);
  // An explicit path wins over the staged record; with neither, the empty path fails the file
  // check below.
  const fs::path staged_path = path ? *path : current ? current->tmp : fs::path();
  if (!is_file(staged_path)) fail(NOTHING_STAGED);
  set_progress({.state = "applying",
                .percent = 100,
                .message = "正在准备安装更新",
                .source = std::optional<std::string>(current ? current->source : std::string())});

  // Throws when the new version does not pass, so no script is written and the installed program
  // stays as it is.
  preflight_new_exe(staged_path);

  const fs::path temp = staging_dir();
  const fs::path log = guard_temp_path(temp / SCRIPT_LOG);
  if (cfg.target == Target::windows) {
    const fs::path script = guard_temp_path(temp / BAT_SCRIPT);
    BatScriptValues v;
    // UTF-8 values, handed to the script in its environment.
    v.log = core::path_text(log);
    v.pid = platform::process_id();
    v.exe = core::path_text(*base.exe);
    v.old = core::path_text(old_path(base, Target::windows));
    v.staged = core::path_text(staged_path);
    // Where the new version, started with this environment, writes it (also without LOCALAPPDATA).
    v.stamp = core::path_text(core::state_dir() / "boot.stamp");
    v.image = cfg.exe_asset;
    write_script(script, bat_script(v), "vireon-update-bat.");
    // The script reads its paths from this environment, so the same values must go into both
    // bat_script and bat_script_env.
    if (auto err = platform::start_script_detached(script, bat_script_env(v))) {
      throw std::runtime_error(fmt::format("无法启动更新脚本: {}", *err));
    }
    return;
  }
  const fs::path script = guard_temp_path(temp / SH_SCRIPT);
  ShScriptValues v = sh_values(base, script, log);
  try {
    write_script(script, sh_swap_script(v), "vireon-update-sh.");
    if (auto err = platform::start_script_detached(script)) {
      // The script deletes itself at its end, which cannot happen if it never started. The throw
      // below then lands in the outer handler.
      remove_quietly(script);
      throw std::runtime_error(fmt::format("无法启动更新脚本: {}", *err));
    }
  } catch (...) {
    // The preflight kept this folder for the script; without a running script nothing else would
    // use it.
    remove_quietly(new_folder(base));
    throw;
  }
}

void discard_staged() {
  std::optional<Staged> s;
  {
    std::lock_guard lock(STAGED_LOCK);
    // Swapping empties the record under the lock, so a second call finds nothing, and the file is
    // deleted after the lock is released.
    s.swap(STAGED);
  }
  if (!s || s->tmp.empty()) return;
  std::error_code ec;
  if (!fs::exists(s->tmp, ec)) return;
  // remove returns false without an error when the file has vanished meanwhile, so the message
  // appears only after a real removal.
  if (fs::remove(s->tmp, ec) && !ec) {
    std::printf("已清理暂存更新包: %s\n", core::path_text(s->tmp).c_str());
    std::fflush(stdout);
  }
}

// Does nothing when the executable is unknown, and skips an empty old path, which old_path returns
// for an unknown install folder.
void remove_leftover_old() {
  const Config cfg = config();
  if (!cfg.base) return;
  const Base base = cfg.base();
  if (!base.exe) return;
  const fs::path old = old_path(base, cfg.target);
  if (!old.empty()) remove_quietly(old);
}

}  // namespace vireon::update
