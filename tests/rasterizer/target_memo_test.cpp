// The render-target memos (last key per slot, 64-entry table) and the render-state memo, over a
// double of the texture cache.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/pm4_writer.h"
#include "video_core/amdgpu/pm4.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_target_lookup.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_target_memo.h"

namespace {

using Regs = AmdGpu::Liverpool::Regs;
using Vulkan::RenderTargetMemo;
using Vulkan::TargetMemoKey;

// Index of colour slot 0's first word in the register file; each further slot starts 15 words
// later.
constexpr uint32_t kMemoTestColor0 = AmdGpu::Reg::CB_COLOR0_BASE;
// Absolute index of the depth control word. A context register packet needs it relative to 0xA000,
// so 0xA200 goes into a packet as 0x200.
constexpr uint32_t kMemoTestDbDepthControl = 0xA200;

std::unique_ptr<Regs> MemoTestRegs() {
    auto regs = std::make_unique<Regs>(); // every word 0
    return regs;
}

// Writes three of the slot's 15 words: the base at +0, the view at +3 and the info at +4. Slot 2,
// for example, gets words 30, 33 and 34 counted from the first colour register. The slot's other
// words keep what they held.
void SetColorTarget(Regs& regs, uint32_t slot, uint32_t base, uint32_t view, uint32_t info) {
    regs[kMemoTestColor0 + 15 * slot] = base;
    regs[kMemoTestColor0 + 15 * slot + 3] = view;
    regs[kMemoTestColor0 + 15 * slot + 4] = info;
}

// A texture cache whose generation the test moves; FindImage may move it too.
class MemoFakeCache final : public Vulkan::TargetMemoOps {
public:
    uint64_t generation = 1;
    // Counts up with each search and is not reset, so the first search of a fresh cache gives 10
    // and the second 11. Tests read the id to tell a reused result (same id) from a new search
    // (next id).
    uint32_t next_id = 10;
    // When set, a search raises the generation itself, like a lookup that changes the cache while
    // it runs.
    bool bump_on_find = false;
    // Searches and use marks in call order. A search is logged with the request's width, which
    // shows that the request was filled in before the search ran.
    std::vector<std::string> calls;

    uint64_t Generation() override { return generation; }
    uint32_t FindImage(VideoCore::ImageRequest& request) override {
        calls.push_back("find " + std::to_string(request.info.width));
        if (bump_on_find) {
            // Raised before the id is returned, so by the time the caller has a result, the
            // generation it read beforehand is out of date.
            ++generation;
        }
        return next_id++;
    }
    void MarkUsed(uint32_t id) override { calls.push_back("used " + std::to_string(id)); }
};

// The memo index of known keys, against a hash computed outside this code base.
TEST(TargetMemoKey, IndexVectorsOfColourAndDepthKeys) {
    auto regs = MemoTestRegs();
    SetColorTarget(*regs, 0, 0x1000, 0, 10 << 2);
    // The same three register words as slot 0. The hint of 5 set next is what tells the two slots'
    // contents apart.
    SetColorTarget(*regs, 2, 0x1000, 0, 10 << 2);
    regs->color_hints[2] = 5;
    // Here the info word is 0x28 | 0x80 = 0xA8, and the view is non-zero as well.
    SetColorTarget(*regs, 3, 0x1000, 0x2A7, (10 << 2) | 0x80);

    (*regs)[AmdGpu::Reg::DB_Z_INFO] = 3;
    (*regs)[0xA012] = 0x2000; // DB_Z_READ_BASE
    (*regs)[0xA014] = 0x2000; // DB_Z_WRITE_BASE
    (*regs)[0xA002] = 0x2000; // DB_DEPTH_VIEW
    (*regs)[0xA200] = 0x76;   // DB_DEPTH_CONTROL
    (*regs)[0xA005] = 0x12345678;
    // Like the colour hints, this is a field beside the register words, so it has to be set by
    // name.
    regs->depth_hint = 9;

    struct Case {
        const char* name;
        TargetMemoKey key;
        uint32_t length;
        uint32_t index;
    };
    // The second and third keys differ in hint, view and info yet share index 34, so an equal
    // index does not mean an equal key. For the depth case, 0xA005 holds an address shifted right
    // by 8: 0x12345678 stands for 0x1234567800, whose part above 32 bits is 0x12, the value
    // expected in word 12.
    const Case cases[] = {
        {"colour 0", Vulkan::ColorTargetMemoKey(*regs, 0), 68, 33},
        {"colour 2 hint 5", Vulkan::ColorTargetMemoKey(*regs, 2), 68, 34},
        {"colour 3 linear general", Vulkan::ColorTargetMemoKey(*regs, 3), 68, 34},
        {"depth, HTile above 4 GiB", Vulkan::DepthTargetMemoKey(*regs), 56, 59},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.key.length, c.length) << c.name;
        EXPECT_EQ(Vulkan::TargetMemoIndex(c.key), c.index) << c.name;
    }
    // The depth key carries the HTile address's high bits.
    EXPECT_EQ(cases[3].key.words[12], 0x12u);
}

