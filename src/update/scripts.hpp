#pragma once
// The scripts that finish an update after this process has ended: a POSIX sh script that swaps the
// program folder (Linux) and a cmd script that swaps the single-file executable (Windows). Both
// wait for this process, move the old version aside, put the new one in place, start it and wait
// for its boot stamp, and put the old version back when the new one does not boot.
#include <string>

#include "platform/spawn.hpp"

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
  std::string stamp;   // the boot stamp the new version writes (it inherits this environment)
  std::string image;   // image name force-ended after an unconfirmed boot ("Vireon.exe")
};

// The variables through which the cmd script gets its paths.
inline constexpr const char* BAT_LOG_VARIABLE = "VR_UPDATE_LOG";
inline constexpr const char* BAT_EXE_VARIABLE = "VR_UPDATE_EXE";
inline constexpr const char* BAT_OLD_VARIABLE = "VR_UPDATE_OLD";
inline constexpr const char* BAT_STAGED_VARIABLE = "VR_UPDATE_STAGED";
inline constexpr const char* BAT_STAMP_VARIABLE = "VR_UPDATE_STAMP";

// The cmd script's paths, for the environment it is started with (start_script_detached).
platform::ScriptEnv bat_script_env(const BatScriptValues& v);
// The cmd script with LF line ends: ASCII, every path read from its environment (bat_script_env),
// only the process id and the image name (a plain file name, else invalid_argument) in its text.
std::string bat_script_text(const BatScriptValues& v);
// The cmd script as written to disk, each line ended by CR LF.
std::string bat_script(const BatScriptValues& v);

}  // namespace vireon::update
