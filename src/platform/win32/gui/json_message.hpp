#pragma once
// A message a page posted, as the web view hands it over: JSON text. Only the top-level members of
// an object are kept, with what the bridge reads of them (string value, truth value).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web_window.hpp"

namespace vireon::platform::win32_native {

class JsonMessage final : public ScriptMessage {
 public:
  // Text that is not valid JSON gives a message that is not an object.
  explicit JsonMessage(std::string_view json);

  bool is_object() const override { return object_; }
  std::optional<std::string> string_property(std::string_view name) const override;
  std::optional<bool> truthy_property(std::string_view name) const override;

 private:
  struct Member {
    std::optional<std::string> text;  // set for strings
    bool truthy = false;
  };
  bool object_ = false;
  std::map<std::string, Member, std::less<>> members_;
};

}  // namespace vireon::platform::win32_native