TEST(TargetMemoKey, ColorHintsSeparateIdenticalRegisters) {
    auto regs = MemoTestRegs();
    SetColorTarget(*regs, 0, 0x1000, 0, 10 << 2);
    // The key is a snapshot: changing the hint afterwards leaves it alone, so it can be compared
    // with a key made later from the same registers.
    const TargetMemoKey plain = Vulkan::ColorTargetMemoKey(*regs, 0);
    regs->color_hints[0] = 1;
    EXPECT_NE(Vulkan::ColorTargetMemoKey(*regs, 0), plain);
}

class TargetMemoTest : public ::testing::Test {
protected:
    // Looks up one key with a fixed fill callback, so a search shows in the log as "find 64"
    // whatever the key holds. The request is a throwaway; the tests look at the returned id, the
    // statistics and the log.
    uint32_t Lookup(uint32_t slot, const TargetMemoKey& key, bool bypass = false) {
        VideoCore::ImageRequest request;
        return memo.Lookup(
            slot, key, request, [](VideoCore::ImageRequest& r) { r.info.width = 64; }, cache,
            bypass);
    }
    // GoogleTest builds a new fixture for each test, so every test starts with an empty memo,
    // generation 1 and next id 10.
    RenderTargetMemo memo;
    MemoFakeCache cache;
};

TEST_F(TargetMemoTest, LastKeyThenTableThenGenerationRefillsBoth) {
    auto regs = MemoTestRegs();
    SetColorTarget(*regs, 0, 0x1000, 0, 10 << 2);
    const TargetMemoKey key = Vulkan::ColorTargetMemoKey(*regs, 0);

    // Nothing is stored yet, so this searches, gets 10 and fills both the slot's last-key record
    // and the table.
    EXPECT_EQ(Lookup(0, key), 10u);
    EXPECT_EQ(Lookup(0, key), 10u); // same slot, same key: last-key record
    EXPECT_EQ(Lookup(1, key), 10u); // another slot: the table
    EXPECT_EQ(memo.Stats().searches, 1u);
    EXPECT_EQ(memo.Stats().last_key_hits, 1u);
    EXPECT_EQ(memo.Stats().memo_hits, 1u);
    // Three lookups leave one search and two use marks. A hit skips the search but must still mark
    // the image used, whichever level answered; the lookup that searched adds no mark of its own.
    EXPECT_EQ(cache.calls, (std::vector<std::string>{"find 64", "used 10", "used 10"}));

    // Moving the generation makes everything stored under generation 1 stale, even though the key
    // is unchanged.
    cache.generation = 2;
    EXPECT_EQ(Lookup(0, key), 11u); // both levels miss
    // Slot 1 has no record valid for generation 2, so the answer comes from the table entry that
    // slot 0's search just refilled. That hit also refills slot 1's record, which answers the next
    // lookup.
    EXPECT_EQ(Lookup(1, key), 11u); // refilled table
    EXPECT_EQ(Lookup(1, key), 11u); // refilled last key
    EXPECT_EQ(memo.Stats().searches, 2u);
    EXPECT_EQ(memo.Stats().memo_hits, 2u);
    EXPECT_EQ(memo.Stats().last_key_hits, 2u);
}

// The first search moves the generation from 1 to 2 while it runs. Had its result been stored
// under generation 2, the second lookup would return 10; instead it searches again and gets 11.
TEST_F(TargetMemoTest, SearchThatMovesTheGenerationStoresNothing) {
    auto regs = MemoTestRegs();
    SetColorTarget(*regs, 0, 0x1000, 0, 10 << 2);
    const TargetMemoKey key = Vulkan::ColorTargetMemoKey(*regs, 0);
    cache.bump_on_find = true;
    EXPECT_EQ(Lookup(0, key), 10u);
    cache.bump_on_find = false;
    EXPECT_EQ(Lookup(0, key), 11u);
    EXPECT_EQ(memo.Stats().searches, 2u);
}

TEST_F(TargetMemoTest, BypassAndSlotInvalidationSearchAgain) {
    auto regs = MemoTestRegs();
    SetColorTarget(*regs, 0, 0x1000, 0, 10 << 2);
    const TargetMemoKey key = Vulkan::ColorTargetMemoKey(*regs, 0);
    // A bypassing lookup neither reads nor writes the memo. The second one searches despite the
    // equal key, and the plain lookup further down gets 12 rather than a stored 11.
    EXPECT_EQ(Lookup(0, key, true), 10u);
    EXPECT_EQ(Lookup(0, key, true), 11u);
    EXPECT_EQ(memo.Stats().searches, 2u);

    EXPECT_EQ(Lookup(0, key), 12u);
    // Drops the slot's last-key record but not the table entry, so the next lookup counts as a
    // table hit and returns the same image.
    memo.InvalidateSlot(0);
    EXPECT_EQ(Lookup(0, key), 12u); // the table still holds it
    EXPECT_EQ(memo.Stats().memo_hits, 1u);
}

