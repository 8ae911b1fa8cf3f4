#pragma once
// The recognition rules written once over any JSON-like value. A traits type says how to look at
// one kind of value (the program's JSON type, a parsed log line, a database row), so the log scan
// can recognise usage straight on the parser's tape without copying a line into a map.
//
// A traits type T provides:
//   using V;                                       a cheap handle of one value
//   static bool is_map(V), is_list(V);
//   static std::optional<V> get(V map, std::string_view key);    the last member of that name
//   static bool members(V map, F f);   f(std::string_view key, V value) -> true stops; true if stopped
//   static bool elements(V list, F f); f(V value) -> true stops; true if stopped
//   static Scalar scalar(V);           the value as a scalar (kind other for maps and lists)
//   static std::string text_form(V);   texts as they are, numbers by their digits, others as JSON
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "collect/recognize/recognize.hpp"
#include "core/clock.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace vireon::collect::recognize {

enum class Kind { missing, null, boolean, integer, unsigned_integer, real, text, other };

struct Scalar {
  Kind kind = Kind::missing;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view s;
};

namespace detail {

// True when the snake form of `key` equals `target`, computed without building it.
inline bool snake_equals(std::string_view key, std::string_view target) noexcept {
  std::size_t t = 0;
  char last = 0;
  for (std::size_t k = 0; k < key.size(); ++k) {
    const char c = key[k];
    if (c >= 'A' && c <= 'Z') {
      if (k != 0 && last != '_') {
        if (t >= target.size() || target[t] != '_') return false;
        ++t;
      }
      const char low = static_cast<char>(c - 'A' + 'a');
      if (t >= target.size() || target[t] != low) return false;
      ++t;
      last = low;
    } else {
      if (t >= target.size() || target[t] != c) return false;
      ++t;
      last = c;
    }
  }
  return t == target.size();
}

// A member of the map with snake-case aliases added: the key itself, else the first key, in
// document order, whose snake form is `key`.
template <typename T>
std::optional<typename T::V> aliased(typename T::V map, std::string_view key) {
  if (auto v = T::get(map, key)) return v;
  std::optional<typename T::V> found;
  T::members(map, [&](std::string_view k, typename T::V v) {
    if (k != key && snake_equals(k, key)) {
      found = v;
      return true;
    }
    return false;
  });
  return found;
}

// The count rule of _iv for one value: nullopt moves on to the next name.
inline std::optional<std::int64_t> usable_count(const Scalar& s) noexcept {
  switch (s.kind) {
    case Kind::integer:
      if (s.i > 0) return s.i;
      return std::nullopt;
    case Kind::unsigned_integer:
      if (s.u > 0) return core::count_rule(s.u);
      return std::nullopt;
    case Kind::real:
      if (s.d > 0) return core::count_rule(s.d);  // 0.5 ends the search with 0
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

template <typename T, bool Alias>
std::optional<typename T::V> look(typename T::V map, std::string_view key) {
  if constexpr (Alias) {
    return aliased<T>(map, key);
  } else {
    return T::get(map, key);
  }
}

// The last member of each of `keys`, found in one pass over the map.
template <typename T, std::size_t N>
void gather(typename T::V map, const std::string_view (&keys)[N], std::optional<typename T::V> (&out)[N]) {
  T::members(map, [&](std::string_view k, typename T::V v) {
    for (std::size_t i = 0; i < N; ++i) {
      if (k == keys[i]) {
        out[i] = v;
        break;
      }
    }
    return false;
  });
}

// _iv: the first usable count under the names, 0 when none is.
template <typename T, bool Alias, std::size_t N>
std::int64_t iv(std::optional<typename T::V> map, const std::string_view (&names)[N]) {
  if (!map || !T::is_map(*map)) return 0;
  for (const std::string_view name : names) {
    const auto v = look<T, Alias>(*map, name);
    if (!v) continue;
    if (auto n = usable_count(T::scalar(*v))) return *n;
  }
  return 0;
}

template <typename T, std::size_t N>
bool has_any(typename T::V map, const std::string_view (&names)[N]) {
  for (const std::string_view name : names) {
    if (aliased<T>(map, name)) return true;
  }
  return false;
}

template <typename T>
bool has(typename T::V map, std::string_view name) {
  return aliased<T>(map, name).has_value();
}

// _first's test: not missing, null, empty text, numeric zero or false.
inline bool meaningful(const Scalar& s) noexcept {
  switch (s.kind) {
    case Kind::missing:
    case Kind::null:
      return false;
    case Kind::boolean:
      return s.b;
    case Kind::integer:
      return s.i != 0;
    case Kind::unsigned_integer:
      return s.u != 0;
    case Kind::real:
      return s.d != 0;
    case Kind::text:
      return !s.s.empty();
    case Kind::other:
      return true;
  }
  return false;
}

}  // namespace detail

// The tool's own cost carried by a usage object: "cost" as a number, or the "total" of a "cost" map;
// a finite number not below zero.
template <typename T>
std::optional<double> cost_of(typename T::V u) {
  auto number = [](const Scalar& s) -> std::optional<double> {
    switch (s.kind) {
      case Kind::integer:
        return core::tool_cost_rule(static_cast<double>(s.i));
      case Kind::unsigned_integer:
        return core::tool_cost_rule(static_cast<double>(s.u));
      case Kind::real:
        return core::tool_cost_rule(s.d);
      default:
        return std::nullopt;
    }
  };
  const auto c = T::get(u, "cost");
  if (!c) return std::nullopt;
  if (T::is_map(*c)) {
    const auto total = T::get(*c, "total");
    return total ? number(T::scalar(*total)) : std::nullopt;
  }
  return number(T::scalar(*c));
}

template <typename T>
std::optional<Usage> usage_from_map(typename T::V u, Flags flags) {
  using namespace detail;
  if (!T::is_map(u)) return std::nullopt;
  if (!T::members(u, [](std::string_view, typename T::V) { return true; })) return std::nullopt;  // empty
  Usage r;
  static constexpr std::string_view N1[] = {"input_tokens", "cache_read_input_tokens",
                                            "cache_creation_input_tokens"};
  static constexpr std::string_view N2[] = {"prompt_tokens", "completion_tokens"};
  static constexpr std::string_view N3[] = {"tokens_input", "tokens_output"};
  static constexpr std::string_view N4[] = {"cache_read_tokens", "cache_write_tokens"};
  static constexpr std::string_view N5[] = {"tokens_in", "tokens_out"};
  // A session's accumulated columns beside the last request's: the session's are the usage.
  static constexpr std::string_view ACC[] = {"accumulated_input_tokens", "accumulated_output_tokens"};
  // Gemini-style metadata: the prompt count holds the cached part.
  static constexpr std::string_view META[] = {"prompt_token_count", "candidates_token_count"};
  // Split input: the uncached part, the cache read and the cache write each named.
  static constexpr std::string_view SPLIT_IN[] = {"input_other", "input_cache_read", "input_cache_creation"};
  // Plain names: "input" and "output" with the cache named beside them.
  static constexpr std::string_view PLAIN_CACHE[] = {"cache_read", "cache_write", "cached"};
  static constexpr std::string_view CACHED_IN[] = {"cached_input_tokens", "cached_tokens"};
  const auto m = std::optional<typename T::V>(u);
  auto count = [&](auto const& names) { return iv<T, true>(m, names); };
  if (count(ACC) > 0) {
    static constexpr std::string_view INP[] = {"accumulated_input_tokens"};
    static constexpr std::string_view OUT[] = {"accumulated_output_tokens"};
    r.inp = count(INP);
    r.out = count(OUT);
  } else if (has_any<T>(u, N1)) {
    static constexpr std::string_view INP[] = {"input_tokens"};
    static constexpr std::string_view CR[] = {"cache_read_input_tokens", "cached_input_tokens",
                                              "cached_tokens", "cache_read_tokens"};
    static constexpr std::string_view CW[] = {"cache_creation_input_tokens", "cache_write_input_tokens",
                                              "cache_creation_tokens", "cache_write_tokens"};
    static constexpr std::string_view OUT[] = {"output_tokens"};
    r.inp = count(INP);
    r.cr = count(CR);
    r.cw = count(CW);
    r.out = count(OUT);
    if ((flags.cache_in_input || has_any<T>(u, CACHED_IN)) && r.cr > 0 && r.inp >= r.cr) r.inp -= r.cr;
  } else if (has_any<T>(u, N2)) {
    static constexpr std::string_view P[] = {"prompt_tokens", "input_tokens"};
    static constexpr std::string_view CACHED[] = {"cached_tokens"};
    static constexpr std::string_view OUT[] = {"completion_tokens", "output_tokens"};
    r.cr = iv<T, false>(aliased<T>(u, "prompt_tokens_details"), CACHED);
    const std::int64_t p = count(P);
    r.inp = p > r.cr ? p - r.cr : 0;
    r.out = count(OUT);
  } else if (has_any<T>(u, N3)) {
    static constexpr std::string_view INP[] = {"tokens_input"};
    static constexpr std::string_view CR[] = {"tokens_cache_read", "cache_read_tokens"};
    static constexpr std::string_view CW[] = {"tokens_cache_write", "cache_write_tokens"};
    static constexpr std::string_view OUT[] = {"tokens_output"};
    r.inp = count(INP);
    r.cr = count(CR);
    r.cw = count(CW);
    r.out = count(OUT);
    if (has_any<T>(u, CACHED_IN) && r.cr > 0 && r.inp >= r.cr) r.inp -= r.cr;
  } else if (has_any<T>(u, N4)) {
    static constexpr std::string_view CR[] = {"cache_read_tokens"};
    static constexpr std::string_view CW[] = {"cache_write_tokens"};
    static constexpr std::string_view OUT[] = {"output_tokens"};
    r.cr = count(CR);
    r.cw = count(CW);
    r.out = count(OUT);
  } else if (has_any<T>(u, N5)) {
    static constexpr std::string_view INP[] = {"tokens_in"};
    static constexpr std::string_view CR[] = {"cached_tokens"};
    static constexpr std::string_view OUT[] = {"tokens_out"};
    r.inp = count(INP);
    r.cr = count(CR);
    r.out = count(OUT);
  } else if (has_any<T>(u, META)) {
    static constexpr std::string_view P[] = {"prompt_token_count"};
    static constexpr std::string_view CR[] = {"cached_content_token_count"};
    static constexpr std::string_view OUT[] = {"candidates_token_count"};
    r.cr = count(CR);
    const std::int64_t p = count(P);
    r.inp = p > r.cr ? p - r.cr : 0;
    r.out = count(OUT);
  } else if (has_any<T>(u, SPLIT_IN)) {
    static constexpr std::string_view INP[] = {"input_other"};
    static constexpr std::string_view CR[] = {"input_cache_read"};
    static constexpr std::string_view CW[] = {"input_cache_creation"};
    static constexpr std::string_view OUT[] = {"output"};
    r.inp = count(INP);
    r.cr = count(CR);
    r.cw = count(CW);
    r.out = count(OUT);
  } else if (has<T>(u, "input") &&
             (has<T>(u, "output") || has_any<T>(u, PLAIN_CACHE) || has<T>(u, "cache"))) {
    static constexpr std::string_view INP[] = {"input"};
    static constexpr std::string_view CR[] = {"cache_read"};
    static constexpr std::string_view CACHED[] = {"cached"};
    static constexpr std::string_view CW[] = {"cache_write"};
    static constexpr std::string_view OUT[] = {"output"};
    r.inp = count(INP);
    r.cr = count(CR);
    r.cw = count(CW);
    r.out = count(OUT);
    static constexpr std::string_view READ[] = {"read"};
    static constexpr std::string_view WRITE[] = {"write"};
    const auto cache = aliased<T>(u, "cache");
    if (r.cr == 0 && r.cw == 0 && cache) {
      // OpenCode's tokens: {input, output, reasoning, cache: {read, write}}, the cache beside the input.
      r.cr = iv<T, false>(cache, READ);
      r.cw = iv<T, false>(cache, WRITE);
    } else if (r.cr == 0) {
      // "cached" is a part of "input", as in Gemini's tokens; "cacheRead" is beside it.
      r.cr = count(CACHED);
      if (r.cr > 0 && r.inp >= r.cr) r.inp -= r.cr;
    }
    static constexpr std::string_view REASONING[] = {"reasoning"};
    r.think = count(REASONING);
  } else {
    static constexpr std::string_view TOTAL[] = {"total_tokens", "token_count", "tokensUsed", "tokensused",
                                                 "tokens_used",  "totalTokens", "used_tokens"};
    r.inp = count(TOTAL);
    if (r.inp == 0) return std::nullopt;
    r.total_only = true;
  }
  static constexpr std::string_view THINK_DETAIL[] = {"thinking_tokens", "reasoning_tokens"};
  static constexpr std::string_view THINK_OWN[] = {"reasoning_tokens", "thinking_tokens",
                                                   "thoughts_token_count", "thoughts"};
  const std::int64_t detail_think = iv<T, false>(aliased<T>(u, "output_tokens_details"), THINK_DETAIL);
  const std::int64_t own_think = count(THINK_OWN);
  if (detail_think > r.think || own_think > r.think)
    r.think = detail_think > own_think ? detail_think : own_think;

  if (r.inp == 0 && r.cw == 0 && r.cr == 0 && r.out == 0) {
    if (!flags.ratio_is_context) return std::nullopt;
    const auto ratio = aliased<T>(u, "context_usage_ratio");
    if (!ratio) return std::nullopt;
    const Scalar s = T::scalar(*ratio);
    double x = 0;
    if (s.kind == Kind::integer) {
      x = static_cast<double>(s.i);
    } else if (s.kind == Kind::unsigned_integer) {
      x = static_cast<double>(s.u);
    } else if (s.kind == Kind::real) {
      x = s.d;
    } else {
      return std::nullopt;
    }
    if (!(x > 0)) return std::nullopt;
    // Ties go to the even neighbour, as the default rounding mode does.
    const double tokens = std::nearbyint(x * static_cast<double>(RATIO_CTX_WINDOW));
    const std::int64_t n = core::count_rule(tokens);
    if (n <= 0) return std::nullopt;
    Usage est{n, 0, 0, 0, 0, false};
    est.estimated = true;
    return est;
  }
  if (!r.total_only) r.cost = cost_of<T>(u);
  return r;
}

template <typename T>
std::optional<Usage> find_usage_in(typename T::V obj, int depth, Flags flags) {
  if (depth > 5 || !T::is_map(obj)) return std::nullopt;
  std::optional<Usage> found;
  std::optional<typename T::V> wraps[std::size(USAGE_WRAP)];
  detail::gather<T>(obj, USAGE_WRAP, wraps);
  for (const auto& v : wraps) {
    if (!v) continue;
    if (T::is_map(*v)) {
      found = usage_from_map<T>(*v, flags);
      if (!found) found = find_usage_in<T>(*v, depth + 1, flags);
    } else if (T::is_list(*v)) {
      T::elements(*v, [&](typename T::V e) {
        found = find_usage_in<T>(e, depth + 1, flags);
        return found.has_value();
      });
    }
    if (found) return found;
  }
  T::members(obj, [&](std::string_view, typename T::V v) {
    if (T::is_map(v)) {
      found = find_usage_in<T>(v, depth + 1, flags);
    } else if (T::is_list(v) && depth <= 2) {
      T::elements(v, [&](typename T::V e) {
        found = find_usage_in<T>(e, depth + 2, flags);
        return found.has_value();
      });
    }
    return found.has_value();
  });
  return found;
}

// A model text the rules accept: not blank once trimmed, under 80 characters as written.
inline std::optional<std::string> model_text(std::string_view s) {
  const std::string_view t = core::trim(s);
  if (t.empty() || core::utf8_length(s) >= 80) return std::nullopt;
  return core::lower_unicode(t);
}

template <typename T>
std::optional<std::string> pick_model_in(typename T::V obj, int depth) {
  if (depth > 6 || !T::is_map(obj)) return std::nullopt;
  std::optional<typename T::V> keys[std::size(MODEL_KEYS)];
  detail::gather<T>(obj, MODEL_KEYS, keys);
  for (const auto& v : keys) {
    if (!v) continue;
    const Scalar s = T::scalar(*v);
    if (s.kind != Kind::text) continue;
    if (auto m = model_text(s.s)) return m;
  }
  std::optional<std::string> found;
  std::optional<typename T::V> boxes[std::size(MODEL_BOXES)];
  detail::gather<T>(obj, MODEL_BOXES, boxes);
  for (const auto& v : boxes) {
    if (v && T::is_map(*v)) {
      found = pick_model_in<T>(*v, depth + 1);
      if (found) return found;
    }
  }
  T::members(obj, [&](std::string_view, typename T::V v) {
    if (T::is_map(v)) found = pick_model_in<T>(v, depth + 1);
    return found.has_value();
  });
  return found;
}

template <typename T>
std::optional<std::string> record_id_in(typename T::V obj) {
  if (!T::is_map(obj)) return std::nullopt;
  auto in_box = [](typename T::V box) -> std::optional<std::string> {
    std::optional<typename T::V> ids[std::size(RECORD_ID_KEYS)];
    detail::gather<T>(box, RECORD_ID_KEYS, ids);
    for (const auto& v : ids) {
      if (!v) continue;
      const Scalar s = T::scalar(*v);
      std::string text;
      if (s.kind == Kind::text) {
        text = std::string(core::trim(s.s));
      } else if (s.kind == Kind::integer) {
        text = std::to_string(s.i);
      } else if (s.kind == Kind::unsigned_integer) {
        text = std::to_string(s.u);
      } else {
        continue;
      }
      if (!text.empty()) return text;
    }
    return std::nullopt;
  };
  if (auto id = in_box(obj)) return id;
  for (const std::string_view box : CONTEXT_BOXES) {
    const auto v = T::get(obj, box);
    if (v && T::is_map(*v)) {
      if (auto id = in_box(*v)) return id;
    }
  }
  return std::nullopt;
}

// _first over one map, with or without aliases.
template <typename T, bool Alias, std::size_t N>
std::optional<typename T::V> first_in(typename T::V map, const std::string_view (&keys)[N]) {
  if (!T::is_map(map)) return std::nullopt;
  for (const std::string_view k : keys) {
    const auto v = detail::look<T, Alias>(map, k);
    if (v && detail::meaningful(T::scalar(*v))) return v;
  }
  return std::nullopt;
}

// The date rule over any value the traits can show.
template <typename T>
std::string date_of(typename T::V v) {
  const Scalar s = T::scalar(v);
  switch (s.kind) {
    case Kind::text:
      return core::to_date(s.s);
    case Kind::integer:
      return core::to_date(s.i);
    case Kind::unsigned_integer:
      return s.u > static_cast<std::uint64_t>(INT64_MAX) ? core::to_date(static_cast<double>(s.u))
                                                         : core::to_date(static_cast<std::int64_t>(s.u));
    case Kind::real:
      return core::to_date(s.d);
    case Kind::missing:
    case Kind::null:
      return "unknown";
    default:
      return core::to_date(std::string_view(T::text_form(v)));
  }
}

// The second in UTC of a time value: epoch seconds or milliseconds (as numbers or digit texts) and
// ISO 8601 texts ("Z" or an offset; none counts as UTC); 0 when it is none of these.
template <typename T>
std::int64_t epoch_of(typename T::V v) {
  constexpr double MS_ABOVE = 100000000000.0;  // epoch values above this are milliseconds
  constexpr double LIMIT = 1e14;
  auto from_number = [&](double x) -> std::int64_t {
    if (!std::isfinite(x) || x <= 0) return 0;
    if (x > MS_ABOVE) x /= 1000.0;
    if (x > LIMIT) return 0;
    return static_cast<std::int64_t>(std::floor(x));
  };
  const Scalar s = T::scalar(v);
  switch (s.kind) {
    case Kind::integer:
      return from_number(static_cast<double>(s.i));
    case Kind::unsigned_integer:
      return from_number(static_cast<double>(s.u));
    case Kind::real:
      return from_number(s.d);
    case Kind::text: {
      const std::string_view t = core::trim(s.s);
      if (t.empty()) return 0;
      if (t.find_first_not_of("0123456789.") == std::string_view::npos) {
        double x = 0;
        try {
          x = std::stod(std::string(t));
        } catch (...) {
          return 0;
        }
        return from_number(x);
      }
      std::string iso;
      iso.reserve(t.size() + 8);
      for (const char c : t) {
        if (c == 'Z' || c == 'z') {
          iso += "+00:00";
        } else {
          iso += c;
        }
      }
      const auto secs = core::parse_iso_lenient(iso);
      return secs && *secs > 0 ? *secs : 0;
    }
    default:
      return 0;
  }
}

template <typename T>
Context rec_ctx_of(typename T::V obj, std::string_view fallback) {
  Context c;
  std::optional<typename T::V> date, session, project;
  static constexpr std::string_view NAMED_SESS[] = {
      "session_id", "sessionId", "conversation_id", "conversationId", "chat_id", "chatId", "thread_id"};
  auto take = [&](typename T::V box) {
    if (!date) date = first_in<T, true>(box, TS_KEYS);
    if (!session) session = first_in<T, true>(box, SESS_KEYS);
    if (!project) {
      for (const std::string_view k : PROJECT_KEYS) {
        const auto v = detail::aliased<T>(box, k);
        if (v && T::scalar(*v).kind == Kind::text && !core::trim(T::scalar(*v).s).empty()) {
          project = v;
          break;
        }
      }
    }
  };
  if (T::is_map(obj)) {
    take(obj);
    for (const std::string_view box : CONTEXT_BOXES) {
      if (date && session && project) break;
      const auto v = T::get(obj, box);
      if (v && T::is_map(*v)) take(*v);
    }
    // A usage object may carry its own time ("timestamp" beside the counts).
    if (!date) {
      const auto u = T::get(obj, "usage");
      if (u && T::is_map(*u)) date = first_in<T, true>(*u, TS_KEYS);
    }
  }
  c.date = date ? date_of<T>(*date) : std::string("unknown");
  c.ts = date ? epoch_of<T>(*date) : 0;
  c.session = session ? T::text_form(*session) : std::string();
  if (session && T::is_map(obj)) {
    // Only a bare "id" (no named session member in any box) names the line itself.
    bool named = first_in<T, true>(obj, NAMED_SESS).has_value();
    for (const std::string_view box : CONTEXT_BOXES) {
      if (named) break;
      const auto v = T::get(obj, box);
      if (v && T::is_map(*v)) named = first_in<T, true>(*v, NAMED_SESS).has_value();
    }
    c.session_is_id = !named;
  }
  if (project) c.project = std::string(core::trim(T::scalar(*project).s));
  if (auto m = pick_model_in<T>(obj, 0)) {
    c.model = std::move(*m);
  } else if (!fallback.empty()) {
    c.model = std::string(fallback);
  } else {
    c.model = "unknown";
  }
  return c;
}

// The maps of a document's message list when at least one of them carries usage: each message is
// then a record of its own, and the document only gives them its context.
template <typename T, typename F>
bool for_each_message(typename T::V doc, F&& fn) {
  if (!T::is_map(doc)) return false;
  for (const std::string_view key : MESSAGE_LISTS) {
    const auto list = T::get(doc, key);
    if (!list || !T::is_list(*list)) continue;
    bool any = false;
    T::elements(*list, [&](typename T::V e) {
      any = T::is_map(e) && find_usage_in<T>(e, 0, Flags{}).has_value();
      return any;
    });
    if (!any) continue;
    T::elements(*list, [&](typename T::V e) {
      if (T::is_map(e)) return fn(e);
      return false;
    });
    return true;
  }
  return false;
}

}  // namespace vireon::collect::recognize
