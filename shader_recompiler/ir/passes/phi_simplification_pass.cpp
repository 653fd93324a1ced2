// GCN moves values through registers whose type is unknown at the joins, so the SSA rewrite
// leaves phis over bit casts and register halves, and loop phis that differ only by the register
// they came from. Over the strongly connected components of the phi graph, an operation every
// incoming value shares moves out of the phis, and components that compute the same thing merge.
#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>
#include <boost/container/small_vector.hpp>
#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_cleanup_passes.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;

// Marks a value that is not a listed phi, a node without a component, and an entry of Tarjan's
// index array that is not visited yet.
constexpr uint32_t kNoPhiNode = UINT32_MAX;

struct PhiScc {
    bool in_worklist = false;
    bool merged = false;
    uint64_t key = 0;
    boost::container::small_vector<IR::Inst*, 4> phis;
};

// The operation shared by a component's incoming values; `extra` is the element index of the
// composite extracts.
struct CommonOp {
    Opcode opcode = Opcode::Void;
    uint32_t extra = 0;
};

// These carry an element index beside the vector, so the one-argument test of IsHoistable would
// turn them down. HasCommonOp takes them by a separate path that wants an immediate index, the
// same on every outside edge.
bool IsCompositeExtract(Opcode op) {
    return op == Opcode::CompositeExtractU32x2 || op == Opcode::CompositeExtractU32x3 ||
           op == Opcode::CompositeExtractU32x4;
}

// A one-argument operation that gives the same result wherever it runs: no effect, no memory
// or state read, and an argument of a type a phi can take. The phis become registers again
// before the structured program is rewritten to SSA form, which leaves a register undefined
// on paths that never write it: the types are those whose undefined value the backend emits
// (so no register or attribute names, and no 8-, 16- or 64-bit values).
bool IsHoistable(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::Phi || op == Opcode::InverseBallot || NumArgsOf(op) != 1 ||
        inst.MayHaveSideEffects()) {
        return false;
    }
    switch (op) {
    // The argument does not settle the result here: shared memory or the goto variable may be
    // written between the incoming edge and the join, so a read moved to the join could give
    // another value.
    case Opcode::LoadSharedU16:
    case Opcode::LoadSharedU32:
    case Opcode::LoadSharedU64:
    case Opcode::GetGotoVariable:
        return false;
    default:
        break;
    }
    switch (ArgTypeOf(op, 0)) {
    case IR::Type::U1:
    case IR::Type::U32:
    case IR::Type::F32:
    case IR::Type::U32x2:
    case IR::Type::U32x3:
    case IR::Type::U32x4:
        return true;
    default:
        return false;
    }
}

// NumberBlock works inside one block, where the earlier instruction dominates the later one. That
// limit matters for Ballot, whose result depends on which invocations are active and not on its
// argument alone.
bool IsNumberedInBlock(Opcode op) {
    return op == Opcode::BitCastU32F32 || op == Opcode::BitCastF32U32 ||
           op == Opcode::UnpackUint2x32 || op == Opcode::Ballot;
}

// The order of the values counts as well as the values, and unsigned overflow wraps. Two shapes
// may still share a key, which is why Merge asks IsEquivalent before it moves anything.
void CombineSccKey(uint64_t& seed, uint64_t value) {
    seed ^= value + 0x9E3779B9u + (seed << 12) + (seed >> 4);
}

IR::Block::iterator FirstAfterPhis(IR::Block& block) {
    return std::find_if(block.begin(), block.end(),
                        [](const IR::Inst& inst) { return inst.GetOpcode() != Opcode::Phi; });
}

// Works in three steps over a phi graph numbered once: BuildComponents groups the phis, Hoist
// strips shared operations, Merge joins equal components. Hoisting comes first because two phis
// over separate casts of the same value differ until the casts are out of the way. No phi is added
// or erased, so node numbers and recorded component membership hold throughout.
class PhiSimplifier {
public:
    explicit PhiSimplifier(IR::Program& program) {
        for (IR::Block* const block : program.blocks) {
            for (IR::Inst& inst : block->Instructions()) {
                if (inst.GetOpcode() != Opcode::Phi) {
                    break;
                }
                // The definition slot doubles as the node number, an index into `phis`, and NodeOf
                // reads it back. Whatever the phi held there before is lost.
                inst.SetDefinition(static_cast<uint32_t>(phis.size()));
                phis.push_back(&inst);
            }
        }
    }

