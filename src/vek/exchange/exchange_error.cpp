/*
 * Turns an ExchangeError into text in two ways: to_string gives the user-facing message, and debug
 * gives the alternative's name with its payload. Each one builds a single visitor from lambdas
 * through Overloaded and lets std::visit choose the lambda for the active alternative. A variant
 * alternative without a matching lambda stops compilation.
 */
#include "vek/exchange/exchange_error.hpp"

namespace vek_exchange {

namespace {
// Inherits every lambda's call operator into one overload set; aggregate deduction lets
// Overloaded{...} infer F from the lambdas.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
}  // namespace

std::string ExchangeError::to_string() const {
    return std::visit(
        Overloaded{
            [](const Tile& e) { return fmt::format("logical tile {} is out of range", e.logical); },
            [](const DuplicateTile&) { return std::string("exchange endpoints must be distinct"); },
            [](const Count& e) {
                // The bound comes from MAX_TRANSFER_WORDS, so 4149 reads "outside 1..=4148".
                return fmt::format("exchange count {} is outside 1..={}", e.count,
                                   MAX_TRANSFER_WORDS);
            },
            [](const ReceiverSet&) { return std::string("invalid multicast receiver set"); },
            [](const Schedule& e) {
                return fmt::format("exchange schedule is not encodable: {}", e.text);
            },
            [](const Address& e) {
                // Display prints the address in hex, while debug below prints it in decimal:
                // 0x50001 against 327681.
                return fmt::format("tile address 0x{:x} is not encodable", e.address);
            },
            [](const HostPacket&) {
                return std::string("host exchange address or length is not encodable");
            },
        },
        value);
}

// Schedule's text is wrapped in escaped quotes; the other payloads print bare.
std::string ExchangeError::debug() const {
    return std::visit(Overloaded{
                          [](const Tile& e) { return fmt::format("Tile({})", e.logical); },
                          [](const DuplicateTile&) { return std::string("DuplicateTile"); },
                          [](const Count& e) { return fmt::format("Count({})", e.count); },
                          [](const ReceiverSet&) { return std::string("ReceiverSet"); },
                          [](const Schedule& e) { return fmt::format("Schedule(\"{}\")", e.text); },
                          [](const Address& e) { return fmt::format("Address({})", e.address); },
                          [](const HostPacket&) { return std::string("HostPacket"); },
                      },
                      value);
}

}  // namespace vek_exchange
