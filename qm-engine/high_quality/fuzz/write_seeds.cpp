// Writes generated "fe.q8" blobs into a folder: the seed corpus of the loader's fuzz target (part of the
// fuzzing, built with the tests' blob generator).
#include <cstdio>
#include <string>

#include "qm-engine/high_quality/testing/fe_blob.hpp"

int main(int argc, char** argv) {
  using qm_engine::native::testing_support::BlobVariant;
  using qm_engine::native::testing_support::make_fe_blob;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const struct {
    const char* name;
    BlobVariant variant;
  } seeds[] = {{"random.q8", BlobVariant::Random},
               {"mask-one.q8", BlobVariant::MaskOne},
               {"short-by-one.q8", BlobVariant::ShortByOne}};
  for (const auto& seed : seeds) {
    const std::string path = std::string(argv[1]) + "/" + seed.name;
    const auto blob = make_fe_blob(seed.variant);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(blob.data(), 1, blob.size(), f) != blob.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
