// The scan cache store: fingerprints, the entry rules, the file it keeps across restarts, what a
// broken file gives, and saving through failures and kills.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/cache/scan_cache.hpp"
#include "core/files.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/special_files.hpp"

namespace vireon::collect {
namespace {

namespace sc = scan_cache;

// A fresh home with the store following it, as after a restart.
class ScanCache : public ::testing::Test {
 protected:
  // The fixture home is a member and so exists before this runs. The restart makes the store
  // forget what an earlier test left in memory and start from this home's folder.
  void SetUp() override { sc::testing::restart(); }
  void TearDown() override {
    // The hook goes first because a lambda set by a test may hold references to that test's
    // locals, which are gone by now.
    sc::testing::set_fault_hook({});
    sc::testing::restart();
  }
  fs::path file() const { return home.local() / "Vireon" / "scan-cache.json"; }
  // A missing file reads as a marker that no saved JSON can equal, so comparisons against it fail
  // plainly instead of throwing.
  std::string text() const { return core::read_file(file()).value_or("<none>"); }
  // The restart after writing is what makes the content count: a store already held in memory
  // would not look at the file again.
  void write_file(const std::string& content) const {
    fs::create_directories(file().parent_path());
    home.write(file(), content);
    sc::testing::restart();
  }
  // Temporary files are told apart by the prefix "sc-", which scan-cache.json does not match
  // because its third letter is "a". The folder has to exist, since the directory iterator throws
  // otherwise.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(file().parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("sc-")) out.push_back(name);
    }
    return out;
  }
  testing::FixtureHome home;
};

// Sets the first ten fields and leaves the last four at their defaults, which the saved text below
// shows as 0, "", 0 and null. Different sessions give records that compare unequal.
RecordTuple rec(std::string session, std::int64_t inp = 1) {
  return {"claude-code", "2026-01-02", std::move(session), "m", inp, 2, 3, 4, 5, "k"};
}

