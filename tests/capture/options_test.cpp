// The option reader both front ends run their option tables through: the words of the
// vocabulary a front end takes, values in the next argument or after "=", the end of the
// options, and every way a command line is wrong. The table below acts on four of trafcast's
// words: --dir (a value), --ipv6 and -h (flags), --max-size (a value it may refuse).
#include "capture/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trafcast {
namespace {

// What the option table below records, reset before each command line.
std::vector<std::string> taken;

const char* take_value(const char* value) {
    taken.push_back(std::string("v=") + value);
    return nullptr;
}
const char* take_flag(const char* value) {
    taken.push_back(value == nullptr ? "flag" : "flag with a value?");
    return nullptr;
}
const char* refuse_bad(const char* value) {
    if (std::string(value) == "bad") return "refused value";
    taken.push_back(std::string("r=") + value);
    return nullptr;
}

const option table[] = {
    {"--dir", take_value},
    {"--ipv6", take_flag},
    {"-h", take_flag},
    {"--max-size", refuse_bad},
};

TEST(ReadOptions, Table) {
    struct Case {
        const char* name;
        std::vector<const char*> args;  // after the program name
        int next;                       // index of the first positional argument
        std::vector<std::string> taken = {};
        const char* error = nullptr;
        const char* arg = nullptr;
        bool bad_value = false;
    };
    const Case cases[] = {
        {.name = "nothing at all", .args = {}, .next = 1},
        {.name = "a positional argument first", .args = {"eth0", "--ipv6"}, .next = 1},
        {.name = "a lone - is positional", .args = {"-", "1"}, .next = 1},
        {.name = "value as the next argument",
         .args = {"--dir", "x", "eth0"},
         .next = 3,
         .taken = {"v=x"}},
        {.name = "value after =", .args = {"--dir=x", "eth0"}, .next = 2, .taken = {"v=x"}},
        {.name = "empty value after =", .args = {"--dir=", "eth0"}, .next = 2, .taken = {"v="}},
        {.name = "a value that starts with -",
         .args = {"--dir", "-x"},
         .next = 3,
         .taken = {"v=-x"}},
        {.name = "options in order",
         .args = {"-h", "--dir", "a", "--ipv6", "p"},
         .next = 5,
         .taken = {"flag", "v=a", "flag"}},
        {.name = "-- ends the options", .args = {"--", "--ipv6"}, .next = 2},
        {.name = "-- after an option", .args = {"--ipv6", "--", "-"}, .next = 3, .taken = {"flag"}},
        {.name = "a longer name is unknown",
         .args = {"--dirs", "x"},
         .next = 2,
         .error = "unknown option",
         .arg = "--dirs"},
        {.name = "a shorter name is unknown",
         .args = {"--di", "x"},
         .next = 2,
         .error = "unknown option",
         .arg = "--di"},
        {.name = "a single-letter option with more",
         .args = {"-hx"},
         .next = 2,
         .error = "unknown option",
         .arg = "-hx"},
        {.name = "a flag takes no value after =",
         .args = {"--ipv6=1"},
         .next = 2,
         .error = "unknown option",
         .arg = "--ipv6=1"},
        {.name = "unknown after a good one",
         .args = {"-h", "-z", "eth0"},
         .next = 3,
         .taken = {"flag"},
         .error = "unknown option",
         .arg = "-z"},
        {.name = "value missing at the end",
         .args = {"--dir"},
         .next = 2,
         .error = "missing value after",
         .arg = "--dir"},
        {.name = "refused value",
         .args = {"--max-size", "bad", "eth0"},
         .next = 3,
         .error = "refused value",
         .arg = "bad",
         .bad_value = true},
        {.name = "refused value after =",
         .args = {"--max-size=bad"},
         .next = 2,
         .error = "refused value",
         .arg = "bad",
         .bad_value = true},
        {.name = "a word of another program is no option here",
         .args = {"--title", "x"},
         .next = 2,
         .error = "unknown option",
         .arg = "--title"},
        {.name = "a word of the program that the table does not act on",
         .args = {"--mac", "02:00:00:00:00:01"},
         .next = 2,
         .error = "unknown option",
         .arg = "--mac"},
        {.name = "accepted value of the same option",
         .args = {"--max-size", "good"},
         .next = 3,
         .taken = {"r=good"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        taken.clear();
        std::vector<std::string> store = {"prog"};
        for (const char* a : c.args) store.emplace_back(a);
        std::vector<char*> argv;
        for (std::string& s : store) argv.push_back(s.data());
        argv.push_back(nullptr);
        options_read r = read_options(static_cast<int>(store.size()), argv.data(), table,
                                      sizeof table / sizeof table[0], for_trafcast);
        EXPECT_EQ(r.next, c.next);
        EXPECT_EQ(r.error ? std::string(r.error) : "-", c.error ? std::string(c.error) : "-");
        if (c.error) {
            EXPECT_EQ(std::string(r.arg ? r.arg : "(null)"), c.arg);
        }
        EXPECT_EQ(r.bad_value, c.bad_value);
        EXPECT_EQ(taken, c.taken);
    }
}

}  // namespace
}  // namespace trafcast
