/*
 * Hands out a display bound to the fake's own address; one show updates shown, last and shows
 * together.
 */
#include "host/fake_display.h"

namespace duvo {

namespace {

void show_image(void* context, const screen_image& image) {
    auto* self = static_cast<fake_display*>(context);
    self->shown.push_back(image);
    self->last = image;
    ++self->shows;
}

}  // namespace

fake_display::fake_display() : screen{this, &show_image} {}

}  // namespace duvo
