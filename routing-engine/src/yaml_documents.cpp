/*
 * Runs libyaml's event parser over a text only far enough to count documents up to two and to
 * catch syntax errors or nesting past kMaxYamlNesting, and fills a YamlDocumentScan. Parser
 * deletes the libyaml parser on every return path, and parser_error turns the parser's error
 * fields into a message.
 */
#include "yaml_documents.hpp"

#include <yaml.h>

#include <fmt/format.h>

namespace zephrun_routing::config {
namespace {

// libyaml's problem text with its position (line and column counted from 1). Reader errors
// (bad encoding, control characters) carry a byte offset instead of a mark.
std::string parser_error(const yaml_parser_t& parser) {
  const std::string problem = parser.problem != nullptr ? parser.problem : "invalid YAML";
  if (parser.error == YAML_READER_ERROR) return fmt::format("{} at byte {}", problem, parser.problem_offset);
  if (parser.error == YAML_MEMORY_ERROR) return "out of memory while parsing YAML";
  return fmt::format("{} at line {} column {}", problem, parser.problem_mark.line + 1,
                     parser.problem_mark.column + 1);
}

// Owns a libyaml parser over a text.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    // Initialization fails only for lack of memory, which scan_yaml_documents reports without
    // parsing.
    initialized_ = yaml_parser_initialize(&parser_) != 0;
    if (initialized_)
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() {
    if (initialized_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool initialized() const { return initialized_; }
  yaml_parser_t& get() { return parser_; }

 private:
  yaml_parser_t parser_{};
  bool initialized_ = false;
};

}  // namespace

YamlDocumentScan scan_yaml_documents(std::string_view text) {
  YamlDocumentScan scan;
  Parser parser(text);
  if (!parser.initialized()) {
    scan.error = "out of memory while parsing YAML";
    return scan;
  }
  int depth = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser.get(), &event) == 0) {
      scan.error = parser_error(parser.get());
      return scan;
    }
    const yaml_event_type_t type = event.type;
    const yaml_mark_t start = event.start_mark;
    // The event is freed as soon as its type and mark are copied, so none is left behind by the
    // early returns below.
    yaml_event_delete(&event);
    if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
      // depth counts open sequences and mappings; in a text of 1000 '[' the 501st takes depth to
      // 501, and the error names column 501.
      if (++depth > kMaxYamlNesting) {
        scan.error = fmt::format("YAML nesting too deep at line {} column {}", start.line + 1, start.column + 1);
        scan.too_deep = true;
        return scan;
      }
    }
    if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) --depth;
    // Parsing stops at the second document start, so errors later in the text are not reported;
    // empty or comment-only text reaches stream end with documents 0.
    if (type == YAML_DOCUMENT_START_EVENT && ++scan.documents == 2) return scan;
    if (type == YAML_STREAM_END_EVENT) return scan;
  }
}

}  // namespace zephrun_routing::config
