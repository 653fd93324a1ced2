#pragma once
// Declarations that the runtime's own compute programs share: interface blocks of one runtime
// array or one word, and storage-buffer variables of descriptor set 0.
#include "spirv_builder/module.h"

namespace SpirvBuilder {

// A Block struct whose one member, at offset 0, is a runtime array of `element`, `stride`
// bytes apart.
Id DeclareArrayBlock(Module& m, Id element, u32 stride);
// A Block struct of one `word` member at offset 0 (a push-constant word).
Id DeclareWordBlock(Module& m, Id word);
// A named storage-buffer variable over `block` at binding `binding` of set 0.
Id AddStorageBuffer(Module& m, Id block, u32 binding, const char* name);

} // namespace SpirvBuilder
