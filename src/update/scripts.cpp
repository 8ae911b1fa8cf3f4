/*
 * Builds the text of the scripts that finish an update once the program has ended. Both follow the
 * same course: wait for the old process, move the old version aside, move the new one into place,
 * start it and wait for its boot stamp. Without a stamp after several attempts, the old version
 * goes back and is started. The shell variant works on a program folder and holds its values as
 * quoted assignments, while the batch variant works on a single executable and reads its paths
 * from the environment, so bat_script_env and bat_script must get the same values.
 */
#include "update/scripts.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "platform/encoding.hpp"

namespace vireon::update {
namespace {

// The general format drops needless zeros: 2.0 becomes "2" and 0.5 stays "0.5".
std::string seconds(double s) {
  return fmt::format("{:g}", s);
}

}  // namespace

// Inside single quotes the shell takes each character literally, except the quote itself. That one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string sh_quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The values enter the text only in the assignments at the top and as numbers; later commands use
// quoted variables, and "--" keeps a path starting with "-" from being read as an option.
std::string sh_swap_script(const ShScriptValues& v) {
  const SwapTimings& t = v.timings;
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Finishes an update after the old program has ended: swaps the program folder, starts the new\n";
  s += "# version and puts the old one back when the new one writes no boot stamp.\n";
  s += "LOG=" + sh_quote(v.log) + "\n";
  s += fmt::format("PID={}\n", v.pid);
  s += "APP=" + sh_quote(v.app) + "\n";
  s += "OLD=" + sh_quote(v.old) + "\n";
  s += "NEW=" + sh_quote(v.fresh) + "\n";
  s += "EXE=" + sh_quote(v.exe) + "\n";
  s += "STAMP=" + sh_quote(v.stamp) + "\n";
  s += "SELF=" + sh_quote(v.self) + "\n";
  // start_app uses exec, so CHILD is the process id of the program itself and the later kill
  // reaches it. giveup restores the old folder only when APP is gone, which is the case after a
  // failed placement but not after a failed first rename. rollback finds the new version in APP
  // and must delete it first, since mv -T does not replace a folder that has content.
  s += R"SH(log() { printf '%s\n' "$*" >> "$LOG"; }
start_app() { (cd / && exec "$EXE" </dev/null >/dev/null 2>&1) & CHILD=$!; }
giveup() {
  log "GIVE UP"
  if [ -e "$OLD" ] && [ ! -e "$APP" ]; then mv -fT -- "$OLD" "$APP" >> "$LOG" 2>&1; fi
  log "restore attempted"
  rm -f -- "$SELF"
  exit 1
}
rollback() {
  log "ROLLBACK to old version"
  if [ -e "$OLD" ]; then
    rm -rf -- "$APP" >> "$LOG" 2>&1
    mv -fT -- "$OLD" "$APP" >> "$LOG" 2>&1
  fi
  start_app
  rm -f -- "$SELF"
  exit 1
}
printf '[%s] update begin\n' "$(date '+%F %T')" > "$LOG"
)SH";
  // kill -0 sends no signal and only tests whether the process exists. The folder must not be
  // moved before the old program has ended.
  s += fmt::format("while kill -0 \"$PID\" 2>/dev/null; do sleep {}; done\n", seconds(t.wait_poll));
  // A folder left at OLD by an earlier run would make every rename below fail, so it is removed
  // first.
  s += R"SH(log "old process gone"
if [ -e "$OLD" ]; then rm -rf -- "$OLD" >> "$LOG" 2>&1; fi
N=0
until mv -fT -- "$APP" "$OLD" >> "$LOG" 2>&1; do
  N=$((N + 1))
  log "rename failed $N"
)SH";
  // The count is tested before the pause: with rename_tries at 3, the third failure gives up after
  // two pauses.
  s += fmt::format("  if [ \"$N\" -ge {} ]; then giveup; fi\n  sleep {}\ndone\n", t.rename_tries,
                   seconds(t.retry_pause));
  s += R"SH(log "renamed old exe"
M=0
until mv -fT -- "$NEW" "$APP" >> "$LOG" 2>&1; do
  M=$((M + 1))
  log "place failed $M"
)SH";
  s += fmt::format("  if [ \"$M\" -ge {} ]; then giveup; fi\n  sleep {}\ndone\n", t.place_tries,
                   seconds(t.retry_pause));
  // The stamp is deleted before each start, so one left from an earlier run or attempt cannot
  // confirm this one.
  s += R"SH(log "placed new exe"
ATT=0
while :; do
  ATT=$((ATT + 1))
  log "[$(date '+%F %T')] boot attempt $ATT"
  rm -f -- "$STAMP"
  start_app
  B=0
)SH";
  // Each attempt waits about boot_checks times boot_check_pause: 12 checks of 5 seconds would give
  // a minute.
  s += fmt::format("  while [ \"$B\" -lt {} ]; do\n    sleep {}\n", t.boot_checks,
                   seconds(t.boot_check_pause));
  // OLD is deleted only after the stamp has appeared, because rollback needs it until then. An
  // unconfirmed program is killed so that the next attempt does not run beside it.
  s += R"SH(    if [ -e "$STAMP" ]; then
      log "boot confirmed"
      rm -rf -- "$OLD" >> "$LOG" 2>&1
      rm -f -- "$SELF"
      exit 0
    fi
    B=$((B + 1))
  done
  log "boot not confirmed (attempt $ATT)"
  kill -9 "$CHILD" 2>/dev/null
)SH";
  s += fmt::format("  if [ \"$ATT\" -ge {} ]; then rollback; fi\ndone\n", t.boot_attempts);
  return s;
}