TEST_F(TargetMemoTest, DifferentHintsAreDifferentEntries) {
    auto regs = MemoTestRegs();
    SetColorTarget(*regs, 0, 0x1000, 0, 10 << 2);
    const TargetMemoKey first = Vulkan::ColorTargetMemoKey(*regs, 0);
    regs->color_hints[0] = 7;
    const TargetMemoKey second = Vulkan::ColorTargetMemoKey(*regs, 0);
    EXPECT_EQ(Lookup(0, first), 10u);
    EXPECT_EQ(Lookup(0, second), 11u);
    // Slot 0's record now holds the second key and slot 1 has no record, so only the table can
    // give 10. Storing the second key has not displaced the first.
    EXPECT_EQ(Lookup(1, first), 10u);
}

// ---- The render-state memo.

Vulkan::RenderState MemoTestState(bool depth_clear, uint32_t color_clear) {
    // The braces give the fields not set below a definite value. That matters because a kept state
    // is compared with the open pass byte for byte, and two states made from the same arguments
    // must match.
    Vulkan::RenderState state{};
    state.num_color_attachments = 1;
    state.color_attachments[0].clear = color_clear;
    state.has_depth = true;
    state.depth_clear = depth_clear;
    state.width = 64;
    state.height = 32;
    return state;
}

TEST(RenderStateMemo, HitsOnlyWhenEverythingHolds) {
    const Vulkan::RenderState state = MemoTestState(false, 0);
    Vulkan::RenderTargetKey key{};
    // 0xFFFFFFFF is the id for no image, so this key has a single image, 5, in its first place.
    key.image_ids.fill(0xFFFFFFFF);
    key.image_ids[0] = 5;
    Vulkan::RenderTargetKey other = key;
    other.image_ids[0] = 6;
    Vulkan::RenderState other_state = state;
    // One differing field is enough to make the open pass a different one.
    other_state.width = 65;

    struct Case {
        const char* name;
        Vulkan::RenderStateMemoCheck check;
        const Vulkan::RenderTargetKey* key;
        bool hit;
    };
    // The check's fields are, in order, bypass, the open pass's state, the depth render control
    // word and whether the images are clean. Each case after the first spoils one condition and
    // leaves the others good, so a miss can be put down to that condition.
    const Case cases[] = {
        {"all hold", {false, &state, 0, true}, &key, true},
        {"bit 44 or a capture", {true, &state, 0, true}, &key, false},
        {"no open pass", {false, nullptr, 0, true}, &key, false},
        {"another open pass", {false, &other_state, 0, true}, &key, false},
        {"depth clear", {false, &state, 1, true}, &key, false},
        {"stencil clear", {false, &state, 2, true}, &key, false},
        {"other images", {false, &state, 0, true}, &other, false},
        {"image flags", {false, &state, 0, false}, &key, false},
    };
    for (const Case& c : cases) {
        // A miss drops the stored entry, so each case needs its own memo; with a shared one, a
        // case could miss merely because an earlier one did.
        Vulkan::RenderStateMemo memo;
        memo.Store(key, state, false);
        EXPECT_EQ(memo.Find(*c.key, c.check) != nullptr, c.hit) << c.name;
        // A miss leaves the memo invalid: even a good check misses afterwards.
        if (!c.hit) {
            EXPECT_EQ(memo.Find(key, {false, &state, 0, true}), nullptr) << c.name;
        }
    }
}

// The open pass is compared byte for byte once: later draws of the same pass (the scheduler's
// pass serial) hit on the serial alone. A new pass, or a newly kept state, is compared again.
TEST(RenderStateMemo, TrustsAnOpenPassOnlyWhileItsSerialAndStateHold) {
    const Vulkan::RenderState first = MemoTestState(false, 0);
    Vulkan::RenderState second = first;
    second.width = 65;
    Vulkan::RenderTargetKey key{};
    struct Step {
        const char* name;
        const Vulkan::RenderState* kept; // stored before the step when not null
        const Vulkan::RenderState* open; // the scheduler's pass
        uint64_t serial;
        bool hit;
    };
    // The third step is the critical one. Serial 7 has already been accepted, but for the first
    // state; keeping the second must end that trust, or Find would hand out a state the open pass
    // does not have. Its miss empties the memo, which is why the fourth step stores the second
    // state again. In the last step serial 10 is new, so the states are compared and found
    // different.
    const Step steps[] = {
        {"pass 7 holds the kept state", &first, &first, 7, true},
        {"pass 7 again", nullptr, &first, 7, true},
        {"another state kept while pass 7 holds the first", &second, &first, 7, false},
        {"pass 9 holds the kept state", &second, &second, 9, true},
        {"pass 9 again", nullptr, &second, 9, true},
        {"pass 10 holds another state", nullptr, &first, 10, false},
    };
    // One memo runs through all the steps, because what is being checked is the trust carried from
    // one Find to the next. The order of the steps therefore matters.
    Vulkan::RenderStateMemo memo;
    for (const Step& step : steps) {
        if (step.kept != nullptr) {
            memo.Store(key, *step.kept, false);
        }
        Vulkan::RenderStateMemoCheck check{false, step.open, 0, true};
        check.pass_serial = step.serial;
        const Vulkan::RenderState* found = memo.Find(key, check);
        EXPECT_EQ(found != nullptr, step.hit) << step.name;
        if (found != nullptr) {
            // A hit must also return the state the open pass really has, not just any kept state.
            EXPECT_EQ(*found, *step.open) << step.name;
        }
    }
}

