#pragma once
// The 8-row tile layout of the engine's int8 weight matrices. Rows are grouped in blocks of 8 (a last
// partial block is filled with zero rows), columns in groups of 4 (filled with zero columns). Block b
// starts at byte 32 * ceil(K/4) * b; inside it, 32-byte unit g holds row 0's columns 4g..4g+3, then
// row 1's, up to row 7: each 4-byte piece is one 32-bit dot-product lane of one row.
#include <cstddef>
#include <cstdint>

namespace qm_engine::native {

inline constexpr std::int32_t kTileRows = 8;
inline constexpr std::int32_t kTileDepth = 4;

constexpr std::size_t tile_groups(std::int32_t cols) {
  return cols <= 0 ? 0 : (static_cast<std::size_t>(cols) + kTileDepth - 1) / kTileDepth;
}

constexpr std::size_t tile_blocks(std::int32_t rows) {
  return rows <= 0 ? 0 : (static_cast<std::size_t>(rows) + kTileRows - 1) / kTileRows;
}

// Bytes of an R x K matrix in the tile layout, fill rows and columns included.
constexpr std::size_t tile_bytes(std::int32_t rows, std::int32_t cols) {
  return tile_blocks(rows) * 32 * tile_groups(cols);
}

// Byte index of element (r, k) of a matrix with K columns.
constexpr std::size_t tile_index(std::int32_t r, std::int32_t k, std::int32_t cols) {
  const auto ur = static_cast<std::size_t>(r);
  const auto uk = static_cast<std::size_t>(k);
  return (ur / kTileRows) * 32 * tile_groups(cols) + (uk / kTileDepth) * 32 + (ur % kTileRows) * kTileDepth +
         uk % kTileDepth;
}

}  // namespace qm_engine::native
