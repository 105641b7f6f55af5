#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vek/support/int.hpp"

namespace vek_exchange {

using namespace vek;

// Names a code address for a listing ("main+0x40", "vek_stack_gelu"), or nothing.
using AddressNamer = std::function<std::optional<std::string>(u32 address)>;

// The mnemonic and operands of `word` as a listing shows them, e.g.
// "call       m10, 0xe0040 <vek_stack_gelu>"; ".word 0x..." for a word nothing decodes.
// Branch, call and setzi values that `name` knows get the name after them.
std::string disassemble(u32 word, const AddressNamer& name = {});

}  // namespace vek_exchange
