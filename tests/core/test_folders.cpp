// The program's own folders: where they lie for each shape of the environment, that they and the
// files in them are private, that nothing of ours is written through a name someone planted, and
// the carry-over from the folder older versions used.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/file_mode.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/special_files.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vireon::core {
namespace {

using testing::FixtureHome;

[[maybe_unused]] std::optional<std::string> opt(const char* v) {
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

TEST(Folders, EachFolderFollowsItsVariable) {
  struct Case {
    Folder folder;
    const char* xdg;  // nullptr: unset
    const char* want;
  };
  const Case cases[] = {
      {Folder::config, nullptr, "/h/.config/vireon"},       {Folder::config, "", "/h/.config/vireon"},
      {Folder::config, "rel/conf", "/h/.config/vireon"},    {Folder::config, "/c", "/c/vireon"},
      {Folder::state, nullptr, "/h/.local/state/vireon"},   {Folder::state, "", "/h/.local/state/vireon"},
      {Folder::state, "./state", "/h/.local/state/vireon"}, {Folder::state, "/s/", "/s/vireon"},
      {Folder::cache, nullptr, "/h/.cache/vireon"},         {Folder::cache, "", "/h/.cache/vireon"},
      {Folder::cache, "cache", "/h/.cache/vireon"},         {Folder::cache, "/k", "/k/vireon"},
  };
#ifndef _WIN32  // "/c" is no absolute path on Windows
  for (const auto& c : cases) {
    EXPECT_EQ(folder_from_env(c.folder, std::nullopt, opt(c.xdg), "/h").lexically_normal(),
              fs::path(c.want).lexically_normal())
        << static_cast<int>(c.folder) << " " << (c.xdg ? c.xdg : "(unset)");
    // An empty LOCALAPPDATA counts as unset; a set one keeps the one folder of old.
    EXPECT_EQ(folder_from_env(c.folder, std::string(), opt(c.xdg), "/h").lexically_normal(),
              fs::path(c.want).lexically_normal());
    EXPECT_EQ(folder_from_env(c.folder, std::string("/l"), opt(c.xdg), "/h"), fs::path("/l/Vireon"));
  }
  EXPECT_EQ(runtime_dir_from_env(std::nullopt), std::nullopt);
  EXPECT_EQ(runtime_dir_from_env(std::string()), std::nullopt);
  EXPECT_EQ(runtime_dir_from_env(std::string("run/user/7")), std::nullopt);
  EXPECT_EQ(runtime_dir_from_env(std::string("/run/user/7")), fs::path("/run/user/7/vireon"));
  EXPECT_EQ(legacy_dir_from_env(std::nullopt, "/h"), fs::path("/h/Vireon"));
  EXPECT_EQ(legacy_dir_from_env(std::string(), "/h"), fs::path("/h/Vireon"));
  EXPECT_EQ(legacy_dir_from_env(std::string("/l"), "/h"), std::nullopt);
#else
  (void)cases;
  EXPECT_EQ(folder_from_env(Folder::state, std::string("C:\\L"), std::nullopt, "C:/h"),
            fs::path("C:/L/Vireon"));
#endif
}

#ifndef _WIN32
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// A session as a Linux desktop has it: no LOCALAPPDATA, XDG_* as the test sets them.
struct Session {
  FixtureHome home;
  Session() {
    home.unset("LOCALAPPDATA");
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
      home.unset(v);
  }
};

TEST(Folders, MadePrivateWithPrivateFiles) {
  Session s;
  const fs::path h = s.home.home();
  s.home.set("XDG_RUNTIME_DIR", (s.home.root() / "run").string());
  fs::create_directories(s.home.root() / "run");
  EXPECT_EQ(config_dir(), h / ".config" / "vireon");
  EXPECT_EQ(state_dir(), h / ".local" / "state" / "vireon");
  EXPECT_EQ(cache_dir(), h / ".cache" / "vireon");
  EXPECT_EQ(runtime_dir(), s.home.root() / "run" / "vireon");
  for (const fs::path& d :
       {h / ".config", h / ".config" / "vireon", h / ".local", h / ".local" / "state",
        h / ".local" / "state" / "vireon", h / ".cache" / "vireon", s.home.root() / "run" / "vireon"})
    EXPECT_EQ(mode_of(d), 0700u) << d;
  // A folder of ours made wider by hand is narrowed again.
  fs::permissions(cache_dir(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read);
  EXPECT_EQ(mode_of(cache_dir()), 0700u);

  // Every kind of file the program writes is its owner's only.
  ASSERT_FALSE(write_atomic(config_dir() / "settings.json", "{}", "st-", ""));
  EXPECT_EQ(mode_of(config_dir() / "settings.json"), 0600u);
  {
    platform::TempFileWriter w(cache_dir(), "sc-", ".tmp");
    ASSERT_FALSE(w.write("x"));
    ASSERT_FALSE(w.commit(cache_dir() / "scan-cache.json"));
  }
  EXPECT_EQ(mode_of(cache_dir() / "scan-cache.json"), 0600u);
  const fs::path log_file = state_dir() / "app.log";
  std::ofstream(log_file) << "older line\n";
  fs::permissions(log_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(log::to_file(log_file));
  log::info("a line");
  log::to_stderr();
  EXPECT_EQ(mode_of(log_file), 0600u);
  ASSERT_EQ(platform::acquire_single_instance("vr-test-lock", *runtime_dir()),
            platform::InstanceResult::acquired);
  EXPECT_EQ(mode_of(platform::instance_lock_path("vr-test-lock", *runtime_dir())), 0600u);
  EXPECT_EQ(mode_of(private_temp_dir()), 0700u);
  EXPECT_TRUE(take_folder_notes().empty());
}

TEST(Folders, AFolderOthersControlIsRefusedWithANoteAndAPrivateFallback) {
  Session s;
  // Another account's folder: one handed to nobody when the tests run as root, else root's own.
  fs::path theirs = "/usr/bin";
  if (::geteuid() == 0) {
    theirs = s.home.root() / "theirs" / "vireon";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    s.home.set("XDG_CACHE_HOME", theirs.parent_path().string());
    EXPECT_EQ(cache_dir().parent_path(), private_temp_dir());
    ASSERT_EQ(take_folder_notes().size(), 1u);
  }
  const auto why = platform::make_private_dir(theirs);
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("another account"), std::string::npos) << *why;
  // A folder every account may change (no sticky bit): the state folder in it is refused.
  const fs::path shared = s.home.root() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all);
  s.home.set("XDG_STATE_HOME", shared.string());
  const fs::path dir = state_dir();
  EXPECT_NE(dir, shared / "vireon");
  EXPECT_EQ(dir.parent_path(), private_temp_dir());
  EXPECT_EQ(mode_of(dir), 0700u);
  const auto notes = take_folder_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(path_text(shared / "vireon")), std::string::npos) << notes[0];
  // Noted once, however often the folder is asked for.
  (void)state_dir();
  EXPECT_TRUE(take_folder_notes().empty());

  // A link planted in a shared sticky folder (as /tmp is) in place of our folder is refused too.
  const fs::path sticky = s.home.root() / "sticky";
  fs::create_directories(sticky / "victim");
  fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directory_symlink(sticky / "victim", sticky / "Vireon");
  EXPECT_TRUE(platform::make_private_dir(sticky / "Vireon").has_value());
  // A name that is a file, not a folder.
  std::ofstream(s.home.root() / "plain") << "x";
  EXPECT_TRUE(platform::make_private_dir(s.home.root() / "plain").has_value());
  // Our own folder through a link of ours (a dotfiles folder) is fine.
  fs::create_directories(s.home.root() / "dotfiles" / "vireon");
  fs::create_directory_symlink(s.home.root() / "dotfiles" / "vireon", s.home.home() / "linked");
  EXPECT_EQ(platform::make_private_dir(s.home.home() / "linked"), std::nullopt);
}

TEST(Folders, NoFileIsWrittenThroughAPlantedLink) {
  Session s;
  const fs::path victim = s.home.root() / "victim.txt";
  const std::string original = "the victim's own text\n";
  struct Writer {
    const char* what;
    fs::path target;
    std::function<void(const fs::path&)> write;  // writes `target` as the program does
  };
  const fs::path state = state_dir();
  const fs::path config = config_dir();
  const fs::path cache = cache_dir();
  const Writer writers[] = {
      {"log", state / "app.log",
       [](const fs::path& p) {
         if (log::to_file(p)) log::warning("attacker text");
         log::to_stderr();
       }},
      {"settings", config / "settings.json",
       [](const fs::path& p) { (void)write_atomic(p, "{}", "st-", ""); }},
      {"snapshot", state / "last-build.json",
       [](const fs::path& p) { (void)write_atomic(p, "{}", "snap-", ".tmp"); }},
      {"boot stamp", state / "boot.stamp",
       [](const fs::path& p) { (void)write_atomic(p, "1", "boot-", ".tmp"); }},
      {"scan cache", cache / "scan-cache.json",
       [](const fs::path& p) {
         platform::TempFileWriter w(p.parent_path(), "sc-", ".tmp");
         (void)w.write("{}");
         (void)w.commit(p);
       }},
      {"new file", state / "vr-dl-1-abcdef",
       [](const fs::path& p) {
         if (std::FILE* f = platform::create_new(p)) {
           std::fputs("x", f);
           std::fclose(f);
         }
       }},
  };
  for (const auto& w : writers) {
    for (const bool hard : {false, true}) {
      std::ofstream(victim, std::ios::binary | std::ios::trunc) << original;
      std::error_code ec;
      fs::remove(w.target, ec);
      if (hard)
        fs::create_hard_link(victim, w.target);
      else
        fs::create_symlink(victim, w.target);
      w.write(w.target);
      EXPECT_EQ(read_file(victim).value_or(""), original) << w.what << (hard ? " (hard link)" : " (link)");
      fs::remove(w.target, ec);
    }
  }
  // The log refused its planted file: it stayed on standard error.
  EXPECT_TRUE(log::current_file().empty());
}

TEST(CarryOver, MovesWhatTheNewPlaceLacksAndKeepsNewerFiles) {
  Session s;
  const fs::path old = s.home.home() / "Vireon";
  const fs::path config = config_dir(), state = state_dir(), cache = cache_dir();
  // Nothing there: nothing done.
  {
    const CarryOver r = carry_over(old, config, state, cache);
    EXPECT_TRUE(r.moved.empty());
    EXPECT_FALSE(r.removed_old);
  }
  // Old only: every file moves to its folder and the emptied folder goes.
  fs::create_directories(old);
  for (const char* f : {"settings.json", "custom-pricing.json", "last-build.json", "scan-cache.json"})
    std::ofstream(old / f) << "old " << f;
  {
    const CarryOver r = carry_over(old, config, state, cache);
    EXPECT_EQ(r.moved.size(), 4u);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_TRUE(r.removed_old);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(read_file(config / "settings.json").value_or(""), "old settings.json");
    EXPECT_EQ(read_file(config / "custom-pricing.json").value_or(""), "old custom-pricing.json");
    EXPECT_EQ(read_file(state / "last-build.json").value_or(""), "old last-build.json");
    EXPECT_EQ(read_file(cache / "scan-cache.json").value_or(""), "old scan-cache.json");
  }
  // Both: the new place's files stay, the old ones too (with the folder); what is missing moves.
  fs::create_directories(old);
  std::ofstream(old / "settings.json") << "older";
  std::ofstream(old / "app.log") << "not ours to move";
  fs::remove(state / "last-build.json");
  std::ofstream(old / "last-build.json") << "old snapshot";
  {
    const CarryOver r = carry_over(old, config, state, cache);
    EXPECT_EQ(r.moved.size(), 1u);
    EXPECT_FALSE(r.removed_old);
    EXPECT_EQ(read_file(config / "settings.json").value_or(""), "old settings.json");
    EXPECT_EQ(read_file(old / "settings.json").value_or(""), "older");
    EXPECT_EQ(read_file(state / "last-build.json").value_or(""), "old snapshot");
  }
  // An old folder that cannot be changed: the file is copied, the old one stays.
  fs::remove(config / "settings.json");
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_exec);
  {
    const CarryOver r = carry_over(old, config, state, cache);
    EXPECT_EQ(r.moved.size(), 1u);
    EXPECT_EQ(read_file(config / "settings.json").value_or(""), "older");
    EXPECT_EQ(mode_of(config / "settings.json"), 0600u);
    if (!testing::permissions_bypassed()) {
      EXPECT_TRUE(fs::exists(old / "settings.json"));
    }
  }
  fs::permissions(old, fs::perms::owner_all);
  // A link in the old folder is not followed.
  fs::remove(config / "custom-pricing.json");
  std::ofstream(s.home.root() / "elsewhere.json") << "not the user's prices";
  fs::create_symlink(s.home.root() / "elsewhere.json", old / "custom-pricing.json");
  EXPECT_TRUE(carry_over(old, config, state, cache).moved.empty());
  EXPECT_FALSE(fs::exists(config / "custom-pricing.json"));
}
#endif

}  // namespace
}  // namespace vireon::core
