/*
 * Runs the callback, then checks the failure limit, and records the character only if it passes.
 */
#include "host/fake_printer.h"

namespace duvo {
namespace {

printer_status send_character(void* context, std::uint8_t character) {
    auto& fake = *static_cast<fake_printer*>(context);
    if (fake.on_send) fake.on_send();
    std::size_t attempt = fake.attempts++;
    // With fail_from 2, attempts 0 and 1 are taken and attempt 2 fails.
    if (attempt >= fake.fail_from) return fake.failure;
    fake.received += static_cast<char>(character);
    return printer_status::ready;
}

}  // namespace

printer printer_of(fake_printer& fake) { return printer{&fake, &send_character}; }

}  // namespace duvo
