/*
 * Tests static_area_image on a fixture laid out as planning does: a three-word plan program, a
 * three-instance cyclic template, a run table and a host table ending exactly at the stack. One
 * test checks each piece of content and that nothing else is non-zero, one replays the patch table
 * as generated code would and checks every instance's record, and one edits the fixture in six
 * ways and checks the exact error each yields.
 */
#include "vek/runtime/static_area_image.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "vek/exchange/instruction.hpp"
#include "vek/runtime/static_codegen/template_patches.hpp"

namespace vek_runtime {
namespace {

namespace sc = static_codegen;
using Word = sc::StaticTemplateRecordWord;

// PLAN is the area base, so the plan program takes its first words; the template data and tables
// start at DATA.
constexpr u32 PLAN = sc::STATIC_AREA_BASE;
constexpr u32 DATA = 0x5C000;

const sc::RuntimeSymbols SYMBOLS = [] {
    const std::vector<std::string> kernels{"vek_stack_add", "vek_stack_mul"};
    return sc::runtime_symbol_map(0xD0000, 16, kernels);
}();

// Reads back the little-endian word the image holds at address; bytes.at throws when the address
// lies outside the image.
u32 word_at(const StaticAreaImage& image, u32 address) {
    const word offset = address - image.base;
    u32 value = 0;
    for (word b = 0; b < 4; ++b) {
        value |= u32{image.bytes.at(offset + b)} << (8 * b);
    }
    return value;
}

std::vector<u32> words_at(const StaticAreaImage& image, u32 address, word count) {
    std::vector<u32> words;
    for (word i = 0; i < count; ++i) {
        words.push_back(word_at(image, address + 4 * static_cast<u32>(i)));
    }
    return words;
}

// Resolves a record word the way template_data_words does, so expected records compare with laid
// ones.
u32 resolved(const Word& w) {
    return w.as_value() ? *w.as_value() : SYMBOLS.at(*w.as_symbol());
}

// A plan program, a three-instance cyclic template whose records hold kernel symbols in both
// segments, and a run table, laid out as planning does: records, each patch's segments back to
// back, the patch table, the shared table.
struct Area {
    PlacedStaticArea area;

    Area() {
        area.plan_programs.push_back(
            {PLAN, {vek_exchange::ENTRY_WORD, 0x1234, vek_exchange::RETURN_WORD}});
        sc::StaticTemplatePlan plan;
        plan.name = "layer";
        // With split 2, slot 1 sits in the primary segment and slot 2 in the secondary, so record
        // 2 carries a symbol in each.
        plan.record_split = 2;
        plan.records = {
            {Word::value(0x60000), Word::symbol("vek_stack_add"), Word::value(7)},
            {Word::value(0x60040), Word::symbol("vek_stack_mul"), Word::value(7)},
            {Word::value(0x70000), Word::symbol("vek_stack_add"), Word::symbol("vek_stack_mul")},
        };
        // Patch 0 is empty; patch i+1 turns record i into record (i + 1) % 3, so patch 3 brings
        // record 2 back to record 0.
        plan.patches.assign(1, {});
        for (word i = 0; i < 3; ++i) {
            plan.patches.push_back(
                *sc::template_record_patch(plan.records[i], plan.records[(i + 1) % 3]));
        }
        // The one record copy: primary slots at DATA, the secondary slot at DATA + 8.
        plan.record_addresses.assign(3, DATA);
        plan.record_secondary_addresses.assign(3, DATA + 8);
        u32 cursor = DATA + 12;
        // Every patch, the empty one included, gets one address per segment, each segment placed
        // right after the previous one from DATA + 12.
        for (const auto& patch : plan.patches) {
            auto& addresses = plan.patch_addresses.emplace_back();
            for (const auto segment : sc::template_patch_ranges(3, plan.record_split)) {
                addresses.push_back(cursor);
                cursor +=
                    4 * static_cast<u32>(sc::template_patch_storage_words_range(segment, patch));
            }
        }
        plan.patch_table_address = cursor;
        // The patch table holds three entries, one per non-empty patch, so the shared table starts
        // 12 bytes after it.
        plan.shared_address = cursor + 4 * 3;
        plan.shared = {Word::symbol("vek_stack_static_complete"), Word::value(0xABCD)};
        area.templates.push_back(std::move(plan));
        // Run table DATA+0x200..0x208 and host table 0x208..0x210 end exactly at stack_base; 512
        // bytes of stack follow.
        area.runs.push_back({.start_step = 0,
                             .iterations = 2,
                             .table_address = DATA + 0x200,
                             .table_entries = {PLAN | sc::RUN_ENTRY_ACTIVE_BIT, PLAN}});
        area.host_table_address = DATA + 0x208;
        area.host_table = {0x11, 0x22};
        area.stack_base = DATA + 0x210;
        area.end = area.stack_base + 512;
    }
};

TEST(StaticAreaImage, LaysEveryContentAtItsAddressAndZeroesTheRest) {
    const Area fixture;
    const auto& area = fixture.area;
    const auto image = static_area_image(area, SYMBOLS);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->base, PLAN);
    EXPECT_EQ(image->end(), area.end);
    EXPECT_EQ(words_at(*image, PLAN, 3), area.plan_programs[0].words);
    EXPECT_EQ(words_at(*image, DATA + 0x200, 2), area.runs[0].table_entries);
    EXPECT_EQ(words_at(*image, DATA + 0x208, 2), area.host_table);
    const auto& plan = area.templates[0];
    EXPECT_EQ(words_at(*image, plan.shared_address, 2),
              (std::vector<u32>{SYMBOLS.at("vek_stack_static_complete"), 0xABCD}));

