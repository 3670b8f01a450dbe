#pragma once
// Test and benchmark helpers for the low-power engine: the published two-stage DTLN pair run hop by hop
// through ONNX Runtime (loaded at run time through its function table), with the same framing as the
// engine, and a small file reader.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qm-core/result.hpp"

namespace qm_engine::testing {

// The ONNX Runtime library and the converted weights this build uses.
inline constexpr const char* kOrtLibrary = QM_ORT_LIBRARY;
inline constexpr const char* kConvertedDtln = QM_DTLN_BIN;

qm_core::Result<std::vector<std::byte>> read_file(const std::string& path);

// Signal-to-noise ratio in dB of `actual` against `expected` (the difference counts as noise).
double snr_db(std::span<const float> expected, std::span<const float> actual);

class OrtDtln {
 public:
  // Opens both stages (single-threaded sessions) on the process's ONNX Runtime.
  static qm_core::Result<std::unique_ptr<OrtDtln>> open(const std::string& model1, const std::string& model2);
  ~OrtDtln();
  // Whole hops of 128 samples in, as many out (384 samples late, like the engine).
  qm_core::Result<std::vector<float>> process(std::span<const float> input);

  struct Impl;

 private:
  explicit OrtDtln(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm_engine::testing
