#pragma once
// Logging: one spdlog logger per target (the module path of the code that logs), one line per
// event on standard output:
//   2026-01-05T09:30:00.123456Z  INFO velor_router_server: velor-router-server listening addr=0.0.0.0:50052
// ANSI colours unless NO_COLOR is non-empty. The level filter comes from SPDLOG_LEVEL
// ("info", "warn,zephrun_routing::graph=debug", ...); unset or unparsable means "info".

#include <spdlog/logger.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace zephrun_routing::log {

// The logger of a target, created on first use with the filter's level for that target.
spdlog::logger& get(std::string_view target);

struct Field {
  std::string_view name;
  std::string value;
};

// The message followed by " name=value" for each field (field names set off when colours are on).
std::string with_fields(std::string_view message, std::initializer_list<Field> fields);

// Parses a level-filter text. Nothing when any directive is unparsable.
struct Filter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;  // target prefix, level
  spdlog::level::level_enum level_for(std::string_view target) const;
};
std::optional<Filter> parse_filter(std::string_view text);

// Re-reads NO_COLOR and SPDLOG_LEVEL and applies them to every logger, existing and future.
void configure_from_env();
// Shows nothing below `level` on any logger, existing or future, whatever the filter allows
// (a tool's --quiet: warnings and errors only).
void set_minimum_level(spdlog::level::level_enum level);
// Turns colours on or off for every sink.
void set_colour(bool on);
bool colour();

// Extra sinks (tests capture log lines through one); they get the line format.
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace zephrun_routing::log
