#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// A measured case against its floor: the cheapest work that does the same job.
struct OpcBenchResult
{
    std::string name;
    double seconds;
    double floorSeconds;
    double target;  // the ratio the case must stay within
    bool ratios = false;  // seconds and floorSeconds hold ratios of other cases (growth)

    double Ratio() const { return floorSeconds > 0 ? seconds / floorSeconds : 0.0; }
    bool Within() const { return Ratio() <= target; }
};

// Wall-clock timer on the performance counter.
class COpcBenchTimer
{
public:
    COpcBenchTimer() { QueryPerformanceFrequency(&m_frequency); Restart(); }
    void Restart() { QueryPerformanceCounter(&m_start); }
    double Seconds() const
    {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return static_cast<double>(now.QuadPart - m_start.QuadPart) / static_cast<double>(m_frequency.QuadPart);
    }

private:
    LARGE_INTEGER m_frequency;
    LARGE_INTEGER m_start;
};

// Best of several runs: prepare() is untimed, run() is timed, finish() is untimed.
template <class TPrepare, class TRun, class TFinish>
double OpcBenchBest(int repetitions, TPrepare prepare, TRun run, TFinish finish)
{
    double best = 1e30;
    for (int i = 0; i < repetitions; ++i)
    {
        prepare();
        COpcBenchTimer timer;
        run();
        best = std::min(best, timer.Seconds());
        finish();
    }
    return best;
}

inline void OpcBenchPrintTable(const std::vector<OpcBenchResult>& results)
{
    printf("%-36s %12s %12s %8s %8s %s\n", "case", "time ms", "floor ms", "ratio", "target", "");
    for (const OpcBenchResult& r : results)
    {
        const double scale = r.ratios ? 1.0 : 1e3;
        printf("%-36s %12.3f %12.3f %8.2f %8.2f %s\n", r.name.c_str(), r.seconds * scale, r.floorSeconds * scale,
               r.Ratio(), r.target, r.Within() ? "ok" : "OVER");
    }
    printf("(rows \"ratio vs 10^3\": the ratio at the largest size, then the one at 10^3, in place of the times)\n");
}

inline void OpcBenchWriteJson(FILE* out, const std::vector<OpcBenchResult>& results)
{
    fprintf(out, "{\n  \"results\": [\n");
    for (size_t i = 0; i < results.size(); ++i)
    {
        const OpcBenchResult& r = results[i];
        fprintf(out,
                "    {\"name\": \"%s\", \"seconds\": %.9f, \"floor_seconds\": %.9f, \"ratio\": %.4f, "
                "\"target\": %.3f, \"within_target\": %s}%s\n",
                r.name.c_str(), r.seconds, r.floorSeconds, r.Ratio(), r.target, r.Within() ? "true" : "false",
                i + 1 < results.size() ? "," : "");
    }
    fprintf(out, "  ]\n}\n");
}
