// hook.cpp: a station's list of listeners, told a counted frame's events in the order added.
#include "accounting/hook.h"

#include <algorithm>

namespace trafcast {
namespace {

bool same(const listener& l, listenfn fn, void* context) {
    return l.fn == fn && l.context == context;
}

}  // namespace

bool add_listener(station& s, listenfn fn, void* context) {
    const auto end = s.listeners.begin() + static_cast<std::ptrdiff_t>(s.listening);
    if (fn == nullptr || s.listening == max_listeners ||
        std::any_of(s.listeners.begin(), end,
                    [&](const listener& l) { return same(l, fn, context); }))
        return false;
    s.listeners[s.listening++] = listener{fn, context};
    return true;
}

bool remove_listener(station& s, listenfn fn, void* context) {
    const auto end = s.listeners.begin() + static_cast<std::ptrdiff_t>(s.listening);
    const auto it = std::find_if(s.listeners.begin(), end,
                                 [&](const listener& l) { return same(l, fn, context); });
    if (it == end) return false;
    std::copy(it + 1, end, it);
    s.listeners[--s.listening] = listener{};
    return true;
}

void tell_listeners(const station& s, const frame_events& events) {
    // A copy, so a listener that adds or removes one while being told changes the next frame's
    // list, not this one's.
    const std::array<listener, max_listeners> now = s.listeners;
    const std::size_t n = s.listening;
    for (std::size_t i = 0; i < n; ++i) now[i].fn(now[i].context, s, events);
}

}  // namespace trafcast