// A kept render-target key answers again, with no new key made, only while everything it was
// made from holds: each change below must be seen; user data and the draw's own registers
// change nothing the key reads.
TEST(RenderStateMemo, KeptKeyHoldsOnlyWhileEveryInputDoes) {
    using enum AmdGpu::PM4ItOpcode;
    // Builds a type 3 packet, a header made from the opcode and body size followed by the body,
    // and applies it to the registers. This takes the same route as a state packet, so whatever
    // the register file tracks per packet is updated too. The hash is scratch and not looked at.
    const auto apply = [](Regs& regs, AmdGpu::PM4ItOpcode op, std::vector<uint32_t> body) {
        std::vector<uint32_t> p{
            AmdGpu::PM4Type3Header::Make(op, static_cast<uint32_t>(body.size())).raw};
        p.insert(p.end(), body.begin(), body.end());
        uint64_t hash = 0;
        regs.ApplyStatePacket(p.data(), hash, nullptr);
    };
    // Everything a render-target key is made from, in one place so that a case can change any
    // part. The registers are held by pointer so that a case can swap in another register file.
    struct Inputs {
        std::unique_ptr<Regs> regs;
        Vulkan::RenderingTargets targets;
        Vulkan::TargetPipelineFacts facts;
        uint64_t generation = 3;
    };
    struct Case {
        const char* name;
        std::function<void(Inputs&)> change;
        bool held;
    };
    // The first body word of a context register packet is an offset from this index, hence the
    // subtractions in the cases.
    constexpr uint32_t kContext = 0xA000;
    const std::vector<Case> cases{
        {"nothing", [](Inputs&) {}, true},
        {"user data", [&](Inputs& in) { apply(*in.regs, IT_SET_SH_REG, {0x0C, 1, 2}); }, true},
        {"the draw's own registers",
         [&](Inputs& in) { apply(*in.regs, IT_DRAW_INDEX_AUTO, {3, 2}); }, true},
        {"depth control", [&](Inputs& in) {
             // Writes 0 over the 6 set up for each case, so the register really changes value and
             // the fresh key differs as well.
             apply(*in.regs, IT_SET_CONTEXT_REG, {kMemoTestDbDepthControl - kContext, 0});
         }, false},
        {"depth format (depth present)", [&](Inputs& in) {
             apply(*in.regs, IT_SET_CONTEXT_REG, {AmdGpu::Reg::DB_Z_INFO - kContext, 0});
         }, false},
        {"depth writes", [](Inputs& in) { in.targets.depth.written = true; }, false},
        {"depth no longer sampled", [](Inputs& in) { in.targets.depth.sampled = false; }, false},
        {"cache generation", [](Inputs& in) { ++in.generation; }, false},
        {"pipeline colour mask", [](Inputs& in) { in.facts.color_mask = 0b11; }, false},
        {"pipeline sample count", [](Inputs& in) { in.facts.sample_counts[0] = 4; }, false},
        {"pipeline flags", [](Inputs& in) { in.facts.flags = 1; }, false},
        {"a pass begin rewrote a slot", [](Inputs& in) {
             ++in.targets.version;
             // The version alone would end the hold. The image id changes from 5 to 77 too,
             // because the last check wants the fresh key to differ from the kept one.
             in.targets.color[0].image_id = 77;
         }, false},
        {"another file of the same words",
         [](Inputs& in) { in.regs = std::make_unique<Regs>(*in.regs); }, false},
    };
    const Vulkan::RenderState state = MemoTestState(false, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since the changes are not undone. The depth words and targets
        // start out non-zero or true so that clearing one of them is a real change.
        Inputs in{.regs = MemoTestRegs()};
        (*in.regs)[kMemoTestDbDepthControl] = 1u << 1 | 1u << 2;
        (*in.regs)[AmdGpu::Reg::DB_Z_INFO] = 3;
        (*in.regs)[AmdGpu::Reg::DB_Z_INFO + 2] = 0x100; // read base
        in.targets.color[0].image_id = 5;
        in.targets.depth.image_id = 6;
        in.targets.depth.sampled = true;
        in.facts.color_mask = 0b1;
        Vulkan::RenderTargetKey kept{};
        Vulkan::MakeRenderTargetKey(kept, in.targets, in.facts, in.generation, *in.regs);
        // Taken from the same values as the key just made, with nothing changed in between.
        // HeldKey answers from these inputs without making a key, so a pair that did not belong
        // together would give a wrong key.
        const Vulkan::RenderKeyInputs made =
            Vulkan::MakeRenderKeyInputs(in.targets, in.facts, in.generation, *in.regs);
        Vulkan::RenderStateMemo memo;
        memo.Store(kept, state, false, &made);
        c.change(in);
        // Asked with the inputs as they stand after the change; the memo compares them with those
        // stored beside the key.
        const Vulkan::RenderTargetKey* held = memo.HeldKey(
            Vulkan::MakeRenderKeyInputs(in.targets, in.facts, in.generation, *in.regs));
        Vulkan::RenderTargetKey now{};
        // A key made from scratch after the change is the reference: a held key has to equal it.
        Vulkan::MakeRenderTargetKey(now, in.targets, in.facts, in.generation, *in.regs);
        EXPECT_EQ(held != nullptr, c.held);
        if (held != nullptr) {
            EXPECT_TRUE(Vulkan::RenderTargetKeyEqual(*held, now));
            // The held key is good enough to find the state with, so a draw can go from inputs to
            // state without making a key.
            EXPECT_NE(memo.Find(*held, {false, &state, 0, true}), nullptr);
        } else if (std::string_view(c.name) != "another file of the same words") {
            // The change is one the key itself shows.
            EXPECT_FALSE(Vulkan::RenderTargetKeyEqual(kept, now));
        }
    }
}

