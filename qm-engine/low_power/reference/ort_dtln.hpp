#pragma once
// The published two-stage DTLN pair run hop by hop through ONNX Runtime (loaded at run time through its
// function table), with the same framing as the low-power engine: the reference that the quality check,
// the engine's tests and its benchmark compare with.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qm-core/result.hpp"

namespace qm_engine::reference {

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

}  // namespace qm_engine::reference
