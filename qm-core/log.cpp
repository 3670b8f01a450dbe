/*
 * Keeps one process-wide sink behind a mutex and hands callers a shared_ptr copy of it. Because a
 * caller holds its own copy, a sink that is swapped out meanwhile stays alive until that caller's
 * write returns. flush, and the capture sink's readers, first drain records posted by audio
 * threads. ScopedCapture installs a capture sink and puts the previous sink back when it is
 * destroyed.
 */
#include "qm-core/log.hpp"

#include "qm-core/posted_log.hpp"

namespace qm_core::log {
namespace {

// The function-local statics are built on first call, so they exist whenever any logging function
// runs, whatever the static initialization order.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> s;
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // This is reached only for a value outside the enumerators, for example a Level cast from 0 or
  // 6.
  return "TRACE";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  // Records the audio threads post reach a sink through the writer thread.
  if (sink) start_posted_writer();
  // The swap installs the new sink and leaves the old one in `sink`, which is returned.
  std::lock_guard lock(sink_mutex());
  sink_slot().swap(sink);
  return sink;
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(sink_mutex());
  return sink_slot();
}

bool enabled(Level level, std::string_view target) {
  auto s = current_sink();
  return s && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  // The record's views point into the caller's strings, so a sink must copy anything it keeps, as
  // CaptureSink does.
  if (auto s = current_sink(); s && s->enabled(level, target)) s->write(Record{level, target, message});
}

void flush() {
  // Posted records are handed on first, so they reach the sink before it is flushed.
  write_posted();
  if (auto s = current_sink()) s->flush();
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  lines_.push_back(Line{record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CaptureSink::Line> CaptureSink::lines() const {
  // Queued posted records go to the current sink first, so the copy includes what audio threads
  // have posted so far.
  write_posted();
  std::lock_guard lock(mutex_);
  return lines_;
}

bool CaptureSink::contains(Level level, std::string_view text) const {
  write_posted();
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_)
    if (l.level == level && l.message.find(text) != std::string::npos) return true;
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// `sink_` is declared before `previous_`, so it is built before set_sink receives it.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_(set_sink(sink_)) {}

ScopedCapture::~ScopedCapture() { set_sink(previous_); }

}  // namespace qm_core::log