TEST(Fingerprint, IgnoresOrderAndSeesEveryValue) {
  const std::vector<sc::Triple> base = {{"a", 1, 2}, {"b", 3, 4}};
  const std::string fp = sc::fingerprint(base);
  // A pinned digest guards the format itself: if the way triples are hashed changed, fingerprints
  // kept in existing cache files would stop matching and those sources would be scanned again.
  EXPECT_EQ(fp, "3bb1103a6e792da6233c73e4f3330b8b9968bb68");
  EXPECT_EQ(sc::fingerprint({{"b", 3, 4}, {"a", 1, 2}}), fp);
  const std::vector<std::vector<sc::Triple>> changed = {
      {{"a", 9, 2}, {"b", 3, 4}},              // a time
      {{"a", 1, 2}, {"b", 3, 5}},              // a size
      {{"a2", 1, 2}, {"b", 3, 4}},             // a path
      {{"a", 1, 2}},                           // a file gone
      {{"a", 1, 2}, {"b", 3, 4}, {"b", 3, 4}}  // a file listed twice counts twice
  };
  // The printed size tells apart the case with a file gone (1) and the one with a double (3); the
  // other three cases have size 2.
  for (const auto& c : changed) EXPECT_NE(sc::fingerprint(c), fp) << c.size();
  // An empty list still has a fixed fingerprint of full length, so a source without files can be
  // cached like another.
  EXPECT_EQ(sc::fingerprint({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // Bytes that are no UTF-8 count as "?".
  EXPECT_EQ(sc::fingerprint({{"\xff", -1, -1}}), "c9058f0b9307287fe57a0ff4657fc6de9add5533");
}

TEST_F(ScanCache, FileEntriesResolveLinksAndMarkWhatCannotBeExamined) {
  VIREON_SKIP_WITHOUT_LINKS();
  const fs::path real = home.write("logs/a.jsonl", "12345");
  fs::create_directory_symlink(home.home() / "logs", home.home() / "alias");
  fs::create_symlink(real, home.home() / "file-link.jsonl");
  // The four paths cover a link in the middle of a path, a path that does not exist, a link as the
  // last part and the plain file. Results keep the order and the number of the inputs, with no
  // merging of duplicates.
  const auto triples = sc::file_entries({(home.home() / "alias" / "a.jsonl").string(), "/no/such/file",
                                         (home.home() / "file-link.jsonl").string(), real.string()});
  ASSERT_EQ(triples.size(), 4U);
  // The expected path is made canonical too, because the temporary home may itself lie behind a
  // link.
  EXPECT_EQ(triples[0].path, fs::canonical(real).string());
  EXPECT_EQ(triples[0].size, 5);
  EXPECT_GT(triples[0].mtime_ns, 0);
  // What cannot be examined keeps its path as given, with -1 for both numbers. It still takes part
  // in the fingerprint, so the file appearing later changes the fingerprint.
  EXPECT_EQ(triples[1], (sc::Triple{"/no/such/file", -1, -1}));
  // A link to a file counts as the file it points to; the plain file as itself, the same triple.
  EXPECT_EQ(triples[2], triples[0]);
  EXPECT_EQ(triples[3], triples[0]);
}

TEST_F(ScanCache, RecordsAndVerdictExcludeEachOtherAndNeedTheirFingerprint) {
  sc::put_records("src", "fp1", {rec("s")});
  EXPECT_EQ(sc::get_records("src", "fp1"), std::vector<RecordTuple>{rec("s")});
  EXPECT_EQ(sc::get_records("src", "fp2"), std::nullopt);
  EXPECT_TRUE(sc::get_records("src", "fp1"));  // a wrong guess does not remove it
  // A source holds either records or a verdict. Storing the verdict drops the records even though
  // the fingerprint is the same.
  sc::remember_verdict("src", "本机无可用用量", "fp1");
  EXPECT_EQ(sc::get_records("src", "fp1"), std::nullopt);
  EXPECT_EQ(sc::get_verdict("src", "fp1"), "本机无可用用量");
  EXPECT_EQ(sc::get_verdict("src", "fp2"), std::nullopt);
  sc::put_records("src", "fp3", {});
  EXPECT_EQ(sc::get_verdict("src", "fp1"), std::nullopt);
  // An empty record list is a real hit, meaning the scan found nothing, and must stay distinct
  // from nullopt, which means there is no usable entry.
  EXPECT_EQ(sc::get_records("src", "fp3"), std::vector<RecordTuple>{});
  sc::remember_verdict("other", "note", "x");
  sc::forget("src");
  sc::forget("other");
  EXPECT_EQ(sc::get_records("src", "fp3"), std::nullopt);
  EXPECT_EQ(sc::get_verdict("other", "x"), std::nullopt);
  const sc::Stats st = sc::stats();
  EXPECT_EQ(st.sources + st.verdicts, 0U);
}

TEST_F(ScanCache, EverythingSurvivesARestartExactly) {
  // The note is not part of the record tuple, so it is lost in rec_tuple, before the store sees
  // the record. The comparison after the restart clears it for that reason.
  R noted = rec_obj(rec("会话", 7));
  noted.note = "lost on the way";
  // Picks values that are easy to damage in JSON: quotes, backslashes, a newline, a control
  // character, an empty text, the largest 64-bit integer and 0.1. The second to last field is 9,
  // equal to the cache write count, which is the highest value the loader accepts there.
  const RecordTuple odd{"a\"b\\c\n", "unknown",     "",           "模型", 0,  9, 0, INT64_MAX, 0,
                        "\x01",      1'700'000'000, "项目 \"x\"", 9,      0.1};
  sc::put_records("Claude Code", "fp", {rec_tuple(noted), odd});
  sc::remember_verdict("DSH", "超出上限", "fp2");
  sc::remember_verdict("say \"hi\"\\", "a\\\"b", "fp3");  // escapes in keys and texts
  // The time has nanoseconds and is far above 2^53, so passing it through a double would change
  // its last digits.
  sc::put_file("/x/a.jsonl", 1'700'000'000'123'456'789, 42, 3, {rec("f")}, std::string(64, 'a'),
               R"({"open":[1,2],"tail":"x"})");
  sc::put_file("/x/b.jsonl", 5, 0, 0, {}, std::nullopt);
  ASSERT_TRUE(sc::save());
  EXPECT_EQ(sc::LAST_ERROR(), std::nullopt);
  const std::string saved = text();
  EXPECT_TRUE(saved.starts_with(R"({"fmt":9,"sources":{"Claude Code":{"fp":"fp",)")) << saved;
  // Records are stored as arrays of fourteen values in fixed order, and text outside ASCII is
  // written as it is, not as escapes.
  EXPECT_NE(saved.find(R"("recs":[["claude-code","2026-01-02","会话","m",7,2,3,4,5,"k",0,"",0,null],)"),
            std::string::npos);
  // A hash that is not given is written as null, while a state that is not given leaves no member
  // at all.
  EXPECT_NE(saved.find(R"("/x/b.jsonl":{"m":5,"s":0,"n":0,"ph":null,"recs":[]})"), std::string::npos);
  // The writer puts no space after colons. None of the texts stored above contains a colon with a
  // space, so a match could come only from the layout.
  EXPECT_EQ(saved.find(": "), std::string::npos);

  sc::testing::restart();
  const auto recs = sc::get_records("Claude Code", "fp");
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 2U);
  EXPECT_EQ(rec_obj((*recs)[0]), [&] {
    R r = noted;
    r.note.clear();
    return r;
  }());
  EXPECT_EQ((*recs)[1], odd);
  EXPECT_EQ(sc::get_verdict("DSH", "fp2"), "超出上限");
  EXPECT_EQ(sc::get_verdict("say \"hi\"\\", "fp3"), "a\\\"b");
  const auto f = sc::get_file("/x/a.jsonl");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->m, 1'700'000'000'123'456'789);
  EXPECT_EQ(f->s, 42);
  EXPECT_EQ(f->n, 3);
  EXPECT_EQ(f->ph, std::string(64, 'a'));
  EXPECT_EQ(f->state, R"({"open":[1,2],"tail":"x"})");
  EXPECT_EQ(f->recs, std::vector<RecordTuple>{rec("f")});
  EXPECT_EQ(sc::get_file("/x/b.jsonl")->ph, std::nullopt);
  const sc::Stats st = sc::stats();
  EXPECT_EQ(st.sources, 1U);
  EXPECT_EQ(st.verdicts, 2U);
  EXPECT_EQ(st.files, 2U);
  // Counts the two records under the source; the one kept in the file entry is not added.
  EXPECT_EQ(st.records, 2U);
  EXPECT_EQ(st.bytes, saved.size());
  // Loaded entries are written back as they were read.
  sc::put_records("Codex", "fp", {});
  ASSERT_TRUE(sc::save());
  // Adding and removing an entry forces two real writes, since an unchanged store would skip them.
  // The last text must equal the first byte for byte, so loaded entries keep their order,
  // fingerprints and times.
  sc::forget("Codex");
  ASSERT_TRUE(sc::save());
  EXPECT_EQ(text(), saved);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ScanCache, EntriesThatCannotBeWrittenAsUtf8AreNotStored) {
  sc::put_file("/x/a", 1, 1, 1, {rec("ok")}, std::nullopt);
  // The refused entry takes the earlier one with it. Keeping the old entry would leave data for a
  // path whose newer scan could not be stored.
  sc::put_file("/x/a", 1, 1, 1, {rec("bad\xff")}, std::nullopt);
  EXPECT_EQ(sc::get_file("/x/a"), std::nullopt);  // the old entry does not stay either
  sc::put_file("/x/\xfe", 1, 1, 1, {rec("ok")}, std::nullopt);
  // The state is put into the file as raw JSON, so a text that does not parse would break the
  // whole file and is refused at the door.
  sc::put_file("/x/c", 1, 1, 1, {}, std::nullopt, "{not json");
  // A lead byte without its continuation byte, a cut-off UTF-8 sequence.
  sc::put_records("src", "fp", {rec("\xc3")});
  ASSERT_TRUE(sc::save());
  sc::testing::restart();
  EXPECT_EQ(sc::stats().files + sc::stats().sources, 0U);
  // Refused entries do not fail the save: it succeeds and writes the frame with three empty
  // sections.
  EXPECT_EQ(text(), R"({"fmt":9,"sources":{},"verdicts":{},"files":{}})");
}

TEST_F(ScanCache, BrokenFilesGiveAnEmptyStore) {
  // The valid text that the truncated case is cut from. Taking off three characters removes the
  // last empty object and the closing brace.
  const std::string good =
      R"({"fmt":9,"sources":{"s":{"fp":"f","saved_at":1,"recs":[["a","d","s","m",1,2,3,4,5,"k",0,"",0,null]]}},"verdicts":{},"files":{}})";
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 3)},
      {"not JSON", "fmt=8"},
      {"not UTF-8", R"({"fmt":9,"sources":{"s)"
                    "\xff"
                    R"(":{"fp":"f","recs":[]}}})"},
      {"not an object", "[8]"},
      {"another fmt", R"({"fmt":7,"sources":{"s":{"fp":"f","saved_at":1,"recs":[]}}})"},
      {"fmt as text", R"({"fmt":"8","sources":{"s":{"fp":"f","saved_at":1,"recs":[]}}})"},
      {"no fmt", R"({"sources":{"s":{"fp":"f","saved_at":1,"recs":[]}}})"},
  };
  for (const auto& c : cases) {
    write_file(c.content);
    EXPECT_EQ(sc::get_records("s", "f"), std::nullopt) << c.what;
    EXPECT_EQ(sc::stats().sources, 0U) << c.what;
  }
  // The control case: the same lookup succeeds on the intact text, so the misses above come from
  // the content and not from the key or the path.
  write_file(good);
  EXPECT_EQ(sc::get_records("s", "f")->size(), 1U);
  // A file of another version is replaced by a fresh one at the next save.
  write_file(R"({"fmt":7,"sources":{},"verdicts":{},"files":{}})");
  // Nothing was put since the restart, yet the file is written. A rejected file leaves the store
  // due for saving, unlike a loaded one.
  ASSERT_TRUE(sc::save());
  EXPECT_EQ(text(), R"({"fmt":9,"sources":{},"verdicts":{},"files":{}})");
}

