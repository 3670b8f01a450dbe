// What the render stream hands the server at once. The daemon's timed devices play a piece a turn from the
// stream's start, each turn piece by piece of what they were handed, so the writes end on the stream's pieces.
#include <cstddef>

#include <gtest/gtest.h>

#include "qm-win/pulse_backend.hpp"

namespace qm_win {
namespace {

// What the server is handed at once: all it takes of what waits as it comes (`piece` 0), or in whole pieces
// of the stream, ending where one ends (an earlier hand-over may have ended `past` frames into one), as long
// as the server then still holds 10 ms; below that everything goes, a piece or not.
TEST(HandOver, KeepsPiecesWholeOnlyWhileTheServerHoldsEnough) {
  struct Case {
    const char* what;
    std::size_t writable, waiting, held, piece, past, frames;
  };
  for (const Case c : {
           Case{"as it comes", 483, 960, 477, 0, 0, 483},
           Case{"as it comes, all that waits", 960, 301, 0, 0, 0, 301},
           Case{"as it comes, whatever was past", 483, 960, 477, 0, 391, 483},
           Case{"a piece, the rest waits", 483, 960, 477, 480, 0, 480},
           Case{"two pieces", 960, 1000, 0, 480, 0, 960},
           Case{"the server full enough, nothing", 240, 300, 720, 480, 0, 0},
           Case{"no piece fits, the server holds 10 ms: nothing", 300, 700, 480, 480, 0, 0},
           Case{"no piece fits, the server below 10 ms: all", 300, 700, 479, 480, 0, 300},
           Case{"a piece, the server nearly dry", 900, 700, 60, 480, 0, 480},
           Case{"a piece leaves it at 10 ms", 700, 600, 0, 480, 0, 480},
           Case{"a remainder with the server nearly dry: all", 400, 1000, 250, 480, 0, 400},
           Case{"a remainder with the server dry: all", 960, 300, 0, 480, 0, 300},
           Case{"a remainder with the server at 4 ms: all", 700, 479, 200, 480, 0, 479},
           Case{"nothing taken", 0, 480, 960, 480, 0, 0},
           Case{"391 past: the rest of that piece", 480, 480, 500, 480, 391, 89},
           Case{"391 past: the rest of that piece and a whole one", 1000, 960, 0, 480, 391, 569},
           Case{"391 past, two pieces' room: up to the second end", 960, 1440, 0, 480, 391, 569},
           Case{"100 past, no end reached, the server holds 10 ms: nothing", 300, 300, 480, 480, 100, 0},
           Case{"100 past, no end reached, the server below 10 ms: all", 300, 300, 479, 480, 100, 300},
           Case{"100 past, the end reached exactly", 380, 960, 100, 480, 100, 380},
           Case{"the rest of the piece leaves the server below 10 ms: all", 400, 960, 0, 480, 300, 400},
           Case{"a whole piece past counts as none", 960, 960, 0, 480, 480, 960},
       }) {
    SCOPED_TRACE(testing::Message() << c.what << ": " << c.writable << " writable, " << c.waiting << " waiting, "
                                    << c.held << " held, " << c.past << " past");
    EXPECT_EQ(pulse::hand_over_frames(c.writable, c.waiting, c.held, c.piece, c.past), c.frames);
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