// Inputs whose fresh key was found equal to the kept one are adopted: the next draw with them
// needs no key, and a later change is still seen.
TEST(RenderStateMemo, AdoptedInputsHoldUntilTheyChange) {
    const Vulkan::RenderState state = MemoTestState(false, 0);
    auto regs = MemoTestRegs();
    Vulkan::RenderingTargets targets;
    targets.color[0].image_id = 5;
    Vulkan::TargetPipelineFacts facts;
    facts.color_mask = 0b1;
    // Both lambdas read the current registers on every call, so calling them again after a
    // register write gives the new inputs and the new key.
    const auto inputs = [&] { return Vulkan::MakeRenderKeyInputs(targets, facts, 3, *regs); };
    const auto key = [&] {
        Vulkan::RenderTargetKey made{};
        Vulkan::MakeRenderTargetKey(made, targets, facts, 3, *regs);
        return made;
    };
    Vulkan::RenderStateMemo memo;
    const Vulkan::RenderTargetKey kept = key();
    const Vulkan::RenderKeyInputs first = inputs();
    memo.Store(kept, state, false, &first);
    (*regs)[AmdGpu::Reg::CB_TARGET_MASK] = 0xF; // a register the key does not read
    // The inputs cannot tell that this register does not matter to the key, so they count as
    // changed. Unlike a miss in Find, this leaves the entry in place, as the hit just below shows.
    EXPECT_EQ(memo.HeldKey(inputs()), nullptr);
    const Vulkan::RenderTargetKey fresh = key();
    // Adopting is right only after this hit: it proves that the fresh key equals the kept one, so
    // the new inputs may stand for it.
    ASSERT_NE(memo.Find(fresh, {false, &state, 0, true}), nullptr);
    memo.AdoptInputs(inputs());
    EXPECT_NE(memo.HeldKey(inputs()), nullptr);
    (*regs)[kMemoTestDbDepthControl] = 2;
    EXPECT_EQ(memo.HeldKey(inputs()), nullptr);
    // A miss leaves nothing to adopt into.
    EXPECT_EQ(memo.Find(key(), {false, nullptr, 0, true}), nullptr);
    memo.AdoptInputs(inputs());
    EXPECT_EQ(memo.HeldKey(inputs()), nullptr);
}

