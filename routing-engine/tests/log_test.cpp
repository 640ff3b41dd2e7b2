/*
 * Checks the logging wrapper around spdlog through a capture of its output. It covers the plain
 * line layout of timestamp, padded level, target, message and key=value fields, and the ANSI
 * colouring of parts of that line. It also covers how filter text turns into per-target levels,
 * and configuration from SPDLOG_LEVEL with a fallback to info. Colour and environment are global
 * settings, so the tests that change them reset them before ending.
 */
#include "zephrun_routing/log.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "velor_testing/log_capture.hpp"

namespace zl = zephrun_routing::log;

TEST(Log, LineFormatWithoutColour) {
  velor_testing::LogCapture capture;
  zl::get("velor_router_server").info(zl::with_fields("velor-router-server listening", {{"addr", "0.0.0.0:50052"}}));
  zl::get("zephrun_routing::graph").warn("damaged block");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex ts(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  EXPECT_TRUE(std::regex_search(lines[0], ts)) << lines[0];
  // The timestamp takes 27 characters (date, T, time with six fractional digits, Z), then a space
  // and the level right-aligned to five, hence two spaces before INFO; fields follow the message
  // as key=value.
  EXPECT_EQ(lines[0].substr(27), "  INFO velor_router_server: velor-router-server listening addr=0.0.0.0:50052");
  EXPECT_EQ(lines[1].substr(27), "  WARN zephrun_routing::graph: damaged block");
}

TEST(Log, ColourSetsOffLevelTimestampTargetAndFieldNames) {
  velor_testing::LogCapture capture;
  zl::set_colour(true);
  zl::get("velor_router_server").warn(zl::with_fields("m", {{"path", "/x"}}));
  zl::set_colour(false);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Code 33 (yellow) wraps the padded level and 0 resets it; code 3 (italic) wraps the field name
  // only, not its value.
  EXPECT_NE(lines[0].find("\x1b[33m WARN\x1b[0m"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\x1b[3mpath\x1b[0m=/x"), std::string::npos) << lines[0];
}

// A bare level sets the default, and target=level sets a level for that path and targets below it.
// Level names ignore case and empty text gives info. With only target directives every other
// target is off. An unknown level or a space in a target makes parsing fail.
TEST(Log, FilterParsing) {
  struct Case {
    const char* text;
    bool parses;
    spdlog::level::level_enum graph_level;  // level for zephrun_routing::graph
    spdlog::level::level_enum other_level;  // level for velor_router_server
  };
  using L = spdlog::level::level_enum;
  const Case cases[] = {
      {"info", true, L::info, L::info},
      {"WARN", true, L::warn, L::warn},
      {"warn,zephrun_routing=debug", true, L::debug, L::warn},
      {"zephrun_routing::graph=trace", true, L::trace, L::off},
      {"zephrun=debug,info", true, L::info, L::info},  // prefixes match whole path segments
      {"", true, L::info, L::info},
      {"loud", false, L::info, L::info},
      {"zephrun_routing=loud", false, L::info, L::info},
      {"a b=info", false, L::info, L::info},
  };
  for (const Case& c : cases) {
    auto f = zl::parse_filter(c.text);
    ASSERT_EQ(f.has_value(), c.parses) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->level_for("zephrun_routing::graph"), c.graph_level) << c.text;
    EXPECT_EQ(f->level_for("velor_router_server"), c.other_level) << c.text;
  }
}

// An unparsable SPDLOG_LEVEL leaves info in force, so debug is dropped and info kept, while a
// valid warn then hides info. The last configure runs with the variable unset so later tests do
// not inherit warn.
TEST(Log, EnvironmentFilterFallsBackToInfo) {
  velor_testing::LogCapture capture;
  setenv("SPDLOG_LEVEL", "nonsense=", 1);
  zl::configure_from_env();
  zl::get("velor_router_server").debug("hidden");
  zl::get("velor_router_server").info("shown");
  setenv("SPDLOG_LEVEL", "warn", 1);
  zl::configure_from_env();
  zl::get("velor_router_server").info("hidden too");
  unsetenv("SPDLOG_LEVEL");
  zl::configure_from_env();
  zl::set_colour(false);
  const auto events = capture.events();
  // Only "shown" passes both configurations.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], " INFO velor_router_server: shown");
}
