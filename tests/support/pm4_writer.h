#pragma once
// A small PM4 command-buffer writer for tests and benchmarks: whole packets through the same
// header builder the GnmDriver packet builders use, plus the few packets whose fields tests set
// by meaning (memory waits, semaphores, labels, indirect buffers).
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "video_core/amdgpu/pm4.h"

namespace TestSupport {

class Pm4Writer {
public:
    using Op = AmdGpu::PM4ItOpcode;

    // A type-3 packet with this body.
    Pm4Writer& Packet(Op op, std::span<const uint32_t> body) {
        words.push_back(AmdGpu::PM4Type3Header::Make(op, static_cast<uint32_t>(body.size())).raw);
        words.insert(words.end(), body.begin(), body.end());
        ++packets;
        return *this;
    }
    Pm4Writer& Packet(Op op, std::initializer_list<uint32_t> body) {
        return Packet(op, std::span<const uint32_t>{body.begin(), body.size()});
    }
    // The words of one packet alone.
    static std::vector<uint32_t> One(Op op, const std::vector<uint32_t>& body) {
        return Pm4Writer{}.Packet(op, std::span<const uint32_t>{body}).words;
    }
    // A set packet writing `values` from absolute register `reg` on.
    Pm4Writer& Set(Op op, uint32_t reg, std::span<const uint32_t> values) {
        words.push_back(
            AmdGpu::PM4Type3Header::Make(op, static_cast<uint32_t>(values.size() + 1)).raw);
        words.push_back(reg - *AmdGpu::SetPacketBase(op));
        words.insert(words.end(), values.begin(), values.end());
        ++packets;
        return *this;
    }
    Pm4Writer& Set(Op op, uint32_t reg, std::initializer_list<uint32_t> values) {
        return Set(op, reg, std::span<const uint32_t>{values.begin(), values.size()});
    }
    // Any dword, such as a header of another type or a hint.
    Pm4Writer& Raw(uint32_t word) {
        words.push_back(word);
        return *this;
    }
    // The one-dword type-2 filler.
    Pm4Writer& Filler() {
        return Raw(0x80000000);
    }
    // The one-dword NOP hint the packet builders place after a target's setup.
    Pm4Writer& Hint(uint32_t hint) {
        Raw(0xC0001000);
        return Raw(hint);
    }
    // A marker NOP laid out as the GnmDriver marker builders lay it out: the kind, the text with
    // its NUL from byte 8, and for a coloured label the colour at byte 17 + the text's length.
    Pm4Writer& Marker(uint32_t kind, std::string_view text,
                      std::optional<uint32_t> color = std::nullopt) {
        const uint32_t length = static_cast<uint32_t>(text.size());
        const uint32_t count = color ? ((length + 12) >> 2) + 2 * ((length + 16) >> 3)
                                     : ((length + 8) >> 2) + 2 * ((length + 12) >> 3);
        std::vector<uint32_t> packet(count + 2, 0);
        packet[0] = 0xC0001000 | count << 16;
        packet[1] = kind;
        auto* bytes = reinterpret_cast<uint8_t*>(packet.data());
        std::memcpy(bytes + 8, text.data(), length);
        if (color) {
            std::memcpy(bytes + 17 + length, &*color, 4);
        }
        words.insert(words.end(), packet.begin(), packet.end());
        ++packets;
        return *this;
    }
    // IT_WRITE_DATA to memory (destination select 5).
    Pm4Writer& WriteData(uint64_t address, std::initializer_list<uint32_t> data) {
        std::vector<uint32_t> body{5u << 8, Low(address), High(address)};
        body.insert(body.end(), data);
        return Packet(Op::IT_WRITE_DATA, body);
    }
    // IT_MEM_SEMAPHORE: signal (select 6, setting 1 or incrementing) or wait (select 7).
    Pm4Writer& SemaphoreSignal(uint64_t address, bool set_one = false) {
        return Packet(Op::IT_MEM_SEMAPHORE,
                      {Low(address), (High(address) & 0xFF) | (set_one ? 1u << 20 : 0) | 6u << 29});
    }
    Pm4Writer& SemaphoreWait(uint64_t address) {
        return Packet(Op::IT_MEM_SEMAPHORE, {Low(address), (High(address) & 0xFF) | 7u << 29});
    }
    // IT_WAIT_REG_MEM on memory (compare function 0-7).
    Pm4Writer& WaitMemory(uint64_t address, uint32_t function, uint32_t reference,
                          uint32_t mask = 0xFFFFFFFF) {
        return Packet(Op::IT_WAIT_REG_MEM,
                      {function | 0x10, Low(address), High(address), reference, mask, 10});
    }
    Pm4Writer& WaitRegister(uint32_t reg, uint32_t function, uint32_t reference,
                            uint32_t mask = 0xFFFFFFFF) {
        return Packet(Op::IT_WAIT_REG_MEM, {function, reg, 0, reference, mask, 10});
    }
    Pm4Writer& CondExec(uint64_t address, uint32_t exec_count) {
        return Packet(Op::IT_COND_EXEC, {Low(address), High(address) & 0xFFFF, exec_count});
    }
    Pm4Writer& IndirectBuffer(const uint32_t* buffer, uint32_t dwords) {
        const uint64_t address = reinterpret_cast<uint64_t>(buffer);
        return Packet(Op::IT_INDIRECT_BUFFER, {Low(address), High(address) & 0xFFFF, dwords});
    }
    Pm4Writer& EventWrite(uint32_t type, uint32_t index, uint64_t address = 0) {
        return Packet(Op::IT_EVENT_WRITE, {type | index << 8, Low(address), High(address)});
    }
    // IT_EVENT_WRITE_EOP: the label address has 48 bits, the data select 0-7, the interrupt 0-3.
    Pm4Writer& EventWriteEop(uint64_t address, uint32_t data_sel, uint32_t int_sel,
                             uint64_t data = 0) {
        return Packet(Op::IT_EVENT_WRITE_EOP,
                      {0x504, Low(address),
                       (High(address) & 0xFFFF) | (int_sel & 3) << 24 | data_sel << 29, Low(data),
                       High(data)});
    }
    // IT_EVENT_WRITE_EOS: command 1 stores GDS words (dword 4: index, size << 16), 2 the data.
    Pm4Writer& EventWriteEos(uint64_t address, uint32_t command, uint32_t data) {
        return Packet(Op::IT_EVENT_WRITE_EOS,
                      {0x506, Low(address), (High(address) & 0xFFFF) | command << 29, data});
    }
    // IT_RELEASE_MEM of a compute ring.
    Pm4Writer& ReleaseMem(uint64_t address, uint32_t data_sel, uint32_t int_sel,
                          uint64_t data = 0) {
        return Packet(Op::IT_RELEASE_MEM, {0x504, (int_sel & 7) << 24 | data_sel << 29,
                                           Low(address), High(address), Low(data), High(data)});
    }
    // IT_DMA_DATA: dword 2-3 the source (or GDS offset or fill value), 4-5 the destination.
    Pm4Writer& DmaData(uint32_t src_sel, uint32_t dst_sel, uint64_t source, uint64_t target,
                       uint32_t count) {
        return Packet(Op::IT_DMA_DATA, {dst_sel << 20 | src_sel << 29, Low(source), High(source),
                                        Low(target), High(target), count});
    }
    Pm4Writer& DrawIndexAuto(uint32_t count) {
        return Packet(Op::IT_DRAW_INDEX_AUTO, {count, 2});
    }

    std::span<const uint32_t> span() const {
        return words;
    }

    std::vector<uint32_t> words;
    size_t packets = 0;

private:
    static uint32_t Low(uint64_t address) {
        return static_cast<uint32_t>(address);
    }
    static uint32_t High(uint64_t address) {
        return static_cast<uint32_t>(address >> 32);
    }
};

} // namespace TestSupport