// A hit noted for repeating answers the next draw without the key or the images compared, only
// while the held key's inputs, the open pass, the clean seen images and the kept state hold.
TEST(RenderStateMemo, HitRepeatHoldsOnlyWhileEverythingDoes) {
    const Vulkan::RenderState state = MemoTestState(false, 0);
    Vulkan::RenderState other_state = state;
    other_state.width = 65;
    auto regs = MemoTestRegs();
    Vulkan::RenderingTargets targets;
    targets.color[0].image_id = 5;
    targets.depth.image_id = 6;
    Vulkan::TargetPipelineFacts facts;
    facts.color_mask = 0b1;
    const auto inputs = [&] { return Vulkan::MakeRenderKeyInputs(targets, facts, 3, *regs); };
    Vulkan::RenderTargetKey kept{};
    Vulkan::MakeRenderTargetKey(kept, targets, facts, 3, *regs);
    constexpr uint64_t kPass = 7;
    // The open pass has serial 7 and all conditions are good; each case alters a copy of this.
    const Vulkan::RenderStateMemoCheck good{false, &state, 0, true, kPass};
    // The images seen by the noted draw, matching the colour image 5 and depth image 6 set above.
    const std::vector<uint32_t> ids{5, 6};

    struct Case {
        const char* name;
        // Runs between the noted hit and the repeat; may change the check and the ids.
        std::function<void(Vulkan::RenderStateMemo&, Vulkan::RenderStateMemoCheck&,
                           std::vector<uint32_t>&)>
            between;
        bool hit;
    };
    const std::vector<Case> cases{
        {"nothing", [](auto&, auto&, auto&) {}, true},
        {"a register the key reads",
         [&](auto&, auto&, auto&) { (*regs)[kMemoTestDbDepthControl] = 2; }, false},
        {"another pass", [](auto&, auto& check, auto&) { check.pass_serial = kPass + 1; }, false},
        {"no open pass", [](auto&, auto& check, auto&) { check.current = nullptr; }, false},
        {"depth clear", [](auto&, auto& check, auto&) { check.db_render_control = 1; }, false},
        {"bit 44 or a capture", [](auto&, auto& check, auto&) { check.bypass = true; }, false},
        {"image flags", [](auto&, auto& check, auto&) { check.images_clean = false; }, false},
        {"other images seen", [](auto&, auto&, auto& seen) { seen[1] = 7; }, false},
        {"fewer images seen", [](auto&, auto&, auto& seen) { seen.pop_back(); }, false},
        {"another state kept",
         [&](auto& memo, auto&, auto&) {
             // The key and inputs passed to Store are the same as before, so the inputs still
             // hold. The repeat must end because a different state is now kept.
             const Vulkan::RenderKeyInputs made = inputs();
             memo.Store(kept, other_state, false, &made);
         },
         false},
        {"a miss", [&](auto& memo, auto&, auto&) { memo.Find(kept, {false, nullptr, 0, true}); },
         false},
        {"invalidated", [](auto& memo, auto&, auto&) { memo.Invalidate(); }, false},
    };
    // The registers outlive each round and one case writes 2 to depth control, so every round puts
    // 0 back before taking its inputs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (*regs)[kMemoTestDbDepthControl] = 0;
        const Vulkan::RenderKeyInputs made = inputs();
        Vulkan::RenderStateMemo memo;
        memo.Store(kept, state, false, &made);
        ASSERT_NE(memo.Find(kept, good), nullptr);
        // Nothing noted yet: no repeat.
        EXPECT_EQ(memo.FindHitRepeat(inputs(), good, ids), nullptr);
        // Ties the hit just made to the pass serial and the list of images. The failed repeat
        // above did no damage to the entry, since the first case still hits after it.
        memo.NoteHitRepeat(kPass, ids);
        Vulkan::RenderStateMemoCheck check = good;
        std::vector<uint32_t> seen = ids;
        c.between(memo, check, seen);
        // Read after the change, so that the difference counts the repeat alone: a repeat that
        // answers is one more hit, and one that fails adds none.
        const uint64_t hits = memo.Hits();
        const Vulkan::RenderState* found = memo.FindHitRepeat(inputs(), check, seen);
        EXPECT_EQ(found != nullptr, c.hit);
        EXPECT_EQ(memo.Hits(), hits + (c.hit ? 1 : 0));
        if (found != nullptr) {
            EXPECT_EQ(*found, state);
        }
    }
}

TEST(RenderStateMemo, ClearingPassesAndFeedbackLoopsAreNotKept) {
    Vulkan::RenderTargetKey key{};
    struct Case {
        const char* name;
        Vulkan::RenderState state;
        bool feedback;
        bool kept;
    };
    const Case cases[] = {
        {"plain", MemoTestState(false, 0), false, true},
        {"depth clear", MemoTestState(true, 0), false, false},
        {"colour clear", MemoTestState(false, 1), false, false},
        {"feedback loop", MemoTestState(false, 0), true, false},
    };
    for (const Case& c : cases) {
        Vulkan::RenderStateMemo memo;
        memo.Store(key, c.state, c.feedback);
        // The very state that was stored is offered as the open pass, along with the same key and
        // good conditions, so a miss here means that Store declined to keep it.
        EXPECT_EQ(memo.Find(key, {false, &c.state, 0, true}) != nullptr, c.kept) << c.name;
    }
}

TEST(RenderStateMemo, CountsAndStatisticsLines) {
    Vulkan::RenderStateMemo memo;
    const Vulkan::RenderState state = MemoTestState(false, 0);
    Vulkan::RenderTargetKey key{};
    // A Find on an empty memo counts as a miss.
    EXPECT_EQ(memo.Find(key, {false, &state, 0, true}), nullptr);
    memo.Store(key, state, false);
    EXPECT_NE(memo.Find(key, {false, &state, 0, true}), nullptr);
    EXPECT_EQ(memo.Hits(), 1u);
    EXPECT_EQ(memo.Misses(), 1u);
    EXPECT_FALSE(memo.StatsDue());
    // With the one miss and one hit above, these calls bring the total to StatsPeriod - 1 lookups,
    // the point at which the statistics are expected to be due.
    for (uint64_t i = 0; i < Vulkan::RenderStateMemo::StatsPeriod - 3; ++i) {
        memo.Find(key, {false, &state, 0, true});
    }
    EXPECT_TRUE(memo.StatsDue());

    // All different values, so that swapped counters would show in the text. The reasons are
    // printed as given and not derived: they add up to 10 while the misses say 8.
    const Vulkan::TextureSetMemoCounters sets{7, 8, 1, 2, 3, 4};
    EXPECT_EQ(Vulkan::RenderStateMemoStatsText(5, 6, sets),
              "Render state memo: 5 hits, 6 misses; texture sets: 7 hits, 8 misses\n"
              "  texture set misses: other key 1, generation 2, image check 3, other 4\n");
}

} // namespace

