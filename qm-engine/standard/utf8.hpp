#pragma once
// UTF-8 checks and the lossy conversion of byte texts (paths, error texts from native code).
#include <string>
#include <string_view>

namespace qm_engine {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD (one per maximal bad subpart).
std::string lossy_utf8(std::string_view bytes);

}  // namespace qm_engine
