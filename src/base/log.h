// The structured logger. One record per line:
//   time=2026-12-15T07:01:17.123+01:00 level=INFO msg="signed in" email=a@b.c
// Values that are empty or hold a blank, "=", a quote or an unprintable
// character are quoted. Records go to a Sink; the file sink with rotation and
// the ring of recent lines live with the desktop program.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/strings.h"

namespace velmo {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };
std::string_view LevelName(Level l);  // DEBUG, INFO, WARN, ERROR

// One key=value attribute; the value is kept as text.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string k, T v) : key(std::move(k)), value(Cat(v)) {}
  Attr(std::string k, double v) : key(std::move(k)), value(FormatDouble(v)) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.Text()) {}
  Attr(std::string k, Duration d);  // Go's duration text: "1.5s", "250ms"
  template <class T>
    requires requires(const T& t) { { t.ToString() } -> std::convertible_to<std::string>; }
  Attr(std::string k, const T& v) : key(std::move(k)), value(v.ToString()) {}
};

class Sink {
 public:
  virtual ~Sink() = default;
  // One whole record, ending in a line feed.
  virtual void Write(std::string_view record) = 0;
};

// Formats one record; exposed for sinks and tests.
std::string FormatRecord(WallTime t, Level l, std::string_view msg, const std::vector<Attr>& attrs);

// Duration text as Go prints it ("0s", "1.5s", "250ms", "2m0s").
std::string FormatDuration(Duration d);

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  Logger(std::shared_ptr<Sink> sink, Level min, Clock* clock = nullptr);

  bool Enabled(Level l) const { return sink_ && l >= min_; }
  // True for a logger made without a sink (it drops everything).
  bool Discards() const { return !sink_; }
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

  // A logger whose records carry these attributes first.
  Logger With(std::initializer_list<Attr> attrs) const;

 private:
  std::shared_ptr<Sink> sink_;
  Level min_ = Level::Info;
  Clock* clock_ = nullptr;
  std::vector<Attr> with_;
};

// The program's logger, for the parts that were given none of their own.
// Until the program sets one, records at Info and above go to standard error.
Logger DefaultLogger();
void SetDefaultLogger(Logger l);

// Writes each record to standard error.
class StderrSink final : public Sink {
 public:
  void Write(std::string_view record) override;

 private:
  std::mutex mu_;
};

// Keeps records in memory; for tests.
class MemorySink final : public Sink {
 public:
  void Write(std::string_view record) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velmo
