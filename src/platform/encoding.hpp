#pragma once
// Text in the legacy code pages that some system programs still read.
#include <string>
#include <string_view>

namespace vireon::platform {

// UTF-8 text in GBK (code page 936); every character GBK cannot hold, and every ill-formed byte,
// becomes "?".
std::string utf8_to_gbk(std::string_view utf8);

}  // namespace vireon::platform
