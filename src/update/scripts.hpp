#pragma once
// The scripts that finish an update after this process has ended: a POSIX sh script that swaps the
// program folder (Linux) and a cmd script that swaps the single-file executable (Windows). Both
// wait for this process, move the old version aside, put the new one in place, start it and wait
// for its boot stamp, and put the old version back when the new one does not boot.
#include <string>

namespace vireon::update {

struct SwapTimings {
  int rename_tries = 15;
  int place_tries = 5;
  double retry_pause = 2;  // seconds between tries
  int boot_attempts = 3;
  int boot_checks = 12;  // checks of the boot stamp per attempt
  double boot_check_pause = 5;
  double wait_poll = 1;  // while the old process runs
};

struct ShScriptValues {
  std::string log;    // the script's log, recreated at each run
  int pid = 0;        // the process to wait for
  std::string app;    // the program folder
  std::string old;    // where the old folder goes meanwhile (app + ".old")
  std::string fresh;  // the new folder, unpacked and checked
  std::string exe;    // the executable inside the program folder
  std::string stamp;  // the boot stamp the new version writes
  std::string self;   // the script's own path, removed at its end
  SwapTimings timings;
};

// The sh script, every value single-quoted so that no character of a path reaches the shell.
std::string sh_swap_script(const ShScriptValues& v);

// A value as one single-quoted sh word.
std::string sh_quote(const std::string& value);

struct BatScriptValues {
  std::string log;
  int pid = 0;
  std::string exe;     // the running executable
  std::string old;     // exe + ".old"
  std::string staged;  // the staged new executable
  std::string image;   // image name force-ended after an unconfirmed boot ("Vireon.exe")
};

// The cmd script as UTF-8 text with LF line ends (what bat_script encodes).
std::string bat_script_text(const BatScriptValues& v);
// The cmd script as written to disk: GBK, "?" for what GBK cannot hold, each line ended by CR LF.
std::string bat_script(const BatScriptValues& v);

}  // namespace vireon::update
