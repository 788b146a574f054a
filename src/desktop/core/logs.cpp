/*
 * Keeps each log record twice: split into lines in a fixed ring in memory, and whole in an append
 * file that is renamed aside before it would outgrow its limit. Write, Tail and Close share one
 * mutex, and rotate relies on Write holding it. The ring is filled before the file is looked at,
 * so a closed or unopened file costs no lines in memory.
 */
#include "desktop/core/logs.h"

#include <cstdio>

#include "desktop/core/paths.h"

namespace velmo::desktop {

LogSink::LogSink(std::string path, std::uint64_t rotate_at)
    : path_(std::move(path)), rotate_at_(rotate_at), lines_(std::make_unique<std::array<std::string, kRingLines>>()) {
  (void)MakeDirs(DirOf(path_));
  if (auto f = AppendFile::Open(path_)) {
    f_ = std::move(*f);
    size_ = f_->InitialSize();
  }
}

void LogSink::Write(std::string_view record) {
  while (!record.empty() && record.back() == '\n') record.remove_suffix(1);
  std::lock_guard lk(mu_);
  std::string_view rest = record;
  for (;;) {
    auto nl = rest.find('\n');
    (*lines_)[next_] = std::string(rest.substr(0, nl));
    next_ = (next_ + 1) % kRingLines;
    if (next_ == 0) full_ = true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!f_) return;
  std::string out(record);
  out.push_back('\n');
  // Checked before writing, so a record is never split between two files; one longer than the
  // limit still goes out whole.
  if (size_ + out.size() > rotate_at_) rotate();
  if (!f_) return;
  if (f_->Write(out)) size_ += out.size();
}

void LogSink::rotate() {
  // f_ stays null on both early returns, which Write tests again before it writes.
  f_.reset();
  // When the older copy cannot be replaced (a folder at its name, say), the
  // log stays as it is and the sink writes no file from then on.
  if (!RenameFile(path_, path_ + ".1")) return;
  auto f = AppendFile::Open(path_);
  if (!f) return;
  f_ = std::move(*f);
  size_ = 0;
}

std::string LogSink::Tail() const {
  std::lock_guard lk(mu_);
  std::string out;
  auto add = [&](std::size_t i) {
    out += (*lines_)[i];
    out.push_back('\n');
  };
  if (full_)
    for (std::size_t i = next_; i < kRingLines; ++i) add(i);
  for (std::size_t i = 0; i < next_; ++i) add(i);
  return out;
}

void LogSink::Close() {
  std::lock_guard lk(mu_);
  f_.reset();
}

namespace {

// The sink and standard error at once.
class TeeSink final : public Sink {
 public:
  explicit TeeSink(std::shared_ptr<LogSink> s) : s_(std::move(s)) {}
  void Write(std::string_view record) override {
    s_->Write(record);
    std::fwrite(record.data(), 1, record.size(), stderr);
  }

 private:
  std::shared_ptr<LogSink> s_;
};

}  // namespace

Logger NewLogger(std::shared_ptr<LogSink> sink, bool debug, Clock* clock) {
  if (debug) return Logger(std::make_shared<TeeSink>(std::move(sink)), Level::Debug, clock);
  return Logger(std::move(sink), Level::Info, clock);
}

}  // namespace velmo::desktop
