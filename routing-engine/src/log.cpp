/*
 * Sets up the program's spdlog loggers. There is one logger per target name, and all of them write
 * through a single distribution sink that starts with standard output and can take more sinks;
 * each sink formats lines with LineFormatter as UTC timestamp, level, target and message. A lazily
 * built Registry that is never freed holds the loggers, the parsed SPDLOG_LEVEL filter and a
 * minimum-level floor under one mutex. Each logger's level is the stricter of the filter's level
 * for its name and the floor, and it is recomputed for every existing logger whenever the
 * environment is re-read or the floor changes. Whether escape sequences are written is a separate
 * atomic flag, set from NO_COLOR and by set_colour.
 */
#include "zephrun_routing/log.hpp"

#include <algorithm>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace zephrun_routing::log {
namespace {

// Terminal escape sequences, written around parts of a line only while g_colour is set.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Atomic because formatters read it on logging threads without taking the registry mutex; relaxed
// order is enough for a lone flag.
std::atomic<bool> g_colour{true};

void append(spdlog::memory_buf_t& dest, std::string_view s) { dest.append(s.data(), s.data() + s.size()); }

// Every label is five characters wide so the columns after it line up; err, critical, off and any
// other level print as ERROR.
std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
  }
}

// One escape sequence per level, falling back to the ERROR one in the same way as level_text.
std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  // Writes one line such as "2024-01-02T12:00:03.000042Z  INFO router: payload" with the timestamp
  // split into whole seconds and leftover microseconds; e.g. 3.000042 s past a minute gives tm_sec
  // 3 and micros 42, printed as 03.000042.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const bool colour = g_colour.load(std::memory_order_relaxed);
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // gmtime_r fills a caller-owned tm, so concurrent formatters share no static buffer.
    gmtime_r(&t, &tm);
    if (colour) append(dest, kDim);
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    if (colour) append(dest, kReset);
    append(dest, " ");
    if (colour) append(dest, level_colour(msg.level));
    append(dest, level_text(msg.level));
    if (colour) append(dest, kReset);
    append(dest, " ");
    if (colour) append(dest, kDim);
    append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    append(dest, ":");
    if (colour) append(dest, kReset);
    append(dest, " ");
    append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    append(dest, "\n");
  }
  // The formatter keeps no state, so a fresh instance is a full copy.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Shared logging state; mu guards loggers, filter and floor, while the sink does its own locking.
struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  Filter filter;
  spdlog::level::level_enum floor = spdlog::level::trace;  // nothing below it, whatever the filter

  // A higher enum value is more severe, so max picks the stricter; e.g. filter debug with floor
  // info gives info.
  spdlog::level::level_enum level_for(std::string_view target) const {
    return std::max(filter.level_for(target), floor);
  }

  // Every logger is built on this one dist_sink, so sinks added later reach loggers already handed
  // out.
  Registry() {
    sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(std::make_unique<LineFormatter>());
    sink->add_sink(out);
    apply_env_locked();
  }

  // The caller must hold mu; the constructor calls it before any other thread can reach the
  // registry.
  void apply_env_locked() {
    const char* no_colour = std::getenv("NO_COLOR");
    // Colour is turned off only when NO_COLOR is set to a non-empty value.
    g_colour = !(no_colour != nullptr && no_colour[0] != '\0');
    const char* level = std::getenv("SPDLOG_LEVEL");
    // A missing or unparsable SPDLOG_LEVEL falls back to a default Filter rather than failing.
    std::optional<Filter> parsed = level ? parse_filter(level) : std::nullopt;
    filter = parsed ? *parsed : Filter{};
    for (auto& [name, logger] : loggers) logger->set_level(level_for(name));
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may be used during exit
  return *r;
}

// Case-insensitive exact match, so "WARN" parses but "warning" or "err" give nullopt.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [name, level] : kLevels)
    if (lower == name) return level;
  return std::nullopt;
}

// The cast to unsigned char keeps std::isspace defined for bytes above 127.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts only non-empty names of letters, digits, '_', ':' and '-'; e.g. "a b" is rejected.
bool is_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

}  // namespace

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  // The longest matching target prefix wins; a prefix matches whole path segments only.
  size_t best_len = 0;
  spdlog::level::level_enum best = default_level;
  for (const auto& [prefix, level] : targets) {
    // Equal-length prefixes are not skipped, so of two identical prefixes the later entry wins;
    // e.g. "zephrun_routing_x" fails the check on the next line for prefix "zephrun_routing".
    if (prefix.size() < best_len || target.substr(0, prefix.size()) != prefix) continue;
    if (target.size() != prefix.size() && target.substr(prefix.size(), 2) != "::") continue;
    best_len = prefix.size();
    best = level;
  }
  return best;
}

// Splits on commas and trims each item. A bare level sets the default and a later one overrides
// it; "target=level" adds a target. Any bad item rejects the whole text, e.g. "info,router=loud".
// Example: "info,zephrun_routing::router=trace" gives default info and one target.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any_default = false;
  size_t start = 0;
  // Using <= lets the item after a trailing comma, or an empty text, be read once; setting start
  // past the end then stops the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                   : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    // Empty items are skipped, so "debug,,warn" is accepted.
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      f.default_level = *level;
      any_default = true;
      continue;
    }
    std::string_view target = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (!level || !is_target(target)) return std::nullopt;
    f.targets.emplace_back(std::string(target), *level);
  }
  // Directives naming only targets turn every other target off,
  // as the usual filter syntax does ("zephrun_routing=debug" shows that target alone).
  if (!any_default && !f.targets.empty()) f.default_level = spdlog::level::off;
  return f;
}

// Creates each target's logger once under the lock. The returned reference stays valid because the
// registry is never destroyed and std::map nodes do not move on insert.
spdlog::logger& get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    logger->set_level(r.level_for(target));
    // Flushes after every message at any level.
    logger->flush_on(spdlog::level::trace);
    it = r.loggers.emplace(std::string(target), std::move(logger)).first;
  }
  return *it->second;
}

// Appends " name=value" for each field, e.g. ("routed", {ms=12}) gives "routed ms=12"; colour is
// read once, so any escape codes become part of the text every sink receives.
std::string with_fields(std::string_view message, std::initializer_list<Field> fields) {
  std::string out(message);
  const bool c = colour();
  for (const Field& f : fields) {
    out += ' ';
    if (c) out += kItalic;
    out += f.name;
    if (c) out += kReset;
    out += '=';
    out += f.value;
  }
  return out;
}

void configure_from_env() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.apply_env_locked();
}

void set_minimum_level(spdlog::level::level_enum level) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.floor = level;
  // Levels are cached per logger, so changing the floor must re-level each existing one.
  for (auto& [name, logger] : r.loggers) logger->set_level(r.level_for(name));
}

void set_colour(bool on) {
  // Builds the registry first so its constructor's NO_COLOR read cannot later overwrite this
  // explicit setting.
  registry();
  g_colour = on;
}

bool colour() {
  registry();
  return g_colour.load(std::memory_order_relaxed);
}

void add_sink(spdlog::sink_ptr sink) {
  // Gives the new sink the same line format as standard output.
  sink->set_formatter(std::make_unique<LineFormatter>());
  registry().sink->add_sink(std::move(sink));
}

void remove_sink(const spdlog::sink_ptr& sink) { registry().sink->remove_sink(sink); }

}  // namespace zephrun_routing::log