// ---- The render-target lookup over the memos.

namespace {

// The base differs per slot, so each slot has its own key. With equal registers the second slot
// would be answered from the table with the first slot's image.
void BindableColorTarget(Regs& regs, uint32_t slot) {
    SetColorTarget(regs, slot, 0x1000 + slot, 0, 10 << 2);
}

TEST(TargetLookup, SlotsBoundByModeMaskRegistersAndPipeline) {
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t target_mask;
        uint32_t pipeline_mask;
        uint32_t considered;
        uint32_t bound;
    };
    // Considered slots run from 0 to the pipeline mask's highest set bit, gaps included: 0b1101
    // gives 0b1111 and 0b100001 gives 0b111111. A bound slot also needs its own pipeline bit, a
    // non-zero target mask nibble, a non-zero mode and filled registers. In the last case the
    // target mask covers slot 5, but its registers are all 0.
    const Case cases[] = {
        {"all written", 1, 0xFFFF, 0b1111, 0b1111, 0b1111},
        {"MODE 0 binds nothing", 0, 0xFFFF, 0b1111, 0b1111, 0},
        {"nibble 2 zero", 1, 0xF0FF, 0b1111, 0b1111, 0b1011},
        {"pipeline skips slot 1", 1, 0xFFFF, 0b1101, 0b1111, 0b1101},
        {"mask 0 considers no slot", 1, 0xFFFF, 0, 0, 0},
        {"slot 5 registers empty", 1, 0xFFFFFF, 0b100001, 0b111111, 0b000001},
    };
    auto regs = MemoTestRegs();
    // Slots 0 to 3 are filled and the rest stay 0, which the last case depends on.
    for (uint32_t slot = 0; slot < 4; ++slot) {
        BindableColorTarget(*regs, slot);
    }
    for (const Case& c : cases) {
        (*regs)[AmdGpu::Reg::CB_COLOR_CONTROL] = c.mode << 4;
        (*regs)[AmdGpu::Reg::CB_TARGET_MASK] = c.target_mask;
        const Vulkan::ColorSlotPlan plan = Vulkan::PlanColorSlots(*regs, c.pipeline_mask);
        EXPECT_EQ(plan.considered, c.considered) << c.name;
        EXPECT_EQ(plan.bound, c.bound) << c.name;
    }
}

TEST(TargetLookup, BoundSlotsFoundUnboundClearedOthersKept) {
    auto regs = MemoTestRegs();
    for (uint32_t slot = 0; slot < 3; ++slot) {
        BindableColorTarget(*regs, slot);
    }
    (*regs)[AmdGpu::Reg::CB_COLOR_CONTROL] = 1 << 4;
    (*regs)[AmdGpu::Reg::CB_TARGET_MASK] = 0xF0F; // slot 1 masked off
    Vulkan::RenderingTargets targets;
    for (auto& binding : targets.color) {
        // A leftover id in every slot shows which slots the lookup writes: a considered slot gets
        // an image or the no-image id, and one beyond the mask keeps 77.
        binding.image_id = 77; // from an earlier draw
    }
    Vulkan::RenderTargetMemo memo;
    MemoFakeCache cache;
    Vulkan::DrawImageList images;
    // Pipeline mask 0b111 considers slots 0 to 2, and nibble 1 of 0xF0F is 0. Slots 0 and 2 are
    // therefore searched in that order and get 10 and 11, which is also the order in the image
    // list.
    ASSERT_TRUE(Vulkan::LookupRenderTargets(*regs, 0b111, targets, memo, cache, images, false));
    EXPECT_EQ(targets.color[0].image_id, 10u);
    EXPECT_EQ(targets.color[1].image_id, 0xFFFFFFFFu);
    EXPECT_EQ(targets.color[2].image_id, 11u);
    EXPECT_EQ(targets.color[3].image_id, 77u); // above the pipeline's mask
    EXPECT_EQ(targets.color[0].request.kind, VideoCore::ImageBindKind::RenderTarget);
    EXPECT_EQ(targets.depth.image_id, 0xFFFFFFFFu); // no depth in use
    EXPECT_EQ(std::vector<uint32_t>(images.Ids().begin(), images.Ids().end()),
              (std::vector<uint32_t>{10, 11}));

    // A full image list drops the draw.
    Vulkan::DrawImageList full;
    // Fills the list to its capacity, so there is no room for the images the next lookup has to
    // add.
    for (uint32_t i = 0; i < Vulkan::DrawImageList::Capacity; ++i) {
        full.Append(i);
    }
    EXPECT_FALSE(Vulkan::LookupRenderTargets(*regs, 0b111, targets, memo, cache, full, false));
}

