/*
 * Lays out a tile's exchange plan programs in its static area. collect_template_buffers first
 * gives every exchange step inside a template region's phase instances a buffer. The buffer is
 * keyed by region, phase position within the instance and step offset within that phase.
 * layout_static_plan_programs then walks the exchange steps in order and gives each template
 * buffer one allocation, sized for its longest instance. Other steps are shared by content hash
 * plus exact comparison. A bump allocator advances one cursor, aligning to four bytes and moving
 * to the next memory element when a program would reach into the element's trailing guard.
 */
#include "vek/runtime/static_codegen/static_area.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <xxhash.h>

#include "vek/package/memory_element.hpp"
#include "vek/package/memory_map.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime::static_codegen {

using vek_compiler::LoweredExchangeStep;
using vek_compiler::LoweredTileProgram;

namespace {

// The usable part of an element is ELEMENT - GUARD bytes; the tests show 16320.
constexpr u64 ELEMENT = vek_package::TILE_MEMORY_ELEMENT_SIZE;
constexpr u64 GUARD = vek_package::VEK21_SUPERVISOR_FETCH_LOOKAHEAD;

// The template step each templated exchange step belongs to: one buffer per key.
struct BufferKey {
    // The index into `regions`.
    word region = 0;
    // The phase's position within its instance, counted from the instance's first phase.
    word relative_phase = 0;
    // The step's offset within that phase, counting non-exchange steps too.
    word epoch = 0;
    friend bool operator==(const BufferKey&, const BufferKey&) = default;
};

struct TemplateBuffer {
    // The longest row, in words, among the steps mapped to this buffer.
    word length = 0;
    // The step of the first instance: its program is the buffer's initial content.
    word first_step = ALL_ONES;
    // Set when the first step of this buffer is met during layout.
    std::optional<u32> address;
};

// The step must hold a LoweredExchangeStep, or std::get throws; a null row gives an empty span.
std::span<const u32> row_of(const LoweredTileProgram& program, word step) {
    const auto& row = std::get<LoweredExchangeStep>(program.steps[step]).row;
    return row ? std::span<const u32>(*row) : std::span<const u32>();
}

// Maps every templated exchange step to its buffer.
std::expected<void, RuntimeError> collect_template_buffers(
    const LoweredTileProgram& program, std::span<const StaticTemplateRegion> regions,
    std::vector<std::optional<word>>& buffer_of_step, std::vector<TemplateBuffer>& buffers) {
    // BufferKey has no hash, so keys are found by linear search in this list of key and buffer
    // index.
    std::vector<std::pair<BufferKey, word>> index;
    for (word r = 0; r < regions.size(); ++r) {
        for (const PhaseRange phases : regions[r].phase_instances) {
            VEK_TRY_ASSIGN(const auto steps, phase_range_to_step_range(program, phases));
            VEK_TRY_ASSIGN(const auto per_phase, phase_step_ranges(program, steps, phases));
            for (word p = 0; p < per_phase.size(); ++p) {
                for (word s = per_phase[p].start; s < per_phase[p].end; ++s) {
                    // A step already claimed by an earlier region or instance keeps its first
                    // buffer.
                    if (!std::holds_alternative<LoweredExchangeStep>(program.steps[s]) ||
                        buffer_of_step[s]) {
                        continue;
                    }
                    // With phase instances {2,4} and {4,6}, the exchange steps of phases 2 and 4
                    // both get key {0,0,0}, so they share one buffer.
                    const BufferKey key{r, p, s - per_phase[p].start};
                    auto found = std::find_if(index.begin(), index.end(), [&](const auto& entry) {
                        return entry.first == key;
                    });
                    if (found == index.end()) {
                        index.emplace_back(key, buffers.size());
                        buffers.push_back(TemplateBuffer{0, s, std::nullopt});
                        found = index.end() - 1;
                    }
                    auto& buffer = buffers[found->second];
                    // Rows of 2 and 4 words across instances give a length of 4.
                    buffer.length = std::max(buffer.length, row_of(program, s).size());
                    buffer_of_step[s] = found->second;
                }
            }
        }
    }
    return {};
}

}  // namespace