    void Run() {
        if (phis.empty()) {
            return;
        }
        BuildComponents();
        Hoist();
        Merge();
        // The slots now take component numbers, so NodeOf and ComponentOf can no longer be relied
        // on; this has to stay the last step.
        for (size_t node = 0; node < phis.size(); ++node) {
            phis[node]->SetDefinition(component_of[node]);
        }
    }

private:
    // The node number of a listed phi, or kNoPhiNode for any other value.
    uint32_t NodeOf(const IR::Value& value) const {
        if (value.IsImmediate() || value.InstPtr()->GetOpcode() != Opcode::Phi) {
            return kNoPhiNode;
        }
        const uint32_t node = value.InstPtr()->Definition();
        // A phi that was not listed may hold any number in its slot. The pointer comparison after
        // the range check keeps such a phi from being taken for a listed one.
        return node < phis.size() && phis[node] == value.InstPtr() ? node : kNoPhiNode;
    }
    uint32_t ComponentOf(const IR::Value& value) const {
        const uint32_t node = NodeOf(value);
        return node == kNoPhiNode ? kNoPhiNode : component_of[node];
    }

    // Tarjan's algorithm with an explicit stack; components are numbered as they complete.
    void BuildComponents() {
        const size_t count = phis.size();
        std::vector<uint32_t> index(count, kNoPhiNode);
        std::vector<uint32_t> lowlink(count, 0);
        std::vector<bool> on_stack(count, false);
        component_of.assign(count, kNoPhiNode);
        position_of.assign(count, 0);
        std::vector<uint32_t> stack;
        struct Frame {
            uint32_t node;
            uint32_t next;
        };
        boost::container::small_vector<Frame, 8> dfs;
        uint32_t counter = 0;
        const auto visit = [&](uint32_t node) {
            index[node] = lowlink[node] = counter++;
            stack.push_back(node);
            on_stack[node] = true;
            dfs.push_back({node, 0});
        };
        for (uint32_t root = 0; root < count; ++root) {
            if (index[root] != kNoPhiNode) {
                continue;
            }
            visit(root);
            while (!dfs.empty()) {
                Frame& frame = dfs.back();
                // The node is copied out, and `next` is advanced, before visit runs, because visit
                // pushes to `dfs` and may move the frame that `frame` refers to.
                const uint32_t node = frame.node;
                const IR::Inst* const phi = phis[node];
                if (frame.next < phi->NumArgs()) {
                    const uint32_t target = NodeOf(phi->Arg(frame.next++));
                    if (target == kNoPhiNode) {
                        continue;
                    }
                    if (index[target] == kNoPhiNode) {
                        visit(target);
                    } else if (on_stack[target]) {
                        lowlink[node] = std::min(lowlink[node], index[target]);
                    }
                    continue;
                }
                // A node whose lowlink is still its own index reaches nothing older on the stack,
                // so it and what remains above it form a component. With p0 reading p1 and p1
                // reading p0, p1 gets lowlink 0 and waits; p0 then pops both, giving p1 position 0
                // and p0 position 1.
                if (lowlink[node] == index[node]) {
                    const uint32_t number = static_cast<uint32_t>(components.size());
                    PhiScc& scc = components.emplace_back();
                    uint32_t member;
                    do {
                        member = stack.back();
                        stack.pop_back();
                        on_stack[member] = false;
                        component_of[member] = number;
                        position_of[member] = static_cast<uint32_t>(scc.phis.size());
                        scc.phis.push_back(phis[member]);
                    } while (member != node);
                }
                dfs.pop_back();
                if (!dfs.empty()) {
                    lowlink[dfs.back().node] = std::min(lowlink[dfs.back().node], lowlink[node]);
                }
            }
        }
    }

