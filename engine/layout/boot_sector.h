#pragma once
// The boot sector every volume starts with: parameter block, boot code and the message the
// boot code prints. The engine state keeps a working copy that KT_INIT and the setters edit.
#include <array>
#include <cstdint>

// Must be constant-initialised (constexpr or a braced literal): the engine state copies it
// during static initialisation.
extern const std::array<uint8_t, 512> kBootSectorTemplate;