std::expected<StaticAreaPlans, RuntimeError> layout_static_plan_programs(
    const LoweredTileProgram& program, std::span<const StaticTemplateRegion> regions, u32 cursor) {
    const word steps = program.steps.size();
    // nullopt marks a step outside every template, which may share storage by content.
    std::vector<std::optional<word>> buffer_of_step(steps);
    std::vector<TemplateBuffer> buffers;
    VEK_TRY(collect_template_buffers(program, regions, buffer_of_step, buffers));

    StaticAreaPlans area;
    const auto exchange_steps =
        static_cast<word>(std::ranges::count_if(program.steps, [](const auto& step) {
            return std::holds_alternative<LoweredExchangeStep>(step);
        }));
    area.plan_addresses.reserve(exchange_steps);
    area.plan_rows.reserve(exchange_steps);
    area.plan_patches.reserve(exchange_steps);
    // Hash collisions are resolved by checking each candidate word by word.
    std::unordered_map<u64, std::vector<word>> by_content;  // hash -> indices into programs
    // The cursor is kept in u64, so adding a byte count to a u32 address cannot overflow before
    // the bound check.
    u64 next = cursor;
    auto allocate = [&](word step, word length) -> std::expected<u32, RuntimeError> {
        const u64 bytes = 4 * u64{length};
        // This rejects programs no element can hold: 4081 words (16324 bytes) fail, while 4080
        // words (16320 bytes) fit.
        if (bytes > ELEMENT - GUARD) {
            return std::unexpected(RuntimeError(
                fmt::format("exchange plan program of tile {} step {} takes {} bytes, more than "
                            "a memory element holds",
                            program.tile, step, bytes)));
        }
        // Rounds up to four bytes, so 0x58001 becomes 0x58004.
        u64 address = (next + 3) & ~u64{3};
        const u64 element_end = (address / ELEMENT + 1) * ELEMENT;
        // Example: next = 0x5BE8C and 400 bytes would end at 0x5C01C, past 0x5C000 - 64, so the
        // program starts at 0x5C000.
        if (address + bytes > element_end - GUARD) {
            address = element_end;
        }
        if (address + bytes > vek_package::TILE_MEMORY_END) {
            return std::unexpected(RuntimeError(fmt::format(
                "exchange plan programs of tile {} run past tile memory", program.tile)));
        }
        next = address + bytes;
        return static_cast<u32>(address);
    };

    for (word s = 0; s < steps; ++s) {
        if (!std::holds_alternative<LoweredExchangeStep>(program.steps[s])) {
            continue;
        }
        const auto row = row_of(program, s);
        // The rows are views into `program`, which must outlive the returned plans.
        area.plan_rows.push_back(row);
        area.plan_patches.emplace_back();
        if (buffer_of_step[s]) {
            auto& buffer = buffers[*buffer_of_step[s]];
            // The first step that reaches a template buffer allocates it, so the buffer is placed
            // at that point in step order.
            if (!buffer.address) {
                VEK_TRY_ASSIGN(buffer.address, allocate(s, buffer.length));
                // The buffer is zero-padded to the longest instance and filled with the row of the
                // step first recorded for it: {9,9} in length 4 gives {9,9,0,0}.
                std::vector<u32> words(buffer.length, 0);
                std::ranges::copy(row_of(program, buffer.first_step), words.begin());
                area.programs.push_back(StaticAreaPlanProgram{*buffer.address, std::move(words)});
            }
            // Template steps never enter `by_content`, so they never reuse a shared copy with the
            // same words.
            area.plan_addresses.push_back(*buffer.address);
            continue;
        }
        auto& candidates = by_content[XXH3_64bits(row.data(), row.size_bytes())];
        const auto same = std::find_if(candidates.begin(), candidates.end(), [&](word k) {
            // The stored copy is compared in full rather than trusting the hash alone.
            return std::ranges::equal(area.programs[k].words, row);
        });
        if (same != candidates.end()) {
            area.plan_addresses.push_back(area.programs[*same].address);
            continue;
        }
        VEK_TRY_ASSIGN(const u32 address, allocate(s, row.size()));
        // Records the new program's index before the push makes it valid.
        candidates.push_back(area.programs.size());
        area.programs.push_back(StaticAreaPlanProgram{address, {row.begin(), row.end()}});
        area.plan_addresses.push_back(address);
    }

    // With no exchange steps, this stays equal to `cursor`.
    area.plan_end = static_cast<u32>(next);
    area.data_cursor = area.plan_end;
    // If plan_end lies inside an element rather than at its start, data starts at that element's
    // end; 0x5C190 gives 0x60000.
    if (const auto element = vek_package::vek21_effective_memory_element(area.plan_end);
        element && element->start != area.plan_end) {
        area.data_cursor = element->end;
    }
    return area;
}

}  // namespace vek_runtime::static_codegen
