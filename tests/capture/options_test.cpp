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
        const char* error;
        const char* arg;
        bool bad_value;
        std::vector<std::string> taken;
    };
    const Case cases[] = {
        {"nothing at all", {}, 1, nullptr, nullptr, false, {}},
        {"a positional argument first", {"eth0", "--flag"}, 1, nullptr, nullptr, false, {}},
        {"a lone - is positional", {"-", "1"}, 1, nullptr, nullptr, false, {}},
        {"value as the next argument", {"--val", "x", "eth0"}, 3, nullptr, nullptr, false, {"v=x"}},
        {"value after =", {"--val=x", "eth0"}, 2, nullptr, nullptr, false, {"v=x"}},
        {"empty value after =", {"--val=", "eth0"}, 2, nullptr, nullptr, false, {"v="}},
        {"a value that starts with -", {"--val", "-x"}, 3, nullptr, nullptr, false, {"v=-x"}},
        {"options in order",
         {"-f", "--val", "a", "--flag", "p"},
         5,
         nullptr,
         nullptr,
         false,
         {"flag", "v=a", "flag"}},
        {"-- ends the options", {"--", "--flag"}, 2, nullptr, nullptr, false, {}},
        {"-- after an option", {"--flag", "--", "-"}, 3, nullptr, nullptr, false, {"flag"}},
        {"a longer name is unknown", {"--vals", "x"}, 2, "unknown option", "--vals", false, {}},
        {"a shorter name is unknown", {"--va", "x"}, 2, "unknown option", "--va", false, {}},
        {"a single-letter option with more", {"-fx"}, 2, "unknown option", "-fx", false, {}},
        {"a flag takes no value after =", {"--flag=1"}, 2, "unknown option", "--flag=1", false, {}},
        {"unknown after a good one",
         {"-f", "-z", "eth0"},
         3,
         "unknown option",
         "-z",
         false,
         {"flag"}},
        {"value missing at the end", {"--val"}, 2, "missing value after", "--val", false, {}},
        {"refused value", {"--check", "bad", "eth0"}, 3, "refused value", "bad", true, {}},
        {"refused value after =", {"--check=bad"}, 2, "refused value", "bad", true, {}},
        {"accepted value of the same option",
         {"--check", "good"},
         3,
         nullptr,
         nullptr,
         false,
         {"r=good"}},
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
