/*
 * Feeds scripted key presses through the keyboard interface: type, press and line add at the back
 * of the queue that each wait takes from at the front.
 */
#include "host/fake_keyboard.h"

namespace duvo {

namespace {

bool next_scripted_key(void* context, key_press* key) {
    auto* self = static_cast<fake_keyboard*>(context);
    if (self->display && !self->display->shown.empty())
        self->at_key.push_back(self->display->shown.back());
    // Runs before the script is checked, so the callback can still add the key that this very wait
    // hands out.
    if (self->on_key) self->on_key();
    if (self->script.empty()) {
        self->ran_out = true;
        return false;
    }
    *key = self->script.front();
    self->script.pop_front();
    ++self->taken;
    return true;
}

}  // namespace

fake_keyboard::fake_keyboard() : keys{this, &next_scripted_key} {}

fake_keyboard& fake_keyboard::type(std::string_view text) {
    for (char c : text) script.push_back({static_cast<std::uint8_t>(c), 0});
    return *this;
}

fake_keyboard& fake_keyboard::press(std::initializer_list<std::uint8_t> scan_codes) {
    for (std::uint8_t code : scan_codes) script.push_back({0, code});
    return *this;
}

fake_keyboard& fake_keyboard::line(std::string_view text) {
    type(text);
    script.push_back({13, 0});
    return *this;
}

}  // namespace duvo
