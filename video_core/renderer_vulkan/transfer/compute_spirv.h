#pragma once
// The set-up the built-in compute programs share: a logical GLSL450 module for Vulkan 1.3, its
// scalar and vector types, storage blocks of one runtime array, built-in inputs and the entry.
#include <cstdint>
#include <vector>

#include "spirv_builder/module.h"

namespace Vulkan {

class ComputeSpirv {
public:
    using Id = SpirvBuilder::Id;

    ComputeSpirv();

    // A u32 constant.
    Id U32(uint32_t value);
    // A Block struct whose one member, at offset 0, is a runtime array of `element`.
    Id RuntimeArrayBlock(Id element, uint32_t stride);
    // A Block struct of one `word` member at offset 0 (a push-constant word).
    Id WordBlock(Id word);
    // A storage-buffer variable of `block` at set 0, `binding`.
    Id StorageBuffer(Id block, uint32_t binding, const char* name);
    // An input variable of the uvec3 built-in `which`.
    Id InputBuiltIn(spv::BuiltIn which);
    // Opens main and its first block.
    Id BeginMain();

    struct Selection {
        Id body;
        Id merge;
    };
    // if (condition): the body block is open on return.
    Selection BeginIf(Id condition);
    // Closes the body; the merge block is open on return.
    void EndIf(const Selection& selection);

    struct Loop {
        Id header;
        Id test;
        Id next;   // the continue block
        Id end;    // the merge block
        Id value;  // the loop variable: a deferred phi over {entry, next}
    };
    // A structured loop entered from the open block `entry`, with one variable of `type` whose
    // values the caller patches (pair 0: from `entry`, pair 1: from `next`); the test block is
    // open on return.
    Loop BeginLoop(Id type, Id entry);
    // Closes the open continue block back to the header; the merge block is open on return.
    void EndLoop(const Loop& loop);
    // Returns from main and closes it; deferred phis are patched after this.
    void EndMain();
    // Declares main the entry point over `interface`, `local_size_x` invocations a group.
    std::vector<uint32_t> Finish(Id main, SpirvBuilder::List<Id> interface, uint32_t local_size_x);

    SpirvBuilder::Module m{0x00010600};
    const Id void_type;
    const Id bool_type;
    const Id u32_type;
    const Id uvec3;
};

} // namespace Vulkan
