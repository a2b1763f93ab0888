// The part of Google Benchmark's interface that our benchmark programs use,
// for the 32-bit Windows build, for which Debian packages no Google
// Benchmark: the same sources then build as the DLL's code is built, and
// run under Wine. One thread, no JSON output.
//
// Measured as Google Benchmark measures: each benchmark runs its loop with
// a growing iteration count until one run lasts --benchmark_min_time
// seconds (0.5 unless given), and that run is reported. Unlike it, times are
// wall-clock (a steady clock; Windows gives CPU time only in 15.6 ms steps),
// so a run that the machine preempts reports more: the goals are ratios of
// medians of repetitions for that reason. --benchmark_filter=REGEX selects
// benchmarks by name, --benchmark_repetitions=N repeats every one.
#ifndef PX_BENCHMARK_LITE_H
#define PX_BENCHMARK_LITE_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace benchmark {

using IterationCount = int64_t;

// The order matters: ConsoleReporter indexes its tables of unit names and scales with these
// values, so a new unit needs an entry at the same place in both.
enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

// The empty assembly claims to read and write value in memory, so the compiler must store it
// before this point and reload it after, and cannot fold the work around it into a constant.
template <class T> inline void DoNotOptimize(T &value) { asm volatile("" : "+m"(value) : : "memory"); }
template <class T> inline void DoNotOptimize(const T &value) { asm volatile("" : : "m"(value) : "memory"); }
// The compiler must assume that memory is read and written here, so stores into a buffer whose
// address has escaped cannot be dropped or merged across iterations.
inline void ClobberMemory() { asm volatile("" : : : "memory"); }

class Counter {
public:
    enum Flags : uint32_t {
        kDefaults = 0,
        kIsRate = 1u << 0,
        // Has no case in finish(): with one thread the average is the value itself.
        kAvgThreads = 1u << 1,
        kAvgThreadsRate = kIsRate | kAvgThreads,
        kIsIterationInvariant = 1u << 2,
        kIsIterationInvariantRate = kIsRate | kIsIterationInvariant,
        kAvgIterations = 1u << 3,
        kAvgIterationsRate = kIsRate | kAvgIterations,
        kInvert = 1u << 31,
    };
    // Implicit, so that a plain double can be assigned to an entry of counters; the defaults also
    // let the map create an entry by operator[].
    Counter(double v = 0.0, Flags f = kDefaults) : value(v), flags(f) {}
    double value;
    Flags flags;
};

