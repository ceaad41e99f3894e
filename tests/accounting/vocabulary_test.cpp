// The vocabulary of every program's options: a word is found for the programs that take it, its
// value after "=" only when it takes one; the splitter turns "--opt=value" into two arguments up
// to "--"; and the one parse_size reads every size. Expected bytes worked out by hand.
#include "accounting/vocabulary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace trafcast {
namespace {

// Calls find_word, split_words and parse_size directly and compares what they return and what they
// write through their output arguments. A program is passed as one bit of a mask, so the same text
// can be found for one program and refused for another. In the two case tables the output variable
// starts with a marker, which tells a written result from one left alone. The second test walks
// the real vocabulary, so a word added there is checked without a new case here.
TEST(Vocabulary, FindsAWordForTheProgramsThatTakeIt) {
    struct Case {
        const char* name;
        unsigned program;
        const char* arg;
        const char* word;   // null: none
        const char* value;  // null: none in the argument
    };
    const Case cases[] = {
        {"a value word, alone", for_trafcast, "--quota", "--quota", nullptr},
        {"its value after =", for_forecast, "--quota=1.5T", "--quota", "1.5T"},
        {"an empty value after =", for_plot, "-o=", "-o", ""},
        {"a flag", for_report, "--json", "--json", nullptr},
        {"a flag takes no value after =", for_report, "--json=1", nullptr, nullptr},
        {"a word of another program", for_trafcast, "--title", nullptr, nullptr},
        {"a word of another program, with =", for_forecast, "--run=2", nullptr, nullptr},
        {"a longer name is none", for_trafcast, "--quotas", nullptr, nullptr},
        {"a shorter name is none", for_trafcast, "--quot", nullptr, nullptr},
        {"a name that another begins with", for_trafcast, "--metrics", "--metrics", nullptr},
        {"and the longer one", for_trafcast, "--metrics-interval=5", "--metrics-interval", "5"},
        {"the single-letter -h", for_replay, "-h", "-h", nullptr},
        {"-h with more", for_replay, "-hx", nullptr, nullptr},
        {"--seconds is trafcast's alone", for_replay, "--seconds", nullptr, nullptr},
        {"trafcast's --stations is a flag", for_trafcast, "--stations=x", nullptr, nullptr},
        {"the replay's takes its file", for_replay, "--stations=x.pcap", "--stations", "x.pcap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // find_word has to replace this with null when the argument carries no value or no word is
        // found; a pointer left alone would not compare equal to the expected "-".
        const char* value = "untouched";
        const word* w = find_word(c.program, c.arg, value);
        // Null is shown as "-" because a std::string can't be built from a null pointer. An empty
        // value stays "", so "-o=" is told apart from a word without a value.
        EXPECT_EQ(w ? std::string(w->name) : "-", c.word ? c.word : "-");
        EXPECT_EQ(value ? std::string(value) : "-", c.value ? c.value : "-");
    }
}

TEST(Vocabulary, EveryNameOnceAProgramAndEveryProgramItsHelp) {
    std::set<std::string> names;
    for (const word& w : vocabulary) {
        for (std::size_t p = 0; p < program_count; ++p) {
            if ((w.programs & (1u << p)) == 0) continue;
            // The key joins program and word, so one name may serve several programs but occur
            // only once in each; second is false when the pair is already in the set.
            EXPECT_TRUE(names.insert(std::string(program_names[p]) + " " + w.name).second)
                << w.name << " twice for " << program_names[p];
        }
        EXPECT_EQ(w.value == nullptr, w.kind == value_kind::none) << w.name;
        EXPECT_NE(w.programs, 0u) << w.name;
        EXPECT_EQ(w.programs & ~every_program, 0u) << w.name;
    }
    for (std::size_t p = 0; p < program_count; ++p) {
        const char* value = nullptr;
        for (const char* always : {"--help", "-h", "--version"})
            EXPECT_NE(find_word(1u << p, always, value), nullptr) << program_names[p] << always;
    }
}

TEST(Vocabulary, SplitsEveryValueAfterEqualsUpToTheEndOfTheOptions) {
    // Only "-o=a.png" and "--title=x=y" split for the plot program, so nine arguments become
    // eleven. The title splits at its first "=" and keeps "x=y"; "--json=1" stays whole because
    // the flag takes no value, and "--run=3" because it follows "--".
    std::vector<std::string> store = {"trafcast-plot", "-o=a.png", "--run", "2",      "--title=x=y",
                                      "--json=1",      "dir",      "--",    "--run=3"};
    // These pointers lead into the strings of store, so store must not change while they are in
    // use; argv[1] + 3 skips "-o=" and lands on "a.png".
    std::vector<char*> argv;
    for (std::string& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    split_words words(static_cast<int>(store.size()), argv.data(), for_plot);
    std::vector<std::string> got;
    for (int i = 0; i < words.argc(); ++i) got.emplace_back(words.argv()[i]);
    const std::vector<std::string> want = {"trafcast-plot", "-o",  "a.png",    "--run", "2",
                                           "--title",       "x=y", "--json=1", "dir",   "--",
                                           "--run=3"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(words.argv()[words.argc()], nullptr);
    // The value is the argument's own text, not a copy.
    EXPECT_EQ(words.argv()[2], argv[1] + 3);
}

TEST(ParseSize, EveryGrammarOfASize) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t bytes;
    };
    // Units are case-sensitive: k, M, G and T are powers of 1000, Ki, Mi, Gi and Ti powers of
    // 1024, and one B may follow. The fraction is scaled before it is cut off, so 1.5Gi gives
    // 1610612736, while a bare 1.5 gives 1 and 0.5 falls to 0 and is refused. The largest result
    // is 2^64 - 1.
    const Case cases[] = {
        {"1500", true, 1500},
        {"64k", true, 64000},
        {"3M", true, 3000000},
        {"2G", true, 2000000000},
        {"3T", true, 3000000000000},
        {"1Ki", true, 1024},
        {"5Mi", true, 5242880},
        {"1Gi", true, 1073741824},
        {"1Ti", true, 1099511627776},
        {"1.5k", true, 1500},
        {"1.5M", true, 1500000},
        {"2.675k", true, 2675},  // exact: 2675, where 2.675 * 1000 in doubles is 2674.99...
        {"0.5Ki", true, 512},
        {"1.5Gi", true, 1610612736},
        {"0.001k", true, 1},
        {"1.0000001M", true, 1000000},  // 1000000.1 bytes: the fraction of a byte dropped
        {"1.5", true, 1},
        {"2MB", true, 2000000},
        {"1kB", true, 1000},
        {"10GiB", true, 10737418240},
        {"123B", true, 123},
        {"18446744073709551615", true, 18446744073709551615u},
        // 2^64 / 1024 = 18014398509481984 does not fit once multiplied; one less does.
        {"18014398509481983Ki", true, 18446744073709550592u},
        {"18014398509481984Ki", false, 0},
        {"18446744073709551616", false, 0},
        {"17179869184Gi", false, 0},  // 2^64
        {"0", false, 0},
        {"0.5", false, 0},  // below one byte
        {"0k", false, 0},
        {"", false, 0},
        {"k", false, 0},
        {".k", false, 0},
        {"-1k", false, 0},
        {" 1k", false, 0},
        {"1 k", false, 0},
        {"1K", false, 0},
        {"1KB", false, 0},
        {"1m", false, 0},
        {"1iK", false, 0},
        {"1kiB", false, 0},
        {"1ki", false, 0},
        {"1.5.2G", false, 0},
        {"1BB", false, 0},
        {"5X", false, 0},
        {"G", false, 0},
        {"-1M", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No accepted row expects 7, so this marker shows whether parse_size wrote its result.
        std::uint64_t got = 7;
        EXPECT_EQ(parse_size(c.text, got), c.ok);
        // A refused text must leave the caller's value as it was: after "1K" got is still 7.
        EXPECT_EQ(got, c.ok ? c.bytes : 7u);
    }
}

}  // namespace
}  // namespace trafcast