TEST_F(ScanCache, WrongTypedEntriesAreAbsentAndTheirNeighboursStay) {
  // Fills the four late fields as well. The value 2 near the end equals the cache write count, the
  // upper limit, while the entry hour_over_write has 3 against 2 and is dropped.
  const std::string r14 = R"(["a","d","s","m",1,2,3,4,5,"k",1700000000,"/p",2,0.25])";
  // One valid entry stands among broken ones, which mostly differ from it in a single point, such
  // as 13 or 15 values instead of 14. The name "both" is valid in two sections at once.
  write_file(
      R"({"fmt":9,"sources":{)"
      R"("ok":{"fp":"f","saved_at":1,"recs":[)" +
      r14 +
      R"(]},)"
      R"("str":{"fp":"f","saved_at":1,"recs":"[]"},)"
      R"("short":{"fp":"f","saved_at":1,"recs":[["a","d","s","m",1,2,3,4,5,"k",0,"",0]]},)"
      R"("long":{"fp":"f","saved_at":1,"recs":[["a","d","s","m",1,2,3,4,5,"k",0,"",0,null,"x"]]},)"
      R"("neg":{"fp":"f","saved_at":1,"recs":[["a","d","s","m",-1,2,3,4,5,"k",0,"",0,null]]},)"
      R"("textcount":{"fp":"f","saved_at":1,"recs":[["a","d","s","m","1",2,3,4,5,"k",0,"",0,null]]},)"
      R"("textcost":{"fp":"f","saved_at":1,"recs":[["a","d","s","m",1,2,3,4,5,"k",0,"",0,"1"]]},)"
      R"("negcost":{"fp":"f","saved_at":1,"recs":[["a","d","s","m",1,2,3,4,5,"k",0,"",0,-1]]},)"
      R"("hour_over_write":{"fp":"f","saved_at":1,"recs":[["a","d","s","m",1,2,3,4,5,"k",0,"",3,null]]},)"
      R"("textproject":{"fp":"f","saved_at":1,"recs":[["a","d","s","m",1,2,3,4,5,"k",0,7,0,null]]},)"
      R"("nofp":{"saved_at":1,"recs":[]},)"
      R"("both":{"fp":"f","saved_at":1,"recs":[]},)"
      R"("num":5},)"
      R"("verdicts":{"v":{"note":"n","saved_at":1,"fp":"f"},"vbad":{"note":3,"fp":"f"},)"
      R"("both":{"note":"n","saved_at":1,"fp":"f"}},)"
      R"("files":{"/ok":{"m":1,"s":2,"n":1,"ph":null,"recs":[)" +
      r14 +
      R"(]},)"
      R"("/negsize":{"m":1,"s":-2,"n":1,"ph":null,"recs":[]},)"
      R"("/phnum":{"m":1,"s":2,"n":1,"ph":5,"recs":[]},)"
      R"("/norecs":{"m":1,"s":2,"n":1,"ph":null}}})");
  const auto ok = sc::get_records("ok", "f");
  ASSERT_TRUE(ok && ok->size() == 1);
  EXPECT_EQ((*ok)[0].ts, 1700000000);
  EXPECT_EQ((*ok)[0].project, "/p");
  EXPECT_EQ((*ok)[0].cw_1h, 2);
  EXPECT_EQ((*ok)[0].tool_cost, 0.25);
  for (const char* key : {"str", "short", "long", "neg", "textcount", "textcost", "negcost",
                          "hour_over_write", "textproject", "nofp", "both", "num"})
    EXPECT_EQ(sc::get_records(key, "f"), std::nullopt) << key;
  EXPECT_EQ(sc::get_verdict("v", "f"), "n");
  EXPECT_EQ(sc::get_verdict("vbad", "f"), std::nullopt);
  // A source cannot have records and a verdict, so a name found in both sections loses both;
  // neither side is preferred.
  EXPECT_EQ(sc::get_verdict("both", "f"), std::nullopt);
  EXPECT_TRUE(sc::get_file("/ok"));
  for (const char* path : {"/negsize", "/phnum", "/norecs"})
    EXPECT_EQ(sc::get_file(path), std::nullopt) << path;
  const sc::Stats st = sc::stats();
  EXPECT_EQ(st.sources, 1U);
  EXPECT_EQ(st.files, 1U);

  // Members of the wrong type count as missing.
  write_file(
      R"({"fmt":9,"sources":[],"verdicts":null,"files":{"/ok":{"m":1,"s":2,"n":1,"ph":null,"recs":[]}}})");
  EXPECT_EQ(sc::stats().files, 1U);
}

