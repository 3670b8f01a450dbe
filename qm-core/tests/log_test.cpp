/*
 * Tests log routing through replaceable sinks. ScopedCapture installs a capturing sink and
 * restores the one before it, and set_sink returns the sink it replaced. A sink's enabled check
 * stops records it does not want before they are written.
 */
#include "qm-core/log.hpp"

#include <gtest/gtest.h>

namespace qm_core::log {
namespace {

TEST(Log, RecordsReachTheInstalledSinkAndTheOldSinkReturns) {
  auto outer = std::make_shared<CaptureSink>();
  auto before = set_sink(outer);
  {
    ScopedCapture capture;
    warn("qm_engine::standard", "value {} of {}", 3, "x");
    EXPECT_TRUE(capture.sink().contains(Level::Warn, "value 3 of x"));
    ASSERT_EQ(capture.sink().lines().size(), 1u);
    EXPECT_EQ(capture.sink().lines()[0].target, "qm_engine::standard");
  }
  info("Quellmark::app", "after");
  EXPECT_TRUE(outer->contains(Level::Info, "after"));
  set_sink(before);
}

class QuietSink final : public Sink {
 public:
  // Only levels ordered at or below Warn are enabled, and that includes Error.
  bool enabled(Level level, std::string_view) const override { return level <= Level::Warn; }
  void write(const Record&) override { ++writes; }
  int writes = 0;
};

TEST(Log, DisabledLevelsAreNotFormattedOrWritten) {
  auto sink = std::make_shared<QuietSink>();
  auto before = set_sink(sink);
  int evaluated = 0;
  // The lambda runs because it is an argument, so evaluated becomes 1. The disabled debug level
  // still keeps the record from being formatted or written, which leaves writes at 1 from the
  // error call.
  debug("t", "{}", [&] { return ++evaluated; }());  // the argument itself is evaluated; the write is not
  error("t", "kept");
  EXPECT_EQ(sink->writes, 1);
  set_sink(before);
}

TEST(Log, LevelNames) {
  EXPECT_EQ(level_name(Level::Error), "ERROR");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
}

}  // namespace
}  // namespace qm_core::log
