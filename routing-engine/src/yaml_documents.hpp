#pragma once
// Counting the documents of a YAML text with libyaml's event parser. yaml-cpp's LoadAll never
// returns on some malformed texts (a comma at document level yields empty documents without
// consuming the comma), so its single-document Load only gets texts whose documents are counted
// here. libyaml's scanner checks every open flow level on each token, so deep nesting is cut off
// early: reading then takes time linear in the text's length.

#include <string>
#include <string_view>

namespace zephrun_routing::config {

// yaml-cpp refuses collections nested this deep, so no text it would read is cut off.
inline constexpr int kMaxYamlNesting = 500;

struct YamlDocumentScan {
  int documents = 0;      // 0, 1 or 2; 2 stands for "two or more" (scanning stops at the second)
  std::string error;      // "problem at line L column C"; empty when well-formed
  bool too_deep = false;  // the error is nesting past kMaxYamlNesting, not libyaml's syntax error
};

YamlDocumentScan scan_yaml_documents(std::string_view text);

}  // namespace zephrun_routing::config
