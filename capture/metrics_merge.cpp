// metrics_merge.cpp: merges the metrics files of the stations' runs into one exposition text,
// so that no family is described twice (which node_exporter and promtool refuse).
#include "capture/metrics_merge.h"

#include <string_view>

namespace trafcast {
namespace {

struct family {
    std::string name;
    std::string head;     // its # HELP and # TYPE lines
    std::string samples;  // from every file, in order
};

// The family a "# HELP NAME ..." or "# TYPE NAME ..." line describes, or empty for another.
std::string_view described(std::string_view line) {
    if (line.substr(0, 7) != "# HELP " && line.substr(0, 7) != "# TYPE ") return {};
    line.remove_prefix(7);
    return line.substr(0, line.find(' '));
}

}  // namespace

std::string merge_metrics_texts(const std::vector<std::string>& files) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<family> families;
    std::string before;  // lines ahead of every family
    for (const std::string& text : files) {
        std::size_t current = none;
        bool head_taken = false;  // this file's lines of the current family make its head
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            const std::string_view line(text.data() + at,
                                        (end == std::string::npos ? text.size() : end) - at);
            at = end == std::string::npos ? text.size() : end + 1;
            const std::string_view name = described(line);
            if (!name.empty() && (current == none || families[current].name != name)) {
                current = none;
                for (std::size_t i = 0; i < families.size() && current == none; ++i)
                    if (families[i].name == name) current = i;
                head_taken = current == none;
                if (head_taken) {
                    current = families.size();
                    families.push_back(family{std::string(name), {}, {}});
                }
            }
            std::string* to = &before;
            if (!name.empty())
                to = head_taken ? &families[current].head : nullptr;
            else if (current != none)
                to = &families[current].samples;
            if (to == nullptr) continue;
            to->append(line);
            *to += '\n';
        }
    }
    std::string out = before;
    for (const family& f : families) out += f.head + f.samples;
    return out;
}

}  // namespace trafcast
