/*
 * Checks each ExchangeError factory against its display text, its debug text, its variant index
 * and fmt output.
 */
#include <gtest/gtest.h>

#include "vek/exchange/exchange_error.hpp"

namespace vek_exchange {
namespace {

TEST(ExchangeError, DisplaysEveryVariantWithItsPayload) {
    struct Case {
        ExchangeError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
        {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
        {ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148", "Count(4149)"},
        {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
        {ExchangeError::schedule("setzi operand"),
         "exchange schedule is not encodable: setzi operand", "Schedule(\"setzi operand\")"},
        {ExchangeError::address(0x50001), "tile address 0x50001 is not encodable",
         "Address(327681)"},
        {ExchangeError::host_packet(), "host exchange address or length is not encodable",
         "HostPacket"},
    };
    std::size_t index = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        // The cases follow declaration order, so reordering the variant's alternatives fails here.
        EXPECT_EQ(c.error.value.index(), index++);
        // The fmt formatter must match to_string exactly.
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
    }
}

}  // namespace
}  // namespace vek_exchange
