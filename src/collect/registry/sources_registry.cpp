/*
 * Holds the fixed table of known tools and counts its rows for a summary. The table is built once
 * inside a function and handed out by const reference, so the name maps and the statistics read
 * the same rows in the same order. The scanner builder takes such rows as its argument: a row's
 * id, format and existing paths decide there whether it becomes a scan job, gets only a note, or
 * is passed over. The status and region texts play no part in that choice; here they serve as
 * grouping keys for the summary.
 */
#include "collect/registry/sources_registry.hpp"

namespace vireon::collect::registry {

// clang-format off
// One row per tool: id, cn, en, vendor, region, form, paths, fmt, status, note, and the two
// parsing switches where a row needs them.
const std::vector<Source>& SOURCES() {
  // Fields are filled by position and most are text, so two swapped strings still compile; a row
  // that sets the switches must also write its note, even an empty one. The id has to stay unique
  // and stable: scan notes, cached scans and records are filed under it, and display_names keeps
  // the first row of a repeated id. The format matters more than the status: build_extra_sources
  // makes no job for FMT_NONE, FMT_API_SYNC or FMT_ENC, while an "absent" row is scanned like any
  // other once one of its paths exists. Rows with an empty path list both use FMT_API_SYNC.
  static const std::vector<Source> rows = {
      {"workbuddy", "腾讯 WorkBuddy", "WorkBuddy", "Tencent", "CN", "cli-desktop", {"{home}/.workbuddy/projects", "{home}/.workbuddy-ai/projects", "{home}/.workbuddy/workbuddy.db"}, FMT_CLAUDE_LIKE, "verified", "read by its own scanner"},
      {"codebuddy", "腾讯 CodeBuddy", "CodeBuddy", "Tencent", "CN", "cli", {"{home}/.codebuddy/projects", "{home}/.codebuddy/models.json"}, FMT_CLAUDE_LIKE, "candidate", ""},
      {"yumbo", "腾讯元宝", "Yuanbao", "Tencent", "CN", "desktop", {"{appdata}/Tencent/Yuanbao", "{appdata}/yuanbao"}, FMT_JSONL_GEN, "candidate", ""},
      {"ima", "腾讯 IMA", "IMA", "Tencent", "CN", "desktop", {"{appdata}/Tencent/IMA", "{appdata}/ima.copilot"}, FMT_JSONL_GEN, "absent", ""},
      {"tongyi-lingma", "阿里 通义灵码", "Tongyi Lingma", "Alibaba", "CN", "plugin", {"{appdata}/Code/User/globalStorage/alibaba-cloud.tongyi-lingma", "{home}/.lingma", "{home}/.tongyi-lingma", "{appdata}/JetBrains/lingma"}, FMT_JSONL_GEN, "candidate", ""},
      {"qoder", "阿里 Qoder", "Qoder", "Alibaba", "CN", "cli-desktop", {"{home}/.qoder-cli/ai-stats", "{home}/.qoder-cn/projects", "{home}/.qoder", "{home}/.qoderwork", "{home}/.qodersec", "{appdata}/QoderWork CN"}, FMT_JSONL_GEN, "verified", "built-in models write zero counts and context_usage_ratio; own-key models count cache reads inside input_tokens", true, true},
      {"qwen-cli", "阿里 通义千问 CLI", "Qwen CLI", "Alibaba", "CN", "cli", {"{home}/.qwen/projects/*/chats/*.jsonl", "{home}/.qwen-agent", "{appdata}/Qianwen"}, FMT_JSONL_GEN, "candidate", "type:assistant lines with usageMetadata (the prompt count holds the cached part)"},
      {"trae", "字节 TRAE", "TRAE", "ByteDance", "CN", "ide", {"{home}/.trae-cn", "{appdata}/TRAE SOLO CN", "D:/Trae"}, FMT_ENC, "encrypted", "local history encrypted"},
      {"doubao", "字节 豆包", "Doubao", "ByteDance", "CN", "desktop", {"{appdata}/Doubao", "{home}/Doubao"}, FMT_JSONL_GEN, "candidate", ""},
      {"ark", "字节 火山方舟", "Volcano Ark", "ByteDance", "CN", "api", {}, FMT_API_SYNC, "api_only", "usage only through the vendor's service"},
      {"comate", "百度 文心快码", "Comate", "Baidu", "CN", "plugin", {"{appdata}/Code/User/globalStorage/baidu-comate", "{home}/.comate", "{appdata}/JetBrains/comate"}, FMT_JSONL_GEN, "candidate", ""},
      {"zhipu-codegeex", "智谱 CodeGeeX", "CodeGeeX", "Zhipu AI", "CN", "plugin", {"{appdata}/Code/User/globalStorage/zhipu-ai.codegeex", "{home}/.codegeex", "{home}/.codeium"}, FMT_JSONL_GEN, "candidate", "shares ~/.codeium with windsurf"},
      {"kimi", "月之暗面 Kimi", "Kimi", "Moonshot AI", "CN", "cli-desktop", {"{home}/.kimi/sessions/*/*/wire.jsonl", "{home}/.kimi-code/sessions", "{home}/.kimi-work", "{appdata}/kimi-desktop"}, FMT_JSONL_GEN, "verified", "wire.jsonl StatusUpdate token_usage: input_other is the uncached input"},
      {"minimax", "MiniMax Code", "MiniMax Code", "MiniMax", "CN", "cli", {"{home}/.minimax", "{home}/.minimax-agent-cn", "{home}/.config/tokscale/headless/mcode"}, FMT_SQL_TABLES, "candidate", ""},
      {"dsh", "DeepSeek Harness", "DeepSeek Harness", "DeepSeek", "CN", "cli-desktop", {"{home}/.dsh/sessions", "{appdata}/DSH Desktop"}, FMT_JSONL_GEN, "verified", ""},
      {"catpaw", "美团 CatPaw", "CatPaw", "Meituan", "CN", "ide", {"{home}/.catpaw", "{home}/.catdesk", "{appdata}/catpaw-moon", "{appdata}/meituan-catpaw", "D:/CatPaw"}, FMT_SQL_TABLES, "candidate", ""},
      {"zcode", "ZCode", "ZCode", "ZCode", "CN", "cli", {"{home}/.zcode/cli/db/db.sqlite", "{home}/.zcode/projects"}, FMT_SQL_NAMED, "verified", ""},
      {"mimo", "小米 MiMo Code", "MiMo Code", "Xiaomi", "CN", "cli", {"{home}/.local/share/mimocode/mimocode.db"}, FMT_SQL_TABLES, "absent", ""},
      {"codefuse", "蚂蚁 CodeFuse", "CodeFuse", "Ant Group", "CN", "plugin", {"{home}/.codefuse", "{appdata}/codefuse"}, FMT_JSONL_GEN, "absent", ""},
      {"codearts", "华为 CodeArts Snap", "CodeArts Snap", "Huawei", "CN", "plugin", {"{home}/.codearts", "{appdata}/Code/User/globalStorage/huawei.codearts"}, FMT_JSONL_GEN, "absent", ""},
      {"iflycode", "讯飞 iFlyCode", "iFlyCode", "iFlytek", "CN", "plugin", {"{home}/.iflycode", "{appdata}/Code/User/globalStorage/iflytek.iflycode"}, FMT_JSONL_GEN, "absent", ""},
      {"sensenova", "商汤 SenseNova", "SenseNova", "SenseTime", "CN", "api", {}, FMT_API_SYNC, "api_only", "usage only through the vendor's service"},
      {"cherrystudio", "Cherry Studio", "Cherry Studio", "Cherry Studio", "CN", "desktop", {"{home}/.cherrystudio", "{appdata}/CherryStudio", "{appdata}/CherryStudio/Data/Agents/.claude/projects"}, FMT_CLAUDE_LIKE, "verified", ""},
      {"reasonix", "Reasonix", "Reasonix", "Reasonix", "CN", "cli", {"{home}/.reasonix/stats", "{appdata}/reasonix/archive"}, FMT_JSONL_GEN, "candidate", ""},
      {"agnes", "Agnes", "Agnes", "Agnes", "CN", "cli", {"{home}/.agnes", "{home}/agnes"}, FMT_SQL_TABLES, "candidate", ""},
      {"mavis", "Mavis", "Mavis", "Mavis", "CN", "cli", {"{home}/.mavis"}, FMT_SQL_TABLES, "candidate", ""},
      {"mimosa", "Mimosa", "Mimosa", "Mimosa", "CN", "cli", {"{home}/.mimosa"}, FMT_SQL_TABLES, "candidate", ""},
      {"openviking", "OpenViking", "OpenViking", "OpenViking", "CN", "cli", {"{home}/.openviking"}, FMT_JSONL_GEN, "candidate", ""},
      {"box-agent", "Box Agent", "Box Agent", "Box Agent", "CN", "cli", {"{home}/.box-agent", "D:/AI-Tools-Data/.box-agent"}, FMT_JSONL_GEN, "candidate", ""},
      {"hermes", "Hermes Agent", "Hermes Agent", "Hermes", "CN", "cli", {"{home}/.hermes/state.db", "{home}/.hermes/profiles", "{appdata}/Hermes"}, FMT_SQL_TABLES, "verified", ""},
      {"raccoonwork", "RaccoonWork", "RaccoonWork", "RaccoonWork", "CN", "desktop", {"{home}/RaccoonWork", "{appdata}/office-raccoon"}, FMT_JSONL_GEN, "candidate", ""},
      {"goofish-cli", "闲鱼 CLI", "Goofish CLI", "Alibaba", "CN", "cli", {"{home}/.goofish-cli"}, FMT_JSONL_GEN, "candidate", ""},
      {"lark-cli", "飞书 CLI", "Lark CLI", "ByteDance", "CN", "cli", {"{home}/.lark-cli"}, FMT_JSONL_GEN, "candidate", ""},
      {"cc-switch", "CC Switch", "CC Switch", "CC Switch", "CN", "desktop", {"{home}/.cc-switch", "{appdata}/com.ccswitch.desktop"}, FMT_JSONL_GEN, "candidate", ""},
      {"claude-code", "Anthropic Claude Code", "Claude Code", "Anthropic", "INTL", "cli", {"{home}/.claude/projects", "{home}/.claude/transcripts"}, FMT_CLAUDE_LIKE, "verified", ""},
      {"codex", "OpenAI Codex CLI", "Codex CLI", "OpenAI", "INTL", "cli", {"{home}/.codex/sessions", "{home}/.codex/archived_sessions", "{appdata}/Codex++"}, FMT_CODEX_ROLL, "verified", ""},
      {"gemini-cli", "Google Gemini CLI", "Gemini CLI", "Google", "INTL", "cli", {"{home}/.gemini/tmp", "{home}/.gemini/antigravity-cli/conversations"}, FMT_JSON_CHAT, "candidate", "chat documents with usageMetadata"},
      {"copilot-cli", "GitHub Copilot CLI", "Copilot CLI", "GitHub", "INTL", "cli", {"{home}/.copilot/otel", "{home}/.copilot"}, FMT_JSONL_GEN, "candidate", ""},
      {"copilot-chat", "GitHub Copilot Chat", "Copilot Chat", "GitHub", "INTL", "plugin", {"{appdata}/Code/User/globalStorage/github.copilot-chat"}, FMT_SQL_TABLES, "candidate", ""},
      {"opencode", "OpenCode", "OpenCode", "OpenCode", "INTL", "cli-desktop", {"{xdg_data}/opencode/opencode.db", "{xdg_data}/opencode/opencode-stable.db", "{xdg_data}/opencode/storage/message", "{appdata}/ai.opencode.desktop"}, FMT_SQL_TABLES, "verified", ""},
      {"cursor", "Cursor", "Cursor", "Anysphere", "INTL", "ide", {"{home}/.cursor", "{appdata}/Cursor", "{home}/.config/tokscale/cursor-cache"}, FMT_API_SYNC, "api_only", "usage only through the vendor's service"},
      {"windsurf", "Windsurf", "Windsurf", "Windsurf", "INTL", "ide", {"{home}/.windsurf", "{home}/.codeium", "{appdata}/Windsurf"}, FMT_JSONL_GEN, "absent", "shares ~/.codeium with zhipu-codegeex"},
      {"aider", "Aider", "Aider", "Aider", "INTL", "cli", {"{home}/.aider", "{home}/.aider.tags.cache.v4"}, FMT_JSONL_GEN, "absent", ""},
      {"cline", "Cline", "Cline", "Cline", "INTL", "plugin", {"{home}/.cline/data/sessions", "{appdata}/Code/User/globalStorage/saoudrizwan.claude-dev/tasks"}, FMT_JSONL_GEN, "absent", "tasks/<id>/ui_messages.json, api_conversation_history.json"},
      {"roo-code", "Roo Code", "Roo Code", "Roo", "INTL", "plugin", {"{appdata}/Code/User/globalStorage/rooveterinaryinc.roo-cline/tasks"}, FMT_JSONL_GEN, "absent", ""},
      {"kilo-code", "Kilo Code", "Kilo Code", "Kilo", "INTL", "plugin", {"{appdata}/Code/User/globalStorage/kilocode.kilo-code/tasks", "{xdg_data}/kilo/kilo.db"}, FMT_JSONL_GEN, "absent", ""},
      {"continue", "Continue", "Continue", "Continue", "INTL", "plugin", {"{home}/.continue/sessions", "{appdata}/Code/User/globalStorage/continue.continue"}, FMT_JSONL_GEN, "absent", ""},
      {"amp", "Amp", "Amp", "Amp", "INTL", "cli", {"{xdg_data}/amp/threads/*.json"}, FMT_JSONL_GEN, "absent", "one document per thread; every messages[].usage is a request"},
      {"droid", "Factory Droid", "Droid", "Factory", "INTL", "cli", {"{home}/.factory/sessions/*/*.settings.json"}, FMT_JSONL_GEN, "absent", "session totals in tokenUsage, time in providerLockTimestamp"},
      {"goose", "Block Goose", "Goose", "Block", "INTL", "cli-desktop", {"{xdg_data}/goose/sessions/sessions.db", "{appdata}/Block/goose"}, FMT_SQL_TABLES, "absent", "sessions: accumulated_* are the session's, the plain columns the last request's"},
      {"crush", "Charm Crush", "Crush", "Charm", "INTL", "cli", {"{xdg_data}/crush/projects.json"}, FMT_JSON_CHAT, "absent", ""},
      {"opencode-review", "OpenCodeReview", "OpenCodeReview", "OpenCodeReview", "INTL", "cli", {"{home}/.opencodereview/sessions"}, FMT_JSONL_GEN, "absent", ""},
      {"openclaw", "OpenClaw", "OpenClaw", "OpenClaw", "INTL", "cli", {"{home}/.openclaw/agents/*/sessions/*.jsonl", "{home}/.clawdbot/agents/*/sessions/*.jsonl", "{home}/.moltbot/agents/*/sessions/*.jsonl"}, FMT_JSONL_GEN, "candidate", "pi's session format"},
      {"devin", "Devin CLI", "Devin CLI", "Cognition", "INTL", "cli", {"{xdg_data}/devin/cli/sessions.db", "{appdata}/Devin/User/acp-events"}, FMT_SQL_TABLES, "absent", ""},
      {"junie", "JetBrains Junie", "Junie", "JetBrains", "INTL", "plugin", {"{home}/.junie/sessions"}, FMT_JSONL_GEN, "absent", ""},
      {"zed", "Zed Agent", "Zed Agent", "Zed Industries", "INTL", "ide", {"{xdg_data}/zed/threads/threads.db", "{appdata}/Zed/threads/threads.db"}, FMT_SQL_TABLES, "absent", ""},
      {"kiro", "AWS Kiro", "Kiro", "AWS", "INTL", "ide", {"{home}/.kiro/sessions/cli", "{xdg_data}/kiro-cli/data.sqlite3"}, FMT_JSON_CHAT, "absent", ""},
      {"amazon-q", "Amazon Q Developer", "Amazon Q Developer", "AWS", "INTL", "plugin", {"{home}/.aws/amazonq"}, FMT_JSONL_GEN, "absent", ""},
      {"augment", "Augment Code", "Augment Code", "Augment", "INTL", "plugin", {"{home}/.augment/sessions"}, FMT_JSON_CHAT, "absent", ""},
      {"warp", "Warp", "Warp", "Warp", "INTL", "desktop", {"{home}/.warp", "{appdata}/Warp"}, FMT_API_SYNC, "api_only", "usage only through the vendor's service"},
      {"grok-build", "xAI Grok Build", "Grok Build", "xAI", "INTL", "cli", {"{home}/.grok/sessions"}, FMT_JSONL_GEN, "absent", ""},
      {"lmstudio", "LM Studio", "LM Studio", "LM Studio", "INTL", "desktop", {"{home}/.lmstudio/server-logs"}, FMT_LOG, "absent", "plain-text server logs"},
      {"unsloth", "Unsloth Studio", "Unsloth Studio", "Unsloth", "INTL", "desktop", {"{home}/.unsloth/studio/studio.db"}, FMT_SQL_TABLES, "absent", ""},
      {"mux", "Mux", "Mux", "Mux", "INTL", "desktop", {"{home}/.mux/sessions"}, FMT_JSONL_GEN, "absent", ""},
      {"pi", "Pi / Oh My Pi", "Pi / Oh My Pi", "Pi", "INTL", "cli", {"{home}/.pi/agent/sessions/*/*.jsonl", "{home}/.omp/agent/sessions/*/*.jsonl"}, FMT_JSONL_GEN, "absent", "message.usage {input, output, cacheRead, cacheWrite, totalTokens, cost}"},
      {"prime", "Prime Agent", "Prime Agent", "Prime", "INTL", "cli", {"{home}/.prime/agent/sessions"}, FMT_JSONL_GEN, "absent", ""},
      {"codebuff", "Codebuff", "Codebuff", "Codebuff", "INTL", "cli", {"{home}/.config/manicode", "{home}/.config/manicode-dev"}, FMT_JSONL_GEN, "absent", ""},
      {"command-code", "Command Code", "Command Code", "Command Code", "INTL", "cli", {"{home}/.commandcode/projects"}, FMT_JSONL_GEN, "absent", ""},
      {"jcode", "Jcode", "Jcode", "Jcode", "INTL", "cli", {"{home}/.jcode/sessions"}, FMT_JSONL_GEN, "absent", ""},
      {"opencode-atlantis", "Antigravity CLI", "Antigravity CLI", "Google", "INTL", "cli", {"{home}/.gemini/antigravity-cli/conversations"}, FMT_SQL_TABLES, "absent", "shares its folder with gemini-cli"},
      {"cc-switch-data", "CC Switch 代理日志", "CC Switch proxy log", "CC Switch", "CN", "dir", {"{home}/.cc-switch", "{home}/.cc-switch_tmp"}, FMT_SQL_TABLES, "verified", ""},
      {"agnes-ledger", "Agnes 用量台账", "Agnes usage ledger", "Agnes", "CN", "dir", {"{home}/.agnes"}, FMT_SQL_TABLES, "verified", ""},
      {"mha-agent", "MHAgent", "MHAgent", "MHAgent", "CN", "desktop", {"{appdata}/MHAgent", "{home}/.mha-agent"}, FMT_JSONL_GEN, "verified", ""},
      {"modex", "ModexData", "ModexData", "ModexData", "CN", "dir", {"{appdata}/ModexData"}, FMT_SQL_TABLES, "verified", ""},
      {"openclaw-autoclaw", "OpenClaw AutoClaw", "OpenClaw AutoClaw", "OpenClaw", "CN", "desktop", {"{home}/.openclaw-autoclaw"}, FMT_SQL_TABLES, "verified", ""},
      {"workbuddy-legacy", "WorkBuddy 旧版数据", "WorkBuddy legacy data", "WorkBuddy", "CN", "dir", {"{home}/.workbuddy_legacy"}, FMT_JSONL_GEN, "verified", ""},
      {"codex-session-delete", "Codex 会话归档工具", "Codex session archiver", "Codex", "CN", "cli", {"{home}/.codex-session-delete"}, FMT_JSONL_GEN, "candidate", "copies of Codex sessions"},
      {"meituan-catpaw-models", "美团 CatPaw 价格库", "CatPaw price list", "Meituan", "CN", "dir", {"{home}/.meituan-catpaw", "{home}/.catpaw/.catpaw"}, FMT_SQL_TABLES, "candidate", "model prices, no usage"},
      {"trae-solo", "字节 TRAE SOLO（可读）", "TRAE SOLO (readable)", "ByteDance", "CN", "ide", {"{appdata}/TRAE SOLO CN"}, FMT_JSONL_GEN, "encrypted", "readable part of the encrypted tool's folder"},
      {"tokscale", "Tokscale", "Tokscale", "Tokscale", "INTL", "cli", {"{appdata}/tokscale", "{home}/.config/tokscale"}, FMT_NONE, "verified", "gathers other tools' usage"},
      {"ai-tools-data", "AI 工具数据根目录", "AI tools data root", "", "CN", "dir", {"D:/AI-Tools-Data"}, FMT_NONE, "verified", "a data root shared by several tools"},
  };
  // The reference stays valid until the program ends, because the vector is a function-local
  // static: the first call builds it, with concurrent first calls waiting for that one build, and
  // later calls only return it. Being const, it can be read from several threads without a lock.
  // Building on first use also lets code that runs during static initialisation of another source
  // file call this function. Scanners still capture their row by value, since build_extra_sources
  // accepts any vector, including a short-lived one.
  return rows;
}
// clang-format on

core::Json stats() {
  // Both counters start as empty objects rather than as default values, so the keyed lookups in
  // the loop have an object to work on from the first row, and a table without rows would give two
  // empty groups instead of nulls. No list of permitted statuses or regions exists here: a key
  // appears when the first row carrying it is met, so a group with no rows is missing from the
  // result, not present with a zero.
  core::Json by_status = core::Json::object(), by_region = core::Json::object();
  // One pass fills both groupings, and each row adds exactly one to each of them. The sums of the
  // two groups therefore both equal the row count: by region the table gives 44 for "CN" and 37
  // for "INTL", together 81. Rows that never become scan jobs, such as the aggregators and the
  // tools with hand-written scanners, are counted too, so these figures describe the table and not
  // what was found on the machine.
  for (const Source& s : SOURCES()) {
    // The lookup supplies 0 when the status has no key yet, and the assignment then creates it.
    // For "encrypted" the first row reads 0 and stores 1, the second reads 1 and stores 2, which
    // is the final count; "api_only" ends at 4 in the same way. The literal 0 also makes the count
    // an int. The text is matched exactly, so a misspelt or differently cased status in a row
    // would quietly open a group of its own.
    by_status[s.status] = by_status.value(s.status, 0) + 1;
    // Counted independently of the status, so the result cannot tell how many rows of one region
    // have a given status; that would need a nested or combined key.
    by_region[s.region] = by_region.value(s.region, 0) + 1;
  }
  // The result is assembled after the loop, when both groups are final. Its three member names are
  // literals in this function, so whatever reads the summary depends on their exact spelling.
  core::Json out = core::Json::object();
  // Taken from the table's size and not from the loop, which gives a figure to hold against the
  // groups: the five statuses count 18 verified, 25 candidate, 32 absent, 4 api_only and 2
  // encrypted, again 81. Adding a row raises this total, one status and one region by one each.
  out["total"] = SOURCES().size();
  // Moved to avoid copying the object. The local counter must not be read after this step, so any
  // further figure derived from it has to be worked out above.
  out["by_status"] = std::move(by_status);
  out["by_region"] = std::move(by_region);
  // Returned by value and built anew on each call, so a caller may change or extend its copy
  // without touching the table or the answer another caller gets.
  return out;
}

}  // namespace vireon::collect::registry
