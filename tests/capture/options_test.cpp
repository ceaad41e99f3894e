// The option reader both front ends run their option tables through: names, values in the
// next argument or after "=", the end of the options, and every way a command line is wrong.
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
    {"--val", true, take_value},
    {"--flag", false, take_flag},
    {"-f", false, take_flag},
    {"--check", true, refuse_bad},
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
        {.name = "a positional argument first", .args = {"eth0", "--flag"}, .next = 1},
        {.name = "a lone - is positional", .args = {"-", "1"}, .next = 1},
        {.name = "value as the next argument",
         .args = {"--val", "x", "eth0"},
         .next = 3,
         .taken = {"v=x"}},
        {.name = "value after =", .args = {"--val=x", "eth0"}, .next = 2, .taken = {"v=x"}},
        {.name = "empty value after =", .args = {"--val=", "eth0"}, .next = 2, .taken = {"v="}},
        {.name = "a value that starts with -",
         .args = {"--val", "-x"},
         .next = 3,
         .taken = {"v=-x"}},
        {.name = "options in order",
         .args = {"-f", "--val", "a", "--flag", "p"},
         .next = 5,
         .taken = {"flag", "v=a", "flag"}},
        {.name = "-- ends the options", .args = {"--", "--flag"}, .next = 2},
        {.name = "-- after an option", .args = {"--flag", "--", "-"}, .next = 3, .taken = {"flag"}},
        {.name = "a longer name is unknown",
         .args = {"--vals", "x"},
         .next = 2,
         .error = "unknown option",
         .arg = "--vals"},
        {.name = "a shorter name is unknown",
         .args = {"--va", "x"},
         .next = 2,
         .error = "unknown option",
         .arg = "--va"},
        {.name = "a single-letter option with more",
         .args = {"-fx"},
         .next = 2,
         .error = "unknown option",
         .arg = "-fx"},
        {.name = "a flag takes no value after =",
         .args = {"--flag=1"},
         .next = 2,
         .error = "unknown option",
         .arg = "--flag=1"},
        {.name = "unknown after a good one",
         .args = {"-f", "-z", "eth0"},
         .next = 3,
         .taken = {"flag"},
         .error = "unknown option",
         .arg = "-z"},
        {.name = "value missing at the end",
         .args = {"--val"},
         .next = 2,
         .error = "missing value after",
         .arg = "--val"},
        {.name = "refused value",
         .args = {"--check", "bad", "eth0"},
         .next = 3,
         .error = "refused value",
         .arg = "bad",
         .bad_value = true},
        {.name = "refused value after =",
         .args = {"--check=bad"},
         .next = 2,
         .error = "refused value",
         .arg = "bad",
         .bad_value = true},
        {.name = "accepted value of the same option",
         .args = {"--check", "good"},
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
                                      sizeof table / sizeof table[0]);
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