// A whole lookup repeats from an unchanged serial without reading a register: every state
// packet that may change a target, a new generation, another pipeline mask and a hint set
// directly must look again; user data and the draw's own registers need not.
TEST(TargetLookup, RepeatSeesEveryChangeToWhatItReads) {
    using enum AmdGpu::PM4ItOpcode;
    constexpr auto packet = &TestSupport::Pm4Writer::One;
    // Slot 1's base register as a packet offset: 15 words past slot 0's, less the 0xA000 where
    // context registers start.
    constexpr uint32_t kSlot1 = kMemoTestColor0 + 15 - 0xA000;
    struct Case {
        const char* name;
        std::function<void(Regs&, MemoFakeCache&, RenderTargetMemo&, uint32_t&)> change;
        std::vector<uint32_t> ids; // after the change
        // Whether the lookup after the change had to call FindImage. Looking again need not mean
        // searching, as unchanged keys are still answered by the memo.
        bool searches;
    };
    const auto apply = [](Regs& regs, const std::vector<uint32_t>& p) {
        uint64_t hash = 0;
        regs.ApplyStatePacket(p.data(), hash, nullptr);
    };
    // Ids 10 and 11 are used up before the change, so a new search starts at 12. A new base for
    // slot 1 gives 10 and 12, as slot 0's key still hits, while a new generation makes both slots
    // search and gives 12 and 13. Turning slot 1 off leaves just 10, with no search.
    const std::vector<Case> cases{
        {"nothing", [](Regs&, MemoFakeCache&, RenderTargetMemo&, uint32_t&) {}, {10, 11}, false},
        {"slot 1's base", [&](Regs& r, MemoFakeCache&, RenderTargetMemo&, uint32_t&) {
             apply(r, packet(IT_SET_CONTEXT_REG, {kSlot1, 0x3000}));
         }, {10, 12}, true},
        {"target mask turns slot 1 off", [&](Regs& r, MemoFakeCache&, RenderTargetMemo&, uint32_t&) {
             apply(r, packet(IT_SET_CONTEXT_REG, {AmdGpu::Reg::CB_TARGET_MASK - 0xA000, 0xF}));
         }, {10}, false},
        {"user data only", [&](Regs& r, MemoFakeCache&, RenderTargetMemo&, uint32_t&) {
             apply(r, packet(IT_SET_SH_REG, {0x0C, 1, 2, 3}));
         }, {10, 11}, false},
        {"the draw's own registers", [&](Regs& r, MemoFakeCache&, RenderTargetMemo&, uint32_t&) {
             apply(r, packet(IT_DRAW_INDEX_AUTO, {3, 2}));
         }, {10, 11}, false},
        {"cache generation", [](Regs&, MemoFakeCache& c, RenderTargetMemo&, uint32_t&) {
             ++c.generation;
         }, {12, 13}, true},
        {"pipeline writes slot 0 only", [](Regs&, MemoFakeCache&, RenderTargetMemo&, uint32_t& mask) {
             mask = 0b1;
         }, {10}, false},
        {"hint of slot 1 set directly", [](Regs& r, MemoFakeCache&, RenderTargetMemo&, uint32_t&) {
             // No packet carries this change, so the lookup has to notice the hint's value itself.
             // The hint is part of slot 1's key, which therefore misses and gets image 12.
             r.color_hints[1] = 4;
         }, {10, 12}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto regs = MemoTestRegs();
        BindableColorTarget(*regs, 0);
        BindableColorTarget(*regs, 1);
        (*regs)[AmdGpu::Reg::CB_COLOR_CONTROL] = 1 << 4;
        (*regs)[AmdGpu::Reg::CB_TARGET_MASK] = 0xFF;
        Vulkan::RenderingTargets targets;
        RenderTargetMemo memo;
        MemoFakeCache cache;
        uint32_t mask = 0b11;
        Vulkan::DrawImageList images;
        ASSERT_TRUE(Vulkan::LookupRenderTargets(*regs, mask, targets, memo, cache, images, false));
        // The list collects the images of one draw and is not emptied by the lookup, so it is
        // cleared before each one.
        images.Clear();
        // A second, unchanged lookup puts the repeat path to work before the change is made; the
        // change must then be seen from that state as well.
        ASSERT_TRUE(Vulkan::LookupRenderTargets(*regs, mask, targets, memo, cache, images, false));
        c.change(*regs, cache, memo, mask);
        // Drops the searches made by the first lookup, so that the check below sees what the last
        // one did.
        cache.calls.clear();
        images.Clear();
        ASSERT_TRUE(Vulkan::LookupRenderTargets(*regs, mask, targets, memo, cache, images, false));
        EXPECT_EQ(std::vector<uint32_t>(images.Ids().begin(), images.Ids().end()), c.ids);
        const bool searched = std::any_of(cache.calls.begin(), cache.calls.end(),
                                          [](const std::string& s) { return s.starts_with("find"); });
        EXPECT_EQ(searched, c.searches);
        // Comparing by position works because the bound slots in these cases are always the lowest
        // ones, without gaps.
        for (uint32_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(targets.color[i].image_id, c.ids[i]);
        }
    }
}

} // namespace