TEST_F(ScanCache, AFailedReplaceIsRetriedOnce) {
  int calls = 0;
  // The hook is called before a step with the attempt's number and the step's name. Returning a
  // text makes that step fail with it, and returning nullopt lets it go on.
  sc::testing::set_fault_hook([&](int attempt, const char* step) -> std::optional<std::string> {
    ++calls;
    if (attempt == 1 && std::string(step) == "replace") return "disk full";
    return std::nullopt;
  });
  sc::put_records("src", "fp", {rec("s")});
  EXPECT_TRUE(sc::save());
  EXPECT_EQ(sc::LAST_ERROR(), std::nullopt);
  // Shows that the hook was really reached; otherwise the success above would say nothing about a
  // retry.
  EXPECT_GT(calls, 0);
  // The first attempt had already written its temporary file when its replace failed, so that file
  // must have been removed.
  EXPECT_TRUE(leftovers().empty());
  sc::testing::restart();
  EXPECT_TRUE(sc::get_records("src", "fp"));
}

TEST_F(ScanCache, TwoFailuresKeepTheOldFileAndTheNextSaveTriesAgain) {
  sc::put_records("old", "fp", {rec("s")});
  ASSERT_TRUE(sc::save());
  const std::string old = text();
  for (const char* failing : {"write", "replace"}) {
    sc::testing::set_fault_hook([failing](int attempt, const char* step) -> std::optional<std::string> {
      if (std::string(step) == failing) return "attempt " + std::to_string(attempt);
      return std::nullopt;
    });
    sc::put_records("new", "fp", {rec("t")});
    EXPECT_FALSE(sc::save()) << failing;
    // The message carries the second attempt's cause; the first one is not reported once the retry
    // has failed too.
    EXPECT_EQ(sc::LAST_ERROR(), "重试替换也失败: attempt 2") << failing;
    EXPECT_EQ(text(), old) << failing;
    EXPECT_TRUE(leftovers().empty()) << failing;
  }
  sc::testing::set_fault_hook({});
  EXPECT_TRUE(sc::save());  // the store was not marked saved: it goes out whole now
  EXPECT_EQ(sc::LAST_ERROR(), std::nullopt);
  sc::testing::restart();
  EXPECT_TRUE(sc::get_records("new", "fp"));
}

