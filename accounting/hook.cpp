// hook.cpp: the list of listeners a counted frame's events are told to, in the order added.
#include "accounting/hook.h"

#include <algorithm>
#include <array>

namespace trafcast {
namespace {

std::array<eventsfn, max_listeners> listeners{};
std::size_t listening = 0;

void tell_listeners(const frame_events& events) {
    // A copy, so a listener that adds or removes one while being told changes the next frame's
    // list, not this one's.
    const std::array<eventsfn, max_listeners> now = listeners;
    const std::size_t n = listening;
    for (std::size_t i = 0; i < n; ++i) now[i](events);
}

}  // namespace

bool add_listener(eventsfn listener) {
    const auto end = listeners.begin() + static_cast<std::ptrdiff_t>(listening);
    if (listener == nullptr || listening == max_listeners ||
        std::find(listeners.begin(), end, listener) != end)
        return false;
    listeners[listening++] = listener;
    on_events = tell_listeners;
    return true;
}

bool remove_listener(eventsfn listener) {
    const auto end = listeners.begin() + static_cast<std::ptrdiff_t>(listening);
    const auto it = std::find(listeners.begin(), end, listener);
    if (it == end) return false;
    std::copy(it + 1, end, it);
    listeners[--listening] = nullptr;
    if (listening == 0) on_events = nullptr;
    return true;
}

}  // namespace trafcast
