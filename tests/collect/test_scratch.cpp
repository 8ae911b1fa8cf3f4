// The scratch objects that scan threads reuse from file to file: which borrow gets the thread's
// object, when it is freed, and many scan threads ending one after another after using them.

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/job/file_pool.hpp"
#include "collect/job/scratch.hpp"
#include "collect/logs/jsonl.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {
namespace {

struct Counted {
  static inline std::atomic<int> alive{0};
  int uses = 0;
  Counted() { ++alive; }
  ~Counted() { --alive; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

TEST(Scratch, AScopeLendsOneObjectPerKindAndFreesItWhenItEnds) {
  ASSERT_EQ(Counted::alive, 0);
  {
    const ScratchScope scope;
    const Counted* first = nullptr;
    {
      const Scratch<Counted> a;
      EXPECT_TRUE(a.reused());
      a->uses = 1;
      first = &*a;
      // A second borrow of the same kind while the first is held (a callback reading another
      // file) gets an object of its own, freed with it.
      {
        const Scratch<Counted> b;
        EXPECT_FALSE(b.reused());
        EXPECT_NE(&*b, first);
        EXPECT_EQ(b->uses, 0);
        EXPECT_EQ(Counted::alive, 2);
      }
      EXPECT_EQ(Counted::alive, 1);
    }
    EXPECT_EQ(Counted::alive, 1) << "the scope keeps its object between borrows";
    {
      const ScratchScope inner;  // the thread has a scope: this one does nothing
      const Scratch<Counted> again;
      EXPECT_TRUE(again.reused());
      EXPECT_EQ(&*again, first);
      EXPECT_EQ(again->uses, 1);
    }
    EXPECT_EQ(Counted::alive, 1) << "an inner scope frees nothing";
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(Scratch, WithoutAScopeEachBorrowHasItsOwnAndThreadsNeverShare) {
  {
    const Scratch<Counted> a;
    EXPECT_FALSE(a.reused());
    EXPECT_EQ(Counted::alive, 1);
  }
  EXPECT_EQ(Counted::alive, 0);

  // Each thread's scope lends its own object, and it is gone once the thread's function returns.
  std::vector<const Counted*> seen(4, nullptr);
  std::atomic<int> arrived{0};
  {
    std::vector<std::jthread> threads;
    for (std::size_t k = 0; k < seen.size(); ++k) {
      threads.emplace_back([&, k] {
        const ScratchScope scope;
        const Scratch<Counted> c;
        seen[k] = &*c;
        ++arrived;
        while (arrived.load() < static_cast<int>(seen.size())) std::this_thread::yield();
      });
    }
  }
  EXPECT_EQ(Counted::alive, 0);
  for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_NE(seen[k], seen[0]);
}

// Every round starts the per-file pool's threads afresh; each thread reads logs through the reused
// line and parser buffers of the scanners and the line reader, then ends. Buffers freed after the
// system released the thread's own storage (as a thread-local object's can be on Windows) crash
// this as the threads end.
TEST(Scratch, ManyScanThreadsEndOneAfterAnother) {
  const fs::path fixtures = VIREON_FIXTURES;
  const fs::path claude = fixtures / "claude/home/.claude/projects/-home-dev-app/3f2c9a1e-session.jsonl";
  const fs::path codex =
      fixtures / "codex/home/.codex/sessions/2025/03/02/rollout-2025-03-02T09-00-00-5e1d.jsonl";
  const fs::path wbai = fixtures / "workbuddy_ai/home/.workbuddy-ai/projects/shop/e8a0.jsonl";
  auto line_count = [](const fs::path& p) {
    RecordTuple t;
    for_each_line(p, [&](std::string_view) { ++t.inp; });
    return std::vector<RecordTuple>{t};
  };
  const std::vector<std::vector<RecordTuple>> want = {claude_file(claude), codex_file(codex), wbai_file(wbai),
                                                      line_count(claude)};
  for (const auto& w : want) ASSERT_FALSE(w.empty());
  ASSERT_GT(want[3][0].inp, 1);

  constexpr int ROUNDS = 400;
  constexpr std::size_t FILES = 32;
  int wrong = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    parse_in_order(
        FILES,
        [&](std::size_t i) {
          switch (i % want.size()) {
            case 0:
              return claude_file(claude);
            case 1:
              return codex_file(codex);
            case 2:
              return wbai_file(wbai);
            default:
              return line_count(claude);
          }
        },
        [&](std::size_t i, std::vector<RecordTuple>&& got) {
          if (got != want[i % want.size()]) ++wrong;
        });
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace vireon::collect