platform::ScriptEnv bat_script_env(const BatScriptValues& v) {
  return {{BAT_LOG_VARIABLE, v.log},
          {BAT_EXE_VARIABLE, v.exe},
          {BAT_OLD_VARIABLE, v.old},
          {BAT_STAGED_VARIABLE, v.staged},
          {BAT_STAMP_VARIABLE, v.stamp}};
}

std::string bat_script_text(const BatScriptValues& v) {
  // The image name is written without quotes into the taskkill command, so characters with a
  // meaning to the command processor are refused.
  if (v.image.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
      std::string::npos)
    throw std::invalid_argument("the image name of the swap script must be a plain file name");
  // Every path is a variable of the script's environment, read as %NAME% inside double quotes
  // with delayed expansion off: a value is expanded once and never read again, so no character of
  // it (! % & ^ parentheses, any letter of any code page) changes a command. The counters are
  // read on lines of their own, outside any parenthesised block, where %N% is the current value.
  const auto var = [](const char* name) { return fmt::format("\"%{}%\"", name); };
  const std::string L = var(BAT_LOG_VARIABLE);
  const std::string exe = var(BAT_EXE_VARIABLE);
  const std::string old = var(BAT_OLD_VARIABLE);
  const std::string staged = var(BAT_STAGED_VARIABLE);
  const std::string stamp = var(BAT_STAMP_VARIABLE);
  // Its own plain name: it runs in its own folder (start_script_detached).
  const std::string self = "\"%~nx0\"";
  std::string s;
  auto line = [&s](const std::string& l) { s += l + "\n"; };
  line("@echo off");
  line("setlocal disabledelayedexpansion");
  // A single ">" starts the log afresh; the later lines append with ">>".
  line("echo [%date% %time%] update begin > " + L);
  line(":wait");
  // The exit code tested next comes from find, which gives 1 when the process id is not in the
  // listing, meaning the old process has ended.
  line(fmt::format("tasklist /FI \"PID eq {0}\" | find \"{0}\" >nul", v.pid));
  line("if errorlevel 1 goto gone");
  line("timeout /t 1 /nobreak >nul");
  line("goto wait");
  line(":gone");
  line("echo old process gone >> " + L);
  line("set N=0");
  line(":retry");
  line("move /y " + exe + " " + old + " >> " + L + " 2>&1");
  line("if not errorlevel 1 goto renamed");
  line("set /a N+=1");
  line("echo rename failed %N% >> " + L);
  // The fifteenth failure gives up, after fourteen pauses of 2 seconds, about 28 seconds in all.
  line("if %N% GEQ 15 goto giveup");
  line("timeout /t 2 /nobreak >nul");
  line("goto retry");
  line(":renamed");
  line("echo renamed old exe >> " + L);
  line("set M=0");
  line(":place");
  line("move /y " + staged + " " + exe + " >> " + L + " 2>&1");
  line("if not errorlevel 1 goto placed");
  line("set /a M+=1");
  line("echo place failed %M% >> " + L);
  // At this point exe has already been moved to old, so giving up puts it back.
  line("if %M% GEQ 5 goto giveup");
  line("timeout /t 2 /nobreak >nul");
  line("goto place");
  line(":placed");
  line("echo placed new exe >> " + L);
  line("set ATT=0");
  line(":boot");
  line("set /a ATT+=1");
  line("echo [%date% %time%] boot attempt %ATT% >> " + L);
  // Must come before the start, or an old stamp would confirm a version that never ran.
  line("if exist " + stamp + " del /f /q " + stamp + " >nul 2>&1");
  line("start \"\" " + exe);
  line("set B=0");
  line(":bootwait");
  line("timeout /t 5 /nobreak >nul");
  line("if exist " + stamp + " goto booted");
  line("set /a B+=1");
  // Twelve checks 5 seconds apart give each attempt about a minute; with three attempts a rollback
  // comes after roughly three minutes.
  line("if %B% LSS 12 goto bootwait");
  line("echo boot not confirmed (attempt %ATT%) >> " + L);
  // start hands no process id to the script, so the program is ended by its image name.
  line("taskkill /F /IM " + v.image + " >nul 2>&1");
  line("if %ATT% LSS 3 goto boot");
  line("goto rollback");
  line(":booted");
  line("echo boot confirmed >> " + L);
  line("del /f /q " + old + " >> " + L + " 2>&1");
  line("del " + self);
  line("exit /b");
  line(":rollback");
  line("echo ROLLBACK to old version >> " + L);
  // move /y overwrites the new executable, so no separate delete is needed as in the shell
  // variant.
  line("if exist " + old + " move /y " + old + " " + exe + " >> " + L + " 2>&1");
  line("start \"\" " + exe);
  line("del " + self);
  line("exit /b");
  line(":giveup");
  line("echo GIVE UP >> " + L);
  line("if exist " + old + " move /y " + old + " " + exe + " >> " + L + " 2>&1");
  line("echo restore attempted >> " + L);
  line("del " + self);
  return s;
}

// Labels and lines are built with "\n" and converted here in one place; a "\r" already present is
// dropped so that none is doubled.
std::string bat_script(const BatScriptValues& v) {
  const std::string text = bat_script_text(v);
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') {
      crlf += "\r\n";
    } else if (c != '\r') {
      crlf += c;
    }
  }
  // The text is ASCII: the same bytes in GBK and in every console code page.
  return platform::utf8_to_gbk(crlf);
}

}  // namespace vireon::update
