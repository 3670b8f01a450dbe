// What the render stream hands the server at once, where an earlier hand-over ended inside a piece of the
// stream: the device plays a piece a turn from the stream's start, so the next writes end on its pieces.
#include <cstddef>

#include <gtest/gtest.h>

#include "qm-win/pulse_backend.hpp"

namespace qm_win {
namespace {

TEST(HandOver, EndsWhereAPieceOfTheStreamEnds) {
  struct Case {
    const char* what;
    std::size_t writable, waiting, held, past, frames;
  };
  for (const Case c : {
           Case{"on the pieces: a piece, the rest waits", 483, 960, 477, 0, 480},
           Case{"391 past: the rest of that piece", 480, 480, 500, 391, 89},
           Case{"391 past: the rest of that piece and a whole one", 1000, 960, 0, 391, 569},
           Case{"391 past, two pieces' room: up to the second end", 960, 1440, 0, 391, 569},
           Case{"100 past, no end reached, the server holds 10 ms: nothing", 300, 300, 480, 100, 0},
           Case{"100 past, no end reached, the server below 10 ms: all", 300, 300, 479, 100, 300},
           Case{"100 past, the end reached exactly", 380, 960, 100, 100, 380},
           Case{"the rest of the piece leaves the server below 10 ms: all", 400, 960, 0, 300, 400},
           Case{"a whole piece past counts as none", 960, 960, 0, 480, 960},
       }) {
    SCOPED_TRACE(testing::Message() << c.what << ": " << c.writable << " writable, " << c.waiting << " waiting, "
                                    << c.held << " held, " << c.past << " past");
    EXPECT_EQ(pulse::hand_over_frames(c.writable, c.waiting, c.held, 480, c.past), c.frames);
  }
}

// A stream whose requests often take only part of what waits, with the render side's lengths varying
// around 10 ms and now and then a stall: the writes come back to the stream's pieces and stay there, so
// nearly every turn of the device plays one piece.
TEST(HandOver, WritesComeBackToThePiecesAfterAPartialRequest) {
  std::size_t past = 0, ring = 0, fill = 0, turns_off = 0;
  unsigned seed = 7;
  const auto next = [&seed](std::size_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  constexpr int kTurns = 3000;
  for (int turn = 0; turn < kTurns; ++turn) {
    // The render side: lengths around 10 ms, and every 300 turns nothing for 3 turns, then all of it.
    if (turn % 300 >= 3) ring += (turn % 300 == 3 ? 1440 : 0) + 400 + next(161);
    const std::size_t writable = 960 - fill;  // the server grants 20 ms
    const std::size_t n = pulse::hand_over_frames(writable, ring, fill, 480, past);
    ring -= n;
    fill += n;
    past = (past + n) % 480;
    turns_off += past != 0;                     // the device's next turn would end inside a write
    fill -= std::min<std::size_t>(fill, 480);   // the device plays a piece a turn
    ring = std::min<std::size_t>(ring, 1920);
  }
  EXPECT_LT(turns_off, kTurns / 20u);
}

}  // namespace
}  // namespace qm_win
