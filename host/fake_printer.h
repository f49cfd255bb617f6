#pragma once
// A printer for tests: records every byte it takes and fails on demand.
#include <cstddef>
#include <functional>
#include <string>

#include "host/host.h"

namespace duvo {

struct fake_printer {
    std::string received;      // the bytes taken, in order
    std::size_t attempts = 0;  // characters handed over, taken or not
    // When set, the attempt with this number (0-based) and every one after it fails
    // with `failure` and takes nothing, as a printer that ran out of paper does.
    std::size_t fail_from = static_cast<std::size_t>(-1);
    printer_status failure = printer_status::out_of_paper;
    std::function<void()> on_send;  // called at every attempt, before it is answered
};

printer printer_of(fake_printer& fake);

}  // namespace duvo
