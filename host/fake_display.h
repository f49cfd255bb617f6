#pragma once
// A display for tests: keeps the last image shown and counts the shows.
#include "host/host.h"

namespace duvo {

struct fake_display {
    screen_image last;  // what the display shows now
    int shows = 0;      // how often it was brought up to date
    display screen;     // hand &screen to the text screen

    fake_display();
    fake_display(const fake_display&) = delete;
    fake_display& operator=(const fake_display&) = delete;
};

}  // namespace duvo
