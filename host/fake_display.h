#pragma once
// A display for tests: keeps every image it was shown, in order.
#include <vector>

#include "host/host.h"

namespace duvo {

struct fake_display {
    std::vector<screen_image> shown;  // every image, in order
    screen_image last;                // what the display shows now
    int shows = 0;                    // how often it was brought up to date
    display screen;                   // hand &screen to the text screen

    fake_display();
    fake_display(const fake_display&) = delete;
    fake_display& operator=(const fake_display&) = delete;
};

}  // namespace duvo
