#pragma once
// The title screen shown once at start-up.
#include "console/key_reader.h"

namespace duvo {

// Draws the title screen, waits for one key press (any key) and returns.
void show_title_screen(console& con);

}  // namespace duvo