TEST_F(ScanCache, AFolderThatCannotBeWrittenCostsOnlyTheSave) {
  sc::put_records("src", "fp", {rec("s")});
  ASSERT_TRUE(sc::save());
  const std::string old = text();
  // Changes the store after the good save, because an unchanged one would return true without
  // touching the folder.
  sc::put_records("src", "fp2", {rec("t")});
  // No temporary file can be made there: a folder without write access, or, for the superuser who
  // writes anywhere, a plain file where the folder was.
  const fs::path dir = file().parent_path(), aside = home.local() / "aside";
  const bool root = vireon::testing::permissions_bypassed();
  if (root) {
    fs::rename(dir, aside);
    home.write(dir, "not a folder");
  } else {
    // Read and execute still allow listing and entering the folder, but creating a file in it
    // fails.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(sc::save());
  // The error is copied and the folder put back before the first assertion that can end the test,
  // so the later reads of the file work and the home is left as it was.
  const auto err = sc::LAST_ERROR();
  if (root) {
    fs::remove(dir);
    fs::rename(aside, dir);
  } else {
    fs::permissions(dir, fs::perms::owner_all);
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("重试替换也失败: cannot create temporary file")) << *err;
  EXPECT_EQ(text(), old);
  EXPECT_TRUE(sc::get_records("src", "fp2"));  // the store in memory is untouched
  EXPECT_TRUE(sc::save());
  EXPECT_EQ(sc::LAST_ERROR(), std::nullopt);
  EXPECT_NE(text(), old);
}

TEST_F(ScanCache, AnUnchangedStoreIsNotWrittenAgain) {
  sc::put_records("src", "fp", {rec("s")});
  ASSERT_TRUE(sc::save());
  // A write would now fail at its first step, so a save that returns true proves that none was
  // tried.
  sc::testing::set_fault_hook(
      [](int, const char*) -> std::optional<std::string> { return "must not write"; });
  EXPECT_TRUE(sc::save());
  sc::get_records("src", "fp");
  // Neither a lookup nor forgetting an unknown source marks the store as changed.
  sc::forget("absent");
  EXPECT_TRUE(sc::save());
  fs::remove(file());
  EXPECT_FALSE(sc::save());  // a file that went away is written again
}

// A kill at any step of a save leaves the previous file whole.
TEST_F(ScanCache, AKillDuringSaveLeavesTheOldFileWhole) {
  // In this style the child process runs the test binary again up to the death statement instead
  // of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Large enough for the writer to hand over several chunks.
  for (int i = 0; i < 6000; ++i)
    sc::put_file("/f/" + std::to_string(i), i, i, 1, {rec(std::string(300, 'x'))}, {});
  sc::put_records("src", "old", {rec("s")});
  ASSERT_TRUE(sc::save());
  const std::string old = text();
  // Gives the save something to write; without a change it would return before reaching the steps
  // below.
  sc::put_records("src", "new", {rec("t")});
  // Names a step and which of its calls ends the process. The second "write" exists only when the
  // text goes out in more than one chunk, hence the 6000 entries with 300-character sessions,
  // about 1.8 MB.
  const struct {
    const char* step;
    int nth;
  } kills[] = {{"create", 1}, {"write", 1}, {"write", 2}, {"replace", 1}};
  for (const auto& k : kills) {
    EXPECT_EXIT(
        {
          int seen = 0;
          sc::testing::set_fault_hook([&](int, const char* step) -> std::optional<std::string> {
            // _Exit runs no destructors and no exit handlers, so no cleanup code can tidy up, as
            // in a real kill. Code 9 differs from the 0 used when the save finishes, so a step
            // that is not reached fails the test.
            if (std::string(step) == k.step && ++seen == k.nth) std::_Exit(9);
            return std::nullopt;
          });
          sc::save();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(9), "")
        << k.step << k.nth;
    EXPECT_EQ(text(), old) << k.step << k.nth;
  }
}

}  // namespace
}  // namespace vireon::collect
