#pragma once
// What the rest of the program may ask about the native engine's kernel tier, without its internals.
#include <string>

namespace qm_engine {

// "avx2", "avxvnni" or "avx512vnni" once the engine has chosen its tier, else "none".
std::string native_tier_name();

}  // namespace qm_engine
