// DSH: ~/.dsh/sessions/<session>/*.zstd, one record per compressed session file.
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "collect/job/scratch.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"

namespace vireon::collect {

namespace {

constexpr const char* SOURCE_KEY = "dsh";

// The most one session file may decode to. A session of real use stays far below it; a small file
// that claims gigabytes (a compression bomb) is given up at this point instead of decoded whole.
constexpr std::uint64_t MAX_DECODED = std::uint64_t{256} << 20;

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

// Streams the first zstd frame of an open file. Decoding stops where that frame ends; a broken
// frame, input that ends before the frame does, or more than MAX_DECODED bytes is a failure.
class FrameReader {
 public:
  explicit FrameReader(const platform::FileHandle& file)
      : file_(file), in_buf_(ZSTD_DStreamInSize()), dctx_(ZSTD_createDCtx()) {}

  std::ptrdiff_t fill(char* dst, std::size_t cap) {
    if (!dctx_) return -1;
    ZSTD_outBuffer out{dst, cap, 0};
    while (out.pos < out.size && !done_) {
      const std::size_t before = out.pos;
      const std::size_t ret = ZSTD_decompressStream(dctx_.get(), &out, &in_);
      if (ZSTD_isError(ret)) return -1;
      if (ret == 0) {
        done_ = true;  // the first frame is complete: whatever follows is not read
        break;
      }
      if (in_.pos == in_.size && out.pos == before) {
        const std::ptrdiff_t got = platform::read_some(file_, in_buf_.data(), in_buf_.size());
        if (got <= 0) return -1;  // read failure, or the file ends inside the frame
        in_ = ZSTD_inBuffer{in_buf_.data(), static_cast<std::size_t>(got), 0};
      }
    }
    decoded_ += out.pos;
    if (decoded_ > MAX_DECODED) {
      too_big_ = true;
      return -1;
    }
    return static_cast<std::ptrdiff_t>(out.pos);
  }

  bool too_big() const noexcept { return too_big_; }

 private:
  const platform::FileHandle& file_;
  std::vector<char> in_buf_;
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool done_ = false;
  bool too_big_ = false;
  std::uint64_t decoded_ = 0;
};

// What the scan passed over, for the source's notes.
struct DshSkips {
  std::int64_t too_big = 0;     // files that decode to more than MAX_DECODED
  std::int64_t long_lines = 0;  // lines longer than MAX_LINE
};

// ASCII white space, as a byte line is trimmed before it is read as JSON.
std::string_view trim_ascii(std::string_view s) noexcept {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

struct DshScratch {
  logscan::LineSplitter splitter;
  logscan::LineParser parser;
  std::string model_text;
};

// One session file: its record, or nothing when it holds no usage or cannot be decoded.
std::optional<R> dsh_file(const fs::path& path, DshSkips& skips) {
  using namespace logscan;
  static constexpr std::string_view LINE_KEYS[] = {"type", "data", "time"};
  static constexpr std::string_view DATA_KEYS[] = {"usage", "model", "time"};
  static constexpr std::string_view USAGE_KEYS[] = {"inputTokens", "outputTokens", "cacheReadTokens"};
  const Scratch<DshScratch> borrowed;
  DshScratch& sc = *borrowed;

  const platform::FileHandle file = open_log(path);
  if (!file) return std::nullopt;

  std::optional<std::string> date;  // fixed by the first line that parses, whatever it holds
  std::string model = "unknown";
  bool used = false;
  std::int64_t inp = 0, out = 0, cr = 0;
  auto on_line = [&](std::string_view raw) {
    std::string_view line = trim_ascii(raw);
    if (line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF") line = trim_ascii(line.substr(3));
    if (line.empty()) return;
    if (date) {
      // Once the date is fixed only usage lines matter.
      if (!looks_like_object(line)) return;
      LineProbe probe(line);
      if (!probe.may_hold("assistant/message") || !probe.may_hold("usage")) return;
    }
    Element root;
    if (!sc.parser.parse(line, root, false)) return;
    Found top[3];
    Found data[3];
    if (Object obj; root.get_object().get(obj) == simdjson::SUCCESS) {
      members(obj, LINE_KEYS, top);
      if (is_object(top[1])) members(as_object(top[1]), DATA_KEYS, data);
    }
    if (!date) date = date_of(is_empty(top[2]) ? data[2] : top[2]);
    if (!text_is(top[0], "assistant/message") || !is_object(data[0])) return;
    if (!is_empty(data[1])) {
      assign_text(sc.model_text, data[1]);
      assign_model(model, sc.model_text);
    }
    Found use[3];
    members(as_object(data[0]), USAGE_KEYS, use);
    // Input and output are per request; the cache read is a running total of the session, so
    // only its largest value counts.
    inp = add_sat(inp, count_of(use[0]));
    out = add_sat(out, count_of(use[1]));
    cr = std::max(cr, count_of(use[2]));
    used = true;
  };
  FrameReader frame(file);
  const bool ok = sc.splitter.run([&frame](char* dst, std::size_t cap) { return frame.fill(dst, cap); },
                                  Ends::lf_only, false, on_line);
  skips.long_lines += static_cast<std::int64_t>(sc.splitter.long_lines_dropped());
  if (frame.too_big()) ++skips.too_big;
  sc.splitter.shrink();
  sc.parser.shrink();
  if (!ok || !used) return std::nullopt;
  const std::string session = core::path_text(path.parent_path().filename());
  return make_r("dsh", date.value_or("unknown"), session, model, {inp, 0, cr, out, 0}, {}, "dsh:" + session);
}

}  // namespace

ScanResult scan_dsh() {
  const fs::path root = HOME() / ".dsh" / "sessions";
  ScanMeta meta = ScanMeta::object();
  if (!logscan::is_folder(root)) {
    meta["说明"] = "目录不存在";
    return {{}, std::move(meta)};
  }
  const auto files = logscan::walk_files(root, ".zstd");
  if (files.empty()) {
    meta["说明"] = "无 zstd 会话文件";
    return {{}, std::move(meta)};
  }
  std::vector<R> recs;
  DshSkips skips;
  for (const fs::path& f : files) {
    if (auto r = dsh_file(f, skips)) recs.push_back(std::move(*r));
  }
  meta["库"] = core::path_text(root);
  meta["会话文件"] = static_cast<std::int64_t>(files.size());
  meta["有用量会话"] = static_cast<std::int64_t>(recs.size());
  meta["口径"] = "input/output 求和；cacheRead 为会话累计取末条";
  std::vector<std::string> skipped;
  if (skips.too_big > 0)
    skipped.push_back(
        fmt::format("{} 个会话文件解压后超过 {} MiB，未计入", skips.too_big, MAX_DECODED >> 20));
  if (skips.long_lines > 0)
    skipped.push_back(fmt::format("{} 行超过 {} MiB，已跳过", skips.long_lines, logscan::MAX_LINE >> 20));
  if (skipped.empty()) {
    skip_notes::erase(SOURCE_KEY);
  } else {
    std::string note;
    for (const auto& s : skipped) note += (note.empty() ? "" : "；") + s;
    meta["跳过"] = note;
    skip_notes::set(SOURCE_KEY, std::move(note));
  }
  return {std::move(recs), std::move(meta)};
}

}  // namespace vireon::collect
