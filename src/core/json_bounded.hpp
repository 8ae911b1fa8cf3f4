#pragma once
// Reading JSON from outside (request bodies, the program's own state files) within bounds: a
// nesting depth and a number of members per object, checked in one linear pass before the text is
// built into a value. The value type keeps members in document order, so each new member is
// compared with the ones before it: without a cap, an object of many members costs time that
// grows with the square of its size; with one, reading stays linear in the text.
#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vireon::core {

struct JsonBounds {
  std::size_t max_depth = 64;      // nested arrays and objects
  std::size_t max_members = 4096;  // members of any one object
};

enum class JsonRead {
  ok,
  invalid,        // not JSON
  out_of_bounds,  // JSON, but nested deeper or with more members in one object than the bounds allow
};

namespace detail {

// Counts depth and members as the text is read; stops the read at the first bound crossed.
class BoundsCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit BoundsCheck(const JsonBounds& b) : b_(b) {}
  bool crossed() const noexcept { return crossed_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override {
    if (++members_.back() <= b_.max_members) return true;
    crossed_ = true;
    return false;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open() {
    if (members_.size() >= b_.max_depth) {
      crossed_ = true;
      return false;
    }
    members_.push_back(0);
    return true;
  }
  bool close() {
    members_.pop_back();
    return true;
  }
  const JsonBounds& b_;
  std::vector<std::size_t> members_;  // per open container; never deeper than max_depth
  bool crossed_ = false;
};

}  // namespace detail

// Reads `text` into `out` (any nlohmann JSON type) when it is JSON within `bounds`; `out` is left
// as it was otherwise.
template <typename J>
JsonRead parse_bounded(std::string_view text, const JsonBounds& bounds, J& out) {
  detail::BoundsCheck check(bounds);
  const bool whole = nlohmann::json::sax_parse(text.begin(), text.end(), &check);
  if (check.crossed()) return JsonRead::out_of_bounds;
  if (!whole) return JsonRead::invalid;
  J value = J::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return JsonRead::invalid;
  out = std::move(value);
  return JsonRead::ok;
}

}  // namespace vireon::core
