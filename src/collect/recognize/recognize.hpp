#pragma once
// Recognising token usage in a foreign tool's records: which split a usage object carries, where in
// a record it sits, which model, day and session the record belongs to, and its request id. Pure
// functions, safe on any number of threads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "core/json.hpp"

namespace vireon::collect::recognize {

using core::Json;

// Key lists; their order is their precedence.
inline constexpr std::string_view MODEL_KEYS[] = {"model",      "model_id",  "modelId",
                                                  "model_name", "modelName", "modelID"};
inline constexpr std::string_view RECORD_ID_KEYS[] = {"message_id",  "messageId",  "request_id", "requestId",
                                                      "response_id", "responseId", "event_id",   "eventId",
                                                      "uuid",        "id"};
inline constexpr std::string_view TS_KEYS[] = {"timestamp",
                                               "created_at",
                                               "createdAt",
                                               "time_created",
                                               "timeCreated",
                                               "started_at",
                                               "updated_at",
                                               "endTime",
                                               "end_time",
                                               "date",
                                               "ts",
                                               "time",
                                               "providerLockTimestamp"};
inline constexpr std::string_view SESS_KEYS[] = {
    "session_id", "sessionId", "conversation_id", "conversationId", "chat_id", "chatId", "thread_id", "id"};
inline constexpr std::string_view USAGE_WRAP[] = {
    "usage",  "token_usage", "total_token_usage", "usage_metadata", "tokenUsage",
    "tokens", "stats",       "metrics",           "cost",           "usageMetadata"};
// Members naming the project a record belongs to (a text: a folder or a name).
inline constexpr std::string_view PROJECT_KEYS[] = {"cwd", "project", "workspace", "working_dir",
                                                    "project_dir"};
// A whole document's member listing its messages, each of which may carry its own usage.
inline constexpr std::string_view MESSAGE_LISTS[] = {"messages"};
// Substrings (not keys) of a token-bearing database column name, lower case.
inline constexpr std::string_view TOK_HINTS[] = {
    "input_tokens",      "output_tokens", "total_tokens",     "token_count", "tokens_in",   "tokens_out",
    "tokens_input",      "tokens_output", "cached",           "cache_read",  "cache_write", "cache_creation",
    "completion_tokens", "prompt_tokens", "reasoning_tokens", "tokensused",  "tokens_used", "totaltokens"};
// Members searched for a model before all others.
inline constexpr std::string_view MODEL_BOXES[] = {"header", "config", "model_config", "request", "settings"};
// Members searched for the date, session and record id after the record itself.
inline constexpr std::string_view CONTEXT_BOXES[] = {"message", "payload", "data", "info"};

// The context window a context-usage ratio is a share of, in tokens.
inline constexpr std::int64_t RATIO_CTX_WINDOW = 1000000;

// One usage object's split. A total-only object put its undivided total into `inp`. `cost` is the
// tool's own cost in US dollars where the object carries one; `estimated` marks an input size
// worked out from a context-usage ratio rather than counted by the tool.
struct Usage {
  std::int64_t inp = 0, cw = 0, cr = 0, out = 0, think = 0;
  bool total_only = false;
  std::optional<double> cost;
  bool estimated = false;
  bool operator==(const Usage&) const = default;
};

// The two per-source switches of the registry.
struct Flags {
  bool cache_in_input = false;    // input_tokens already include the cache read
  bool ratio_is_context = false;  // the counts are 0 and context_usage_ratio carries the size
};

// A record's day (YYYY-MM-DD in UTC+8, or "unknown"), session ("" when none) and model; its
// second in UTC (0 unknown) and project ("" unknown); and whether the session came only from the
// record's bare "id", which in a log names the line rather than the session.
struct Context {
  std::string date, session, model;
  std::int64_t ts = 0;
  std::string project;
  bool session_is_id = false;
  bool operator==(const Context&) const = default;
};

// ---- On the program's JSON type ---------------------------------------------------------------

std::string snake(std::string_view key);
// A map with snake-case aliases added for its keys (existing keys never overwritten); any other
// value unchanged.
Json alias_keys(const Json& value);
// The first usable count under the names: a number above zero (booleans never), truncated.
std::int64_t iv(const Json& map, std::initializer_list<std::string_view> names);
std::optional<Usage> usage_from_dict(const Json& map, Flags flags = {});
std::optional<Usage> find_usage(const Json& record, Flags flags = {});
// The first value under the keys that is not missing, null, empty text, zero or false.
std::optional<Json> first(const Json& map, std::initializer_list<std::string_view> keys);
std::optional<std::string> pick_model(const Json& record);
std::optional<std::string> record_id(const Json& record);
Context rec_ctx(const Json& record, std::string_view fallback_model = {});

// ---- On a parsed line or document (the parser's tape, no copy) --------------------------------

using Element = simdjson::dom::element;

std::optional<Usage> find_usage(Element record, Flags flags = {});
std::optional<Usage> usage_from_dict(Element map, Flags flags = {});
std::optional<std::string> pick_model(Element record);
std::optional<std::string> record_id(Element record);
Context rec_ctx(Element record, std::string_view fallback_model = {});
// The session a record names, as rec_ctx finds it, and whether only its bare "id" named it; ""
// when none.
std::pair<std::string, bool> session_of(Element record);
// Calls `fn` with each message of a document's message list when one of them carries usage (true:
// the document was handed on as messages; `fn` returning true stops).
bool for_each_message(Element doc, const std::function<bool(Element message)>& fn);

// ---- Files -----------------------------------------------------------------------------------

// True for names that are read line by line (".jsonl", ".ndjson", any case).
bool is_log_name(std::string_view file_name) noexcept;

// Calls `fn` with every value of one file: each parsed line of a log in file order, else the
// maps of the whole document reachable through lists, last first ([A, [B, C], D] gives D, C, B,
// A). Unreadable files and unparsable documents give nothing. Returning true from `fn` stops.
// The element is valid only during the call.
void iter_records(const std::filesystem::path& path, const std::function<bool(Element value)>& fn);

// The maps of one parsed document in the order iter_records hands them on.
void flatten_document(Element doc, const std::function<bool(Element map)>& fn);

}  // namespace vireon::collect::recognize