// Without this, | on two flags would give an integer, which does not convert back to the Flags
// that the constructor takes.
constexpr Counter::Flags operator|(Counter::Flags a, Counter::Flags b) {
    return static_cast<Counter::Flags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

using UserCounters = std::map<std::string, Counter>;

// One run of a benchmark function with a fixed iteration count. measure() builds a new one for
// each attempt, so neither time nor counters carry over from a shorter attempt.
class State {
    using Clock = std::chrono::steady_clock;

public:
    // Marked unused, as Google Benchmark marks it: `for (auto _ : state)`.
    struct __attribute__((unused)) Value {};
    class Iterator {
    public:
        Iterator(State *state, IterationCount left) : m_state(state), m_left(left) {}
        Value operator*() const { return {}; }
        Iterator &operator++() {
            --m_left;
            return *this;
        }
        // Ignores its argument and tests its own count and the error flag. The test that ends the
        // loop also stops the clock, so code after the loop is not timed. A loop left by break
        // never gets here, and seconds() then stays 0.
        bool operator!=(const Iterator &) {
            if (m_left > 0 && !m_state->m_error) return true;
            m_state->finishLoop();
            return false;
        }

    private:
        State *m_state;
        IterationCount m_left;
    };

    State(IterationCount iterations, int64_t arg, bool hasArg)
        : m_iterations(iterations), m_arg(arg), m_hasArg(hasArg) {}

    // The clock starts here, so setup before the loop is not timed. An error set during that setup
    // gives a loop of no iterations.
    Iterator begin() {
        m_start = Clock::now();
        m_running = true;
        return Iterator(this, m_error ? 0 : m_iterations);
    }
    Iterator end() { return Iterator(this, 0); }

    int64_t range(int index = 0) const {
        if (index != 0 || !m_hasArg) {
            std::fprintf(stderr, "benchmark: range(%d) of a benchmark without that argument\n", index);
            std::abort();
        }
        return m_arg;
    }
    IterationCount iterations() const { return m_iterations; }
    // Takes the total for the whole run, not the count per iteration; measure() divides it by the
    // run's seconds. Left at 0, no items_per_second is reported.
    void SetItemsProcessed(int64_t items) { m_items = items; }
    // Does not leave the loop itself: the current iteration runs to its end and the next loop test
    // stops. measure() then returns the message in place of any times. Of several calls the last
    // message stays.
    void SkipWithError(const char *message) {
        m_error = true;
        m_message = message;
    }
    // Banks the time since m_start but does not move m_start, so each pause needs a ResumeTiming
    // before the next one, or the same stretch would be counted twice.
    void PauseTiming() {
        m_timed += std::chrono::duration<double>(Clock::now() - m_start).count();
        m_running = false;
    }
    void ResumeTiming() {
        m_start = Clock::now();
        m_running = true;
    }

    UserCounters counters;

    // For the runner.
    double seconds() const { return m_seconds; }
    int64_t items() const { return m_items; }
    bool error() const { return m_error; }
    const std::string &message() const { return m_message; }

private:
    void finishLoop() {
        // A loop that ends while paused adds nothing, since PauseTiming has already banked its
        // time.
        if (m_running) m_timed += std::chrono::duration<double>(Clock::now() - m_start).count();
        m_running = false;
        m_seconds = m_timed;
    }

    IterationCount m_iterations;
    int64_t m_arg;
    bool m_hasArg;
    Clock::time_point m_start{};
    double m_timed = 0.0; // the seconds timed so far
    double m_seconds = 0.0;
    bool m_running = false;
    int64_t m_items = 0;
    bool m_error = false;
    std::string m_message;
};

class BenchmarkReporter {
public:
    struct Run {
        enum RunType { RT_Iteration, RT_Aggregate };
        struct Name {
            std::string text;
            std::string str() const { return text; }
        };
        Name run_name;
        RunType run_type = RT_Iteration;
        // Empty for a single repetition; otherwise mean, median or stddev.
        std::string aggregate_name;
        bool error_occurred = false;
        std::string error_message;
        IterationCount iterations = 0;
        // In seconds whatever time_unit says; the unit is applied only when the row is printed.
        double seconds_per_iteration = 0.0;
        TimeUnit time_unit = kNanosecond;
        UserCounters counters;
    };
    virtual ~BenchmarkReporter() = default;
    // Called once for each benchmark and argument, the repetitions first and then the aggregates.
    // The vector is a local of Benchmark::run, so a reporter that needs the runs later must copy
    // them.
    virtual void ReportRuns(const std::vector<Run> &runs) = 0;
};

class ConsoleReporter : public BenchmarkReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        if (!m_headed) {
            std::printf("%-46s %15s %12s  %s\n", "Benchmark", "Time (wall)", "Iterations", "Counters");
            m_headed = true;
        }
        for (const Run &run : runs) {
            std::string name = run.run_name.str();
            // The median of Fill/64 is shown as Fill/64_median.
            if (run.run_type == Run::RT_Aggregate) name += "_" + run.aggregate_name;
            if (run.error_occurred) {
                std::printf("%-46s ERROR: %s\n", name.c_str(), run.error_message.c_str());
                continue;
            }
            static const char *const units[] = {"ns", "us", "ms", "s"};
            static const double scale[] = {1e9, 1e6, 1e3, 1.0};
            std::printf("%-46s %12.3f %-2s %12lld ", name.c_str(), run.seconds_per_iteration * scale[run.time_unit],
                        units[run.time_unit], static_cast<long long>(run.iterations));
            for (const auto &[key, counter] : run.counters) std::printf(" %s=%.4g", key.c_str(), counter.value);
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    bool m_headed = false;
};

namespace internal {

struct Options {
    double minTime = 0.5;
    // 0 leaves the count to each benchmark's own Repetitions().
    int repetitions = 0;
    std::string filter;
};
inline Options &options() {
    static Options o;
    return o;
}

class Benchmark {
public:
    Benchmark(std::string name, std::function<void(State &)> fn) : m_name(std::move(name)), m_fn(std::move(fn)) {}
    Benchmark *Arg(int64_t arg) {
        m_args.push_back(arg);
        return this;
    }
    // Calls custom at once, during registration; blockSizes, for example, adds four arguments this
    // way.
    Benchmark *Apply(void (*custom)(Benchmark *)) {
        custom(this);
        return this;
    }
    Benchmark *Unit(TimeUnit unit) {
        m_unit = unit;
        return this;
    }
    Benchmark *Repetitions(int n) {
        m_repetitions = n;
        return this;
    }
    Benchmark *ReportAggregatesOnly(bool only = true) {
        m_aggregatesOnly = only;
        return this;
    }

    void run(BenchmarkReporter &reporter) const {
        std::vector<std::pair<std::string, int64_t>> instances;
        // Without arguments there is one instance under the bare name. Its 0 is only a filler:
        // hasArg is false, so range() refuses to return it.
        if (m_args.empty()) instances.emplace_back(m_name, 0);
        for (int64_t arg : m_args) instances.emplace_back(m_name + "/" + std::to_string(arg), arg);
        const int repetitions = options().repetitions > 0 ? options().repetitions : m_repetitions;
        for (auto &[name, arg] : instances) {
            const std::string shown = m_repetitions > 0 ? name + "/repeats:" + std::to_string(m_repetitions) : name;
            // The pattern may match anywhere in the name with its argument, but the repeats suffix
            // is not part of the text searched.
            if (!options().filter.empty() && !std::regex_search(name, std::regex(options().filter))) continue;
            std::vector<BenchmarkReporter::Run> runs;
            for (int r = 0; r < std::max(repetitions, 1); ++r) runs.push_back(measure(shown, arg, !m_args.empty()));
            std::vector<BenchmarkReporter::Run> reported;
            // A single repetition has no aggregates, so it is reported even when only aggregates
            // were asked for.
            if (repetitions <= 1 || !m_aggregatesOnly) reported = runs;
            if (repetitions > 1) {
                for (const char *aggregate : {"mean", "median", "stddev"})
                    reported.push_back(aggregateOf(runs, aggregate));
            }
            reporter.ReportRuns(reported);
        }
    }

private:
    // Calls the function again and again with a growing n until one run is long enough or fails.
    // The function's own setup is repeated each time, and only the last run's figures are kept.
    BenchmarkReporter::Run measure(const std::string &name, int64_t arg, bool hasArg) const {
        BenchmarkReporter::Run run;
        run.run_name.text = name;
        run.time_unit = m_unit;
        IterationCount n = 1;
        for (;;) {
            State state(n, arg, hasArg);
            m_fn(state);
            const double seconds = state.seconds();
            if (state.error()) {
                run.error_occurred = true;
                run.error_message = state.message();
                return run;
            }
            // The limit of a billion iterations ends the search for a loop too cheap to reach the
            // minimum time.
            const bool enough = seconds >= options().minTime || n >= 1000000000;
            if (enough) {
                run.iterations = n;
                run.seconds_per_iteration = seconds / static_cast<double>(n);
                for (const auto &[key, counter] : state.counters) run.counters[key] = finish(counter, n, seconds);
                if (state.items() > 0) {
                    // The value is already divided by the seconds and does not pass through
                    // finish(); the flag only says what it is.
                    run.counters["items_per_second"] =
                        Counter(static_cast<double>(state.items()) / seconds, Counter::kIsRate);
                }
                return run;
            }
            // As Google Benchmark: aim 40 % past the minimum, at most ten times more.
            const double guess = seconds > 0.0 ? options().minTime * 1.4 / seconds * static_cast<double>(n) : 1e10;
            // With a minimum of 0.5 s, 1000 iterations in 0.01 s give a guess of 70000, cut to
            // 10000; if those take 0.1 s, the guess is again 70000, now within the limit. The n +
            // 1 keeps the search moving: one iteration of 0.4 s gives 1.75, which would truncate
            // back to 1.
            n = static_cast<IterationCount>(
                std::min(std::max(guess, static_cast<double>(n) + 1.0), static_cast<double>(n) * 10.0));
        }
    }

    // The inversion must come last, as it turns the finished rate over. A value of 64, invariant,
    // rate and inverted, over 1000 iterations in 0.5 s becomes 64 / 0.5 * 1000 = 128000, then
    // 7.8125e-6 seconds per unit.
    static Counter finish(const Counter &c, IterationCount n, double seconds) {
        double v = c.value;
        if ((c.flags & Counter::kIsRate) != 0) v /= seconds;
        if ((c.flags & Counter::kIsIterationInvariant) != 0) v *= static_cast<double>(n);
        if ((c.flags & Counter::kAvgIterations) != 0) v /= static_cast<double>(n);
        if ((c.flags & Counter::kInvert) != 0) v = 1.0 / v;
        return Counter(v, c.flags);
    }

    // Takes its own copy because the median sorts it. A name other than mean or stddev gets the
    // median.
    static double statistic(std::vector<double> values, const std::string &aggregate) {
        if (values.empty()) return 0.0;
        double mean = 0.0;
        for (double v : values) mean += v;
        mean /= static_cast<double>(values.size());
        if (aggregate == "mean") return mean;
        if (aggregate == "stddev") {
            if (values.size() < 2) return 0.0;
            double sum = 0.0;
            for (double v : values) sum += (v - mean) * (v - mean);
            // Divides by one less than the count, the sample deviation, which is why fewer than
            // two values return 0 above.
            return std::sqrt(sum / static_cast<double>(values.size() - 1));
        }
        std::sort(values.begin(), values.end());
        const size_t h = values.size() / 2;
        // For an even count, the mean of the middle two: 1, 2, 3, 4 gives 2.5.
        return values.size() % 2 == 1 ? values[h] : (values[h - 1] + values[h]) / 2.0;
    }

    static BenchmarkReporter::Run aggregateOf(const std::vector<BenchmarkReporter::Run> &runs,
                                              const std::string &aggregate) {
        // The copy supplies the name, unit, iteration count and set of counters; the times and
        // counter values are replaced below.
        BenchmarkReporter::Run out = runs.front();
        out.run_type = BenchmarkReporter::Run::RT_Aggregate;
        out.aggregate_name = aggregate;
        std::vector<double> times;
        for (const auto &r : runs) {
            // One failed repetition spoils the statistic, so its error row stands in for the
            // aggregate.
            if (r.error_occurred) return r;
            times.push_back(r.seconds_per_iteration);
        }
        out.seconds_per_iteration = statistic(times, aggregate);
        for (auto &[key, counter] : out.counters) {
            std::vector<double> values;
            for (const auto &r : runs) {
                const auto it = r.counters.find(key);
                // A counter that a repetition did not set is left out of the statistic, not
                // counted as 0.
                if (it != r.counters.end()) values.push_back(it->second.value);
            }
            counter.value = statistic(values, aggregate);
        }
        return out;
    }

    std::string m_name;
    std::function<void(State &)> m_fn;
    std::vector<int64_t> m_args;
    TimeUnit m_unit = kNanosecond;
    int m_repetitions = 0;
    bool m_aggregatesOnly = false;
};

// Static initialisers fill this before main, in no fixed order between source files; a static
// inside the function exists from the first call, whichever comes first.
inline std::vector<std::unique_ptr<Benchmark>> &registry() {
    static std::vector<std::unique_ptr<Benchmark>> benchmarks;
    return benchmarks;
}

inline Benchmark *registerBenchmark(std::string name, std::function<void(State &)> fn) {
    registry().push_back(std::make_unique<Benchmark>(std::move(name), std::move(fn)));
    // Stays valid as the registry grows, since the vector moves its unique_ptrs and not the
    // benchmarks they own.
    return registry().back().get();
}

} // namespace internal

template <class Fn> internal::Benchmark *RegisterBenchmark(const char *name, Fn &&fn) {
    return internal::registerBenchmark(name, std::function<void(State &)>(std::forward<Fn>(fn)));
}

// Takes the flags it knows out of argv; the rest stay for
// ReportUnrecognizedArguments.
inline void Initialize(int *argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char *arg = argv[i];
        auto value = [&](const char *flag) -> const char * {
            const size_t n = std::strlen(flag);
            // Accepts only the form flag=value. Equal first n characters mean arg has at least n,
            // so arg[n] is at worst the terminator.
            return std::strncmp(arg, flag, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
        };
        if (const char *v = value("--benchmark_filter")) {
            internal::options().filter = v;
        } else if (const char *t = value("--benchmark_min_time")) {
            internal::options().minTime = std::strtod(t, nullptr);
        } else if (const char *r = value("--benchmark_repetitions")) {
            internal::options().repetitions = std::atoi(r);
        } else {
            // Compacts argv in place; kept never passes i, so no unread argument is overwritten.
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
}

inline bool ReportUnrecognizedArguments(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        std::fprintf(stderr, "%s: error: unrecognized command-line flag: %s\n", argv[0], argv[i]);
    return argc > 1;
}

inline size_t RunSpecifiedBenchmarks(BenchmarkReporter *reporter) {
    for (const auto &b : internal::registry()) b->run(*reporter);
    return internal::registry().size();
}

inline void Shutdown() {}

} // namespace benchmark

#define PX_BENCHMARK_CAT2(a, b) a##b
#define PX_BENCHMARK_CAT(a, b) PX_BENCHMARK_CAT2(a, b)
// Registers the function under its own spelling before main runs. The macro ends without a
// semicolon so that ->Arg(64) or ->Apply(blockSizes) can follow, and the variable holds what the
// last of these returns.
#define BENCHMARK(fn)                                                                                                  \
    [[maybe_unused]] static ::benchmark::internal::Benchmark *PX_BENCHMARK_CAT(px_benchmark_, __LINE__) =              \
        ::benchmark::internal::registerBenchmark(#fn, fn)

#endif
