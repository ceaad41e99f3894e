// metrics_merge_test.cpp: the metrics files of several stations' runs as one file: each family
// described once, its samples from every file in the files' order, families first met in a
// later file added after the others.
#include "capture/metrics_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trafcast {
namespace {

TEST(MetricsMerge, Table) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string want;
    };
    const std::string a =
        "# HELP x_info Info.\n# TYPE x_info gauge\nx_info{station=\"a\"} 1\n"
        "# HELP x_total Count.\n# TYPE x_total counter\nx_total{station=\"a\"} 5\n";
    const std::string b =
        "# HELP x_info Info.\n# TYPE x_info gauge\nx_info{station=\"b\"} 1\n"
        "# HELP x_total Count.\n# TYPE x_total counter\nx_total{station=\"b\"} 7\n";
    const Case cases[] = {
        {"one file is itself", {a}, a},
        {"nothing", {}, ""},
        {"two files: each family once, samples in the files' order",
         {a, b},
         "# HELP x_info Info.\n# TYPE x_info gauge\nx_info{station=\"a\"} 1\n"
         "x_info{station=\"b\"} 1\n"
         "# HELP x_total Count.\n# TYPE x_total counter\nx_total{station=\"a\"} 5\n"
         "x_total{station=\"b\"} 7\n"},
        // A family without a value yet is left out of a file: it joins where first met.
        {"a family only in the later file comes after the others",
         {"# HELP x_info Info.\n# TYPE x_info gauge\nx_info 1\n",
          "# HELP x_info Info.\n# TYPE x_info gauge\nx_info 2\n"
          "# HELP x_sma SMA.\n# TYPE x_sma gauge\nx_sma 9\n"},
         "# HELP x_info Info.\n# TYPE x_info gauge\nx_info 1\nx_info 2\n"
         "# HELP x_sma SMA.\n# TYPE x_sma gauge\nx_sma 9\n"},
        // A summary's _sum and _count lines belong to the family above them.
        {"a summary's samples stay with it",
         {"# HELP e Errors.\n# TYPE e summary\ne_sum 1\ne_count 2\n",
          "# HELP e Errors.\n# TYPE e summary\ne_sum 3\ne_count 4\n"},
         "# HELP e Errors.\n# TYPE e summary\ne_sum 1\ne_count 2\ne_sum 3\ne_count 4\n"},
        {"a last line without its newline gets one",
         {"# HELP y Y.\n# TYPE y gauge\ny 1", "# HELP y Y.\n# TYPE y gauge\ny 2"},
         "# HELP y Y.\n# TYPE y gauge\ny 1\ny 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge_metrics_texts(c.files), c.want);
    }
}

}  // namespace
}  // namespace trafcast