    // Nothing but the laid words is non-zero: the gap before the data element and the stack.
    word laid = 3 + 2 + 2 + 2 + 3 + 3;  // plan, run, host, shared, records, patch table
    // Adds the serialised storage of patches 1..3 to the 15 fixed words; patch 0 is never laid.
    for (word k = 1; k < plan.patches.size(); ++k) {
        for (const auto segment : sc::template_patch_ranges(3, plan.record_split)) {
            laid += sc::template_patch_storage_words_range(segment, plan.patches[k]);
        }
    }
    word non_zero = 0;
    for (u32 a = image->base; a < image->end(); a += 4) {
        non_zero += word_at(*image, a) != 0 ? 1 : 0;
    }
    // Only an upper bound holds, since a laid word may itself be zero.
    EXPECT_LE(non_zero, laid);
    EXPECT_EQ(words_at(*image, area.stack_base, 128), std::vector<u32>(128, 0));
}

// What generated code does with the image: walk the patch table, applying each patch's segments
// back to back to the one record copy. Every instance's record must come out, symbols resolved,
// and the cyclic patch must bring instance 0 back.
TEST(StaticAreaImage, PatchTableWalkReproducesEveryInstanceRecord) {
    const Area fixture;
    const auto& plan = fixture.area.templates[0];
    const auto image = static_area_image(fixture.area, SYMBOLS);
    ASSERT_TRUE(image) << image.error().message;
    std::vector<u32> record = words_at(*image, DATA, 3);
    const auto expected = [&](word instance) {
        std::vector<u32> words;
        for (const auto& w : plan.records[instance % 3]) {
            words.push_back(resolved(w));
        }
        return words;
    };
    EXPECT_EQ(record, expected(0));
    for (word k = 1; k <= 3; ++k) {
        u32 pointer = word_at(*image, plan.patch_table_address + 4 * static_cast<u32>(k - 1));
        for (const auto segment : sc::template_patch_ranges(3, plan.record_split)) {
            // Every word up to the image end is offered; the patch reports how many it consumed,
            // which moves pointer to where the next segment begins.
            const auto serialized = words_at(*image, pointer, (image->end() - pointer) / 4);
            const auto consumed = sc::apply_serialized_template_patch(
                std::span(record).subspan(segment.start, segment.size()), serialized);
            ASSERT_TRUE(consumed) << consumed.error().message;
            pointer += 4 * static_cast<u32>(*consumed);
        }
        // expected takes instance % 3, so after patch 3 the record must be instance 0 again.
        EXPECT_EQ(record, expected(k)) << "after patch " << k;
    }
}

TEST(StaticAreaImage, RejectsContentsItCannotLayFaithfully) {
    struct Case {
        const char* what;
        void (*edit)(PlacedStaticArea&, sc::RuntimeSymbols&);
        std::string error;
    };
    // The fixture gives these messages: a run table at 0x58004 clashes with the plan program's
    // second word, laid earlier; a host table at 0x5c20c runs to 0x5c214, past stack_base 0x5c210;
    // a plan moved to 0x57ff8 starts below the base; keeping two patch-address lists fails at
    // patch 2.
    const std::vector<Case> cases{
        {"unknown symbol", [](auto&, auto& symbols) { symbols.erase("vek_stack_mul"); },
         "static runtime has no vek_stack_mul symbol"},
        {"run table over the plan",
         [](auto& area, auto&) { area.runs[0].table_address = PLAN + 4; },
         "static area contents overlap at 0x58004"},
        {"host table in the stack",
         [](auto& area, auto&) { area.host_table_address = area.stack_base - 4; },
         "static area content 0x5c20c..0x5c214 lies outside 0x58000..0x5c210"},
        {"plan below the area", [](auto& area, auto&) { area.plan_programs[0].address = PLAN - 8; },
         "static area content 0x57ff8..0x58004 lies outside 0x58000..0x5c210"},
        {"unaligned run table",
         [](auto& area, auto&) { area.runs[0].table_address = DATA + 0x202; },
         "static area content at 0x5c202 is not word aligned"},
        {"template without patch addresses",
         [](auto& area, auto&) { area.templates[0].patch_addresses.resize(2); },
         "template layer: patch addresses do not match its patches"},
    };
    // Each case edits a fresh fixture and its own copy of the symbol map.
    for (const Case& c : cases) {
        Area fixture;
        auto symbols = SYMBOLS;
        c.edit(fixture.area, symbols);
        const auto image = static_area_image(fixture.area, symbols);
        ASSERT_FALSE(image) << c.what;
        EXPECT_EQ(image.error().message, c.error) << c.what;
    }
}

}  // namespace
}  // namespace vek_runtime
