/*
 * Builds the initial contents of one tile's static area. static_area_words gathers every piece of
 * content as StaticWords runs in a fixed order: plan programs, then each template's data from
 * template_data_words, then compact-run tables, then the host table. static_area_image checks the
 * area bounds and copies each run little-endian into a zero-filled byte image of
 * [STATIC_AREA_BASE, end). It rejects unaligned runs, runs outside [base, stack_base) and any word
 * claimed twice, and a failed symbol resolution ends the call with its error.
 */
#include "vek/runtime/static_area_image.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "vek/runtime/static_codegen/template_patches.hpp"
#include "vek/support/hex.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime {

namespace sc = static_codegen;

std::expected<std::vector<StaticWords>, RuntimeError> template_data_words(
    const sc::StaticTemplatePlan& plan, const sc::RuntimeSymbols& symbols) {
    // All three are read at index 0 below, so an empty one is rejected before any indexing.
    if (plan.records.empty() || plan.record_addresses.empty() ||
        plan.record_secondary_addresses.empty()) {
        return std::unexpected(RuntimeError(fmt::format("template {} has no records", plan.name)));
    }
    // A record word holds either a literal or a symbol name looked up in symbols; the one resolver
    // serves records, patches and the shared table alike.
    const sc::TemplateWordResolver resolve =
        [&symbols](const sc::StaticTemplateRecordWord& w) -> std::expected<u32, RuntimeError> {
        if (const u32* value = w.as_value()) {
            return *value;
        }
        return sc::symbol(symbols, *w.as_symbol());
    };
    std::vector<StaticWords> laid;
    // Generated code patches this one copy in place from instance to instance.
    const auto& first = plan.records[0];
    // Slots below record_split go to the primary segment, the rest to the secondary: with split 2
    // and three slots, slots 0 and 1 land at record_addresses[0] and slot 2 at
    // record_secondary_addresses[0].
    StaticWords primary{plan.record_addresses[0], {}};
    StaticWords secondary{plan.record_secondary_addresses[0], {}};
    for (word slot = 0; slot < first.size(); ++slot) {
        VEK_TRY_ASSIGN(const u32 value, resolve(first[slot]));
        (slot < plan.record_split ? primary : secondary).words.push_back(value);
    }
    // A segment with no slots, as when record_split is 0 or at least the record length, is not
    // laid at all.
    for (auto* segment : {&primary, &secondary}) {
        if (!segment->words.empty()) {
            laid.push_back(std::move(*segment));
        }
    }
    // With no segment ranges the loop below lays no patches and no table.
    const auto segments = sc::template_patch_ranges(first.size(), plan.record_split);
    StaticWords table{plan.patch_table_address, {}};
    // Entry 0 is the empty patch; the table holds where patches 1.. begin.
    for (word k = 1; k < plan.patches.size() && !segments.empty(); ++k) {
        // Segment j of patch k is laid at patch_addresses[k][j], so each patch needs exactly one
        // address per range.
        if (k >= plan.patch_addresses.size() || plan.patch_addresses[k].size() != segments.size()) {
            return std::unexpected(RuntimeError(
                fmt::format("template {}: patch addresses do not match its patches", plan.name)));
        }
        for (word j = 0; j < segments.size(); ++j) {
            VEK_TRY_ASSIGN(auto serialized, sc::serialize_template_patch_range(
                                                segments[j], plan.patches[k], resolve));
            laid.push_back({plan.patch_addresses[k][j], std::move(serialized)});
        }
        // Entry k-1 of the table is the address of patch k's first segment.
        table.words.push_back(plan.patch_addresses[k][0]);
    }
    if (!table.words.empty()) {
        laid.push_back(std::move(table));
    }
    StaticWords shared{plan.shared_address, {}};
    for (const auto& w : plan.shared) {
        VEK_TRY_ASSIGN(const u32 value, resolve(w));
        shared.words.push_back(value);
    }
    if (!shared.words.empty()) {
        laid.push_back(std::move(shared));
    }
    return laid;
}

std::expected<std::vector<StaticWords>, RuntimeError> static_area_words(
    const PlacedStaticArea& area, const sc::RuntimeSymbols& symbols) {
    std::vector<StaticWords> laid;
    for (const auto& program : area.plan_programs) {
        laid.push_back({program.address, program.words});
    }
    for (const auto& plan : area.templates) {
        VEK_TRY_ASSIGN(auto data, template_data_words(plan, symbols));
        std::ranges::move(data, std::back_inserter(laid));
    }
    for (const auto& run : area.runs) {
        laid.push_back({run.table_address, run.table_entries});
    }
    if (!area.host_table.empty()) {
        laid.push_back({area.host_table_address, area.host_table});
    }
    return laid;
}

std::expected<StaticAreaImage, RuntimeError> static_area_image(const PlacedStaticArea& area,
                                                               const sc::RuntimeSymbols& symbols) {
    constexpr u32 BASE = sc::STATIC_AREA_BASE;
    // The image and the taken map are sized from end - base, so the stack must lie inside the area
    // and the end must be word aligned.
    if (area.stack_base < BASE || area.end < area.stack_base || area.end % 4 != 0) {
        return std::unexpected(RuntimeError(
            fmt::format("static area with stack at {} and end {} does not begin at {}",
                        vek::hex(area.stack_base), vek::hex(area.end), vek::hex(BASE))));
    }
    VEK_TRY_ASSIGN(const auto laid, static_area_words(area, symbols));
    StaticAreaImage image{BASE, std::vector<u8>(area.end - BASE, 0)};
    // A word written twice means two contents were given one place; the later would win silently.
    std::vector<bool> taken((area.end - BASE) / 4, false);
    for (const StaticWords& content : laid) {
        // Widened to 64 bits so start plus 4 per word cannot wrap; three words at 0x58000 give end
        // 0x5800C.
        const u64 start = content.address;
        const u64 end = start + 4 * u64{content.words.size()};
        if (start % 4 != 0) {
            return std::unexpected(RuntimeError(
                fmt::format("static area content at {} is not word aligned", vek::hex(start))));
        }
        // Content must end at or below stack_base, leaving the stack zero.
        if (start < BASE || end > area.stack_base) {
            return std::unexpected(RuntimeError(
                fmt::format("static area content {}..{} lies outside {}..{}", vek::hex(start),
                            vek::hex(end), vek::hex(BASE), vek::hex(area.stack_base))));
        }
        for (word i = 0; i < content.words.size(); ++i) {
            const word offset = start - BASE + 4 * i;
            // Runs are checked in the order static_area_words returns them, so an overlap is
            // reported at the first clashing word of the later run.
            if (taken[offset / 4]) {
                return std::unexpected(RuntimeError(
                    fmt::format("static area contents overlap at {}", vek::hex(BASE + offset))));
            }
            taken[offset / 4] = true;
            // Byte b of the word goes to offset + b: 0x12345678 lays as 78 56 34 12.
            for (word b = 0; b < 4; ++b) {
                image.bytes[offset + b] = static_cast<u8>(content.words[i] >> (8 * b));
            }
        }
    }
    return image;
}

}  // namespace vek_runtime