    // The operation every incoming value from outside the component applies, if there is one.
    // An operation whose argument is a phi of the component itself is not shared: moving it
    // out would lose it on the loop edge. A component fed by nothing outside it (phis of
    // unreachable loops) has none either.
    bool HasCommonOp(uint32_t number, CommonOp& common) const {
        bool chosen = false;
        for (const IR::Inst* const phi : components[number].phis) {
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const IR::Value arg = phi->Arg(i);
                if (arg.IsImmediate()) {
                    return false;
                }
                // Phis of this component are passed over, since they get the same treatment. A phi
                // of another component blocks hoisting for now; if that one is hoisted later, the
                // argument becomes an ordinary instruction and Hoist queues this component again.
                if (const uint32_t component = ComponentOf(arg); component != kNoPhiNode) {
                    if (component != number) {
                        return false;
                    }
                    continue;
                }
                const IR::Inst* const inst = arg.InstPtr();
                const Opcode op = inst->GetOpcode();
                const bool extract = IsCompositeExtract(op);
                if (extract && !inst->Arg(1).IsImmediate()) {
                    return false;
                }
                // For p = phi(cast x, cast p), moving the cast out would leave phi(x, p) with a
                // single cast after it, although a trip round the loop applies the cast a second
                // time.
                if (ComponentOf(inst->Arg(0)) == number) {
                    return false;
                }
                // The first outside value sets the operation and is tested in full. Later ones
                // need just the same opcode, and for extracts the same index, so their argument
                // type agrees as well.
                if (!chosen) {
                    if (!extract && !IsHoistable(*inst)) {
                        return false;
                    }
                    common = {op, extract ? inst->Arg(1).U32() : 0};
                    chosen = true;
                } else if (op != common.opcode || (extract && inst->Arg(1).U32() != common.extra)) {
                    return false;
                }
            }
        }
        return chosen;
    }

    // Must follow a HasCommonOp that returned true for the same component, with no change in
    // between: that is what guarantees that no argument is an immediate and that a phi argument
    // belongs to the component. As an example, phi(cast a, cast b) becomes phi(a, b), typed as the
    // cast's argument, with one cast behind it for the outside users.
    void HoistCommonOp(uint32_t number, const CommonOp& common) {
        for (IR::Inst* const phi : components[number].phis) {
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const IR::Value arg = phi->Arg(i);
                if (!arg.IsPhi()) {
                    phi->SetArg(i, arg.InstPtr()->Arg(0));
                }
            }
            phi->SetFlags(static_cast<uint64_t>(ArgTypeOf(common.opcode, 0)));
            phi->SetRegTag({});
            const boost::container::small_vector<IR::Use, 4> uses(phi->Uses().begin(),
                                                                  phi->Uses().end());
            IR::Inst* hoisted = nullptr;
            for (const IR::Use& use : uses) {
                if (ComponentOf(IR::Value{use.user}) == number) {
                    continue;
                }
                // Made on the first outside use, so a phi read just inside its component gets
                // none. It goes directly behind the phis, so a second hoist lands before the
                // first: for f(g(x)), f is taken out first and g is then put in front of it, where
                // f can read it.
                if (!hoisted) {
                    IR::Block& block = *phi->GetParent();
                    const IR::Value self{phi};
                    hoisted = IsCompositeExtract(common.opcode)
                                  ? &*block.PrependNewInst(FirstAfterPhis(block), common.opcode,
                                                           {self, IR::Value{common.extra}})
                                  : &*block.PrependNewInst(FirstAfterPhis(block), common.opcode,
                                                           {self});
                }
                use.user->SetArg(use.operand, IR::Value{hoisted});
            }
        }
    }

    void Hoist() {
        std::vector<uint32_t> worklist(components.size());
        for (uint32_t number = 0; number < components.size(); ++number) {
            worklist[number] = number;
            components[number].in_worklist = true;
        }
        while (!worklist.empty()) {
            const uint32_t number = worklist.back();
            worklist.pop_back();
            components[number].in_worklist = false;
            CommonOp common;
            if (!HasCommonOp(number, common)) {
                continue;
            }
            // Gathered before hoisting, since afterwards the outside phis read the hoisted
            // instruction and no longer show up among these uses. A component may be listed twice
            // here; `in_worklist` keeps it from being queued twice.
            boost::container::small_vector<uint32_t, 8> users;
            for (const IR::Inst* const phi : components[number].phis) {
                for (const IR::Use& use : phi->Uses()) {
                    const uint32_t component = ComponentOf(IR::Value{use.user});
                    if (component != kNoPhiNode && component != number) {
                        users.push_back(component);
                    }
                }
            }
            do {
                HoistCommonOp(number, common);
            } while (HasCommonOp(number, common));
            for (const uint32_t user : users) {
                if (!components[user].in_worklist) {
                    components[user].in_worklist = true;
                    worklist.push_back(user);
                }
            }
        }
    }

    // A shape hash: equal for components IsEquivalent calls equal; the identity of outside
    // values does not enter it.
    uint64_t ComputeKey(uint32_t number) const {
        const PhiScc& scc = components[number];
        uint64_t seed = 0;
        CombineSccKey(seed, scc.phis.size());
        for (const IR::Inst* const phi : scc.phis) {
            // Block addresses may differ from run to run, and the keys with them, which is why
            // MergeCandidates sorts by component number and not by key.
            CombineSccKey(seed, reinterpret_cast<uintptr_t>(phi->GetParent()));
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const IR::Value arg = phi->Arg(i);
                CombineSccKey(seed, arg.IsImmediate() ? 1 : 0);
                if (arg.IsImmediate()) {
                    CombineSccKey(seed, arg.Hash());
                } else if (const uint32_t node = NodeOf(arg); node != kNoPhiNode) {
                    const bool inside = component_of[node] == number;
                    CombineSccKey(seed, inside ? 1 : 0);
                    if (inside) {
                        CombineSccKey(seed, position_of[node]);
                    }
                } else {
                    // The same contribution as a phi outside the component. Merge swaps outside
                    // values for others without computing keys again, so a key must not change
                    // when that happens.
                    CombineSccKey(seed, 0);
                }
            }
        }
        return seed;
    }

    // Compares the phis pairwise by position. References inside a component match by position
    // instead of identity: A = phi(5, A) and B = phi(5, B) in one block, with the same
    // predecessors, are equal because both self references stand at position 0.
    bool IsEquivalent(uint32_t a_number, uint32_t b_number) const {
        const PhiScc& a = components[a_number];
        const PhiScc& b = components[b_number];
        if (a.phis.size() != b.phis.size()) {
            return false;
        }
        for (size_t i = 0; i < a.phis.size(); ++i) {
            const IR::Inst* const pa = a.phis[i];
            const IR::Inst* const pb = b.phis[i];
            if (pa->GetParent() != pb->GetParent() || pa->NumArgs() != pb->NumArgs()) {
                return false;
            }
            for (size_t k = 0; k < pa->NumArgs(); ++k) {
                const IR::Value va = pa->Arg(k);
                const IR::Value vb = pb->Arg(k);
                if (pa->PhiBlock(k) != pb->PhiBlock(k) || va.IsImmediate() != vb.IsImmediate()) {
                    return false;
                }
                if (va.IsImmediate()) {
                    if (va != vb) {
                        return false;
                    }
                    continue;
                }
                const IR::Inst* const ia = va.InstPtr();
                const IR::Inst* const ib = vb.InstPtr();
                if (ia->GetOpcode() != ib->GetOpcode()) {
                    return false;
                }
                const uint32_t na = NodeOf(va);
                const uint32_t nb = NodeOf(vb);
                if (na == kNoPhiNode || nb == kNoPhiNode) {
                    if (ia != ib) {
                        return false;
                    }
                    continue;
                }
                if (ia->Type() != ib->Type()) {
                    return false;
                }
                const bool a_inside = component_of[na] == a_number;
                const bool b_inside = component_of[nb] == b_number;
                if (a_inside != b_inside) {
                    return false;
                }
                if (a_inside ? position_of[na] != position_of[nb] : ia != ib) {
                    return false;
                }
            }
        }
        return true;
    }

    // Components with the same key. Membership is settled before the first merge and stays put;
    // merged components are flagged instead of removed. `queued` says that the bucket is on
    // Merge's stack, so it is not pushed twice.
    struct Bucket {
        std::vector<uint32_t> members;
        bool queued = false;
    };

    struct NumberKey {
        Opcode opcode;
        IR::Type tag;
        uint64_t payload;
        bool operator==(const NumberKey&) const = default;
    };
    struct NumberKeyHash {
        size_t operator()(const NumberKey& key) const {
            return std::hash<uint64_t>{}(key.payload) ^ (static_cast<size_t>(key.opcode) << 1) ^
                   static_cast<size_t>(key.tag);
        }
    };

    // Identical bit casts, unpacks and ballots in a block whose uses moved to another phi: a
    // later one is replaced by the first. Each takes one operand, compared by tag and payload.
    void NumberBlock(IR::Block& block) {
        std::unordered_map<NumberKey, IR::Inst*, NumberKeyHash>& first = numbered;
        first.clear();
        for (auto it = FirstAfterPhis(block); it != block.end(); ++it) {
            IR::Inst& inst = *it;
            if (!IsNumberedInBlock(inst.GetOpcode())) {
                continue;
            }
            const IR::Value arg = inst.Arg(0);
            // try_emplace keeps the earlier entry, so the survivor comes before the instruction it
            // replaces and its value is ready for the uses it takes over. After MoveUses, a cast
            // of `from` and a cast of `to` share an operand and meet here.
            const auto [match, inserted] =
                first.try_emplace({inst.GetOpcode(), arg.Tag(), arg.RawPayload()}, &inst);
            if (!inserted) {
                inst.ReplaceUsesWith(IR::Value{match->second});
            }
        }
    }

    // Moves the uses of B's phi `from` to A's phi `to`; the blocks of the moved users are
    // collected for numbering once the whole component has moved.
    void MoveUses(uint32_t b_number, IR::Inst* from, IR::Inst* to,
                  std::unordered_map<uint64_t, Bucket>& buckets, std::vector<Bucket*>& stack,
                  std::vector<IR::Block*>& user_blocks) {
        const boost::container::small_vector<IR::Use, 4> uses(from->Uses().begin(),
                                                              from->Uses().end());
        for (const IR::Use& use : uses) {
            IR::Inst* const user = use.user;
            const uint32_t component = ComponentOf(IR::Value{user});
            if (component == b_number || user->GetOpcode() == Opcode::Void) {
                continue;
            }
            if (component != kNoPhiNode) {
                // This phi is about to read A's phi, so it may become equal to a bucket mate that
                // already did. Queuing the bucket again lets a merge spread down a chain of phis.
                Bucket& bucket = buckets.at(components[component].key);
                if (!bucket.queued) {
                    bucket.queued = true;
                    stack.push_back(&bucket);
                }
            }
            user->SetArg(use.operand, IR::Value{to});
            IR::Block* const block = user->GetParent();
            if (std::find(user_blocks.begin(), user_blocks.end(), block) == user_blocks.end()) {
                user_blocks.push_back(block);
            }
        }
    }

    void Merge() {
        std::unordered_map<uint64_t, Bucket> buckets;
        for (uint32_t number = 0; number < components.size(); ++number) {
            components[number].key = ComputeKey(number);
            buckets[components[number].key].members.push_back(number);
        }
        // Pointers into `buckets` stay valid because unordered_map elements do not move when
        // others are added, and the map gets no entries after this point.
        std::vector<Bucket*> stack;
        std::vector<IR::Block*> user_blocks;
        for (const uint32_t number : MergeCandidates(buckets)) {
            Bucket& bucket = buckets.at(components[number].key);
            bucket.queued = true;
            stack.push_back(&bucket);
        }
        while (!stack.empty()) {
            Bucket& bucket = *stack.back();
            stack.pop_back();
            // Cleared before the members are compared, so a merge that changes a phi of this same
            // bucket can push it again.
            bucket.queued = false;
            const std::vector<uint32_t>& members = bucket.members;
            for (size_t i = 0; i < members.size(); ++i) {
                if (components[members[i]].merged) {
                    continue;
                }
                for (size_t j = i + 1; j < members.size(); ++j) {
                    const uint32_t b = members[j];
                    if (components[b].merged || !IsEquivalent(members[i], b)) {
                        continue;
                    }
                    const PhiScc& a_scc = components[members[i]];
                    user_blocks.clear();
                    for (size_t k = 0; k < a_scc.phis.size(); ++k) {
                        MoveUses(b, components[b].phis[k], a_scc.phis[k], buckets, stack,
                                 user_blocks);
                    }
                    for (IR::Block* const block : user_blocks) {
                        NumberBlock(*block);
                    }
                    components[b].merged = true;
                }
            }
        }
    }

    // The first member of every bucket of two or more, in component order, so that the bucket
    // stack is the same on every run whatever the map's order.
    std::vector<uint32_t> MergeCandidates(const std::unordered_map<uint64_t, Bucket>& buckets) {
        std::vector<uint32_t> firsts;
        for (const auto& [key, bucket] : buckets) {
            if (bucket.members.size() >= 2) {
                firsts.push_back(bucket.members.front());
            }
        }
        std::sort(firsts.begin(), firsts.end());
        return firsts;
    }

    std::vector<IR::Inst*> phis;
    // Working storage of NumberBlock, which clears it on entry: a match from another block need
    // not dominate the instruction it would replace.
    std::unordered_map<NumberKey, IR::Inst*, NumberKeyHash> numbered;
    std::vector<uint32_t> component_of;
    // Index of a phi within its component's `phis`. ComputeKey and IsEquivalent use it as a name
    // for an inside reference that two components can have in common.
    std::vector<uint32_t> position_of;
    std::vector<PhiScc> components;
};

} // namespace

// On return the definition slot of a listed phi holds its component number, and the phis of merged
// components are still in their blocks, without the outside uses that moved.
void PhiSimplificationPass(IR::Program& program) {
    PhiSimplifier{program}.Run();
}

} // namespace Shader::Optimization
