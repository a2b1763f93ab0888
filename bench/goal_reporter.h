// The console table, keeping each benchmark's nanoseconds per item and its
// other counters (the median where repetitions give one), so that a
// benchmark program can print its goals as ratios within the same run.
#ifndef BENCH_GOAL_REPORTER_H
#define BENCH_GOAL_REPORTER_H

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

class GoalReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.str();
            for (const auto &[key, counter] : run.counters) m_counters[name][key] = counter.value;
            const auto items = run.counters.find("items_per_second");
            if (items == run.counters.end() || items->second.value <= 0.0) continue;
            m_nsPerItem[name] = 1e9 / items->second.value;
        }
    }

    // The nanoseconds per item of `name`, or null when it did not run.
    const double *nsPerItem(const std::string &name) const {
        const auto it = m_nsPerItem.find(name);
        return it == m_nsPerItem.end() ? nullptr : &it->second;
    }

    // The counter `key` of `name` as the run reported it, or null.
    const double *counter(const std::string &name, const std::string &key) const {
        const auto run = m_counters.find(name);
        if (run == m_counters.end()) return nullptr;
        const auto it = run->second.find(key);
        return it == run->second.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, double> m_nsPerItem;
    std::map<std::string, std::map<std::string, double>> m_counters;
};

// The benchmarks the command line selects, then `printGoals(reporter)`;
// the program's exit status.
template <typename PrintGoals> int runWithGoals(int argc, char **argv, PrintGoals printGoals) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printGoals(reporter);
    return 0;
}

#endif
