// Reads the benchmark binaries' JSON output, prints one table of each
// figure beside its baseline and its goal, and writes the same as JSON.
//
//   wagerin_bench_report --out <results.json> [--smoke] <benchmark output.json>...
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Benchmark run name -> its entry: the median over the repetitions, or the
// only run when there was one.
std::map<std::string, json> runs;
// Taken from the first file that parses as benchmark output and kept from then on, since load()
// fills it only while it is null. It stays null when no file could be read, and is then written to
// the results as null.
json context;
// Remarks that load() and build() append. They are printed under the table and written to the
// JSON, and change neither a row nor the exit code.
std::vector<std::string> notes;

// Merges one benchmark output file into runs. A path that cannot be opened leaves the buffer
// empty, which does not parse, so it ends in the same message as malformed JSON. The report goes
// on without it, and the rows that needed it read "failed".
void load(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Aggregates of a counter that is always 0 (its coefficient of
    // variation) come out as NaN, which is not JSON.
    static const std::regex notANumber(R"(:\s*-?(NaN|nan|inf|Infinity)\b)");
    // The last argument turns parse exceptions off: bad text gives a discarded value, which the
    // next line tests. The replacement runs first because a single bare NaN would make the whole
    // document invalid: "failed_cv": NaN becomes "failed_cv": null, which value() later treats as
    // no figure.
    json document = json::parse(std::regex_replace(buffer.str(), notANumber, ": null"), nullptr, false);
    if (document.is_discarded() || !document.contains("benchmarks")) {
        std::cerr << "wagerin_bench_report: " << path << " holds no benchmark output\n";
        return;
    }
    if (context.is_null()) context = document.value("context", json::object());
    for (const auto& entry : document["benchmarks"]) {
        // Aggregate entries carry a suffix in "name" (such as _median) but share "run_name" with
        // their repetitions. Keying by run_name puts both under the one name that build() looks
        // up.
        const std::string name = entry.value("run_name", entry.value("name", ""));
        const bool median = entry.value("aggregate_name", "") == "median";
        const bool single = entry.value("run_type", "") == "iteration";
        // Only real repetitions are examined, so an aggregate of the same counter does not add a
        // second note. Each repetition with failures adds its own.
        if (single && entry.value("failed", 0.0) > 0)
            notes.push_back(name + ": " + std::to_string(static_cast<long>(entry.value("failed", 0.0))) +
                            " requests failed in one repetition (the figure counts the answered ones)");
        if (entry.value("error_occurred", false)) {
            runs[name] = entry;  // a failed run is shown as failed
            continue;
        }
        // A median replaces whatever is stored, while a repetition is stored only if the name is
        // still free. So the first repetition stands in until a median arrives, and remains when
        // there is none.
        if (median || (single && !runs.count(name))) runs[name] = entry;
    }
}

// The lookup behind each figure in build(). An unknown run, a run that reported an error, a
// missing counter and a null one all come back as nullopt, so a caller needs no separate checks
// and the gap travels on to the table.
std::optional<double> value(const std::string& run, const std::string& counter) {
    const auto found = runs.find(run);
    if (found == runs.end() || found->second.value("error_occurred", false)) return std::nullopt;
    const auto it = found->second.find(counter);
    if (it == found->second.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    // Times are reported in the run's unit; the table uses milliseconds.
    if (counter == "real_time") {
        const std::string unit = found->second.value("time_unit", "ns");
        // Gives milliseconds from any of the four units: 2500 in "us" becomes 2.5, and 3000000 in
        // "ns" becomes 3. Other counters skip this and keep the unit their name states.
        v *= unit == "s" ? 1e3 : unit == "ms" ? 1.0 : unit == "us" ? 1e-3 : 1e-6;
    }
    return v;
}

// Rounds for display only. Goals are judged on the unrounded value, so a ratio of 1.104 prints as
// 1.10 and still misses a goal of <= 1.1.
std::string text(std::optional<double> v, int decimals = 0) {
    if (!v) return "failed";
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << *v;
    return out.str();
}

// Rows are built from brace lists by position, so the order of these fields matters: a new one
// belongs at the end, with a default, or the lists in build() shift.
struct Row {
    std::string figure, measure, unit;
    std::optional<double> sdk, baseline, ratio;
    std::string goal;
    std::optional<bool> met;  // absent: no goal, or no figure
    int decimals = 0;
    bool hasBaseline = true;  // false: the figure stands alone
};

std::vector<Row> rows;

// A zero baseline gives no ratio instead of infinity. Where the goal is set on the ratio, the row
// then has no verdict either.
std::optional<double> ratioOf(std::optional<double> a, std::optional<double> b) {
    if (!a || !b || *b == 0) return std::nullopt;
    return *a / *b;
}

// The order of the calls is the order of the lines in the table and of the rows in the JSON.
void add(Row row) { rows.push_back(std::move(row)); }

// Turns runs into rows, so it must follow the last load(). Run names are matched as whole strings,
// including arguments and iteration count: changing Iterations() or ArgName() where a benchmark is
// registered makes its figure read "failed" until the name here is changed too.
void build() {
    // hardware_concurrency() may return 0 when the count is unknown. At least 1 keeps the
    // threshold of 0.8 * cores below from falling to zero, where it would add the note for any
    // reading.
    const double cores = std::max(1u, std::thread::hardware_concurrency());

    for (const char* level : {"1", "64", "512"}) {
        // For level "64" this gives BM_BetSDK/inflight:64/iterations:1/manual_time.
        const std::string arg = std::string("/inflight:") + level + "/iterations:1/manual_time";
        auto sdk = value("BM_BetSDK" + arg, "bets_per_s");
        auto raw = value("BM_BetRawCurl" + arg, "bets_per_s");
        auto ratio = ratioOf(sdk, raw);
        // One at a time, the three hops between threads weigh on each bet.
        const double goal = std::string(level) == "1" ? 0.7 : 0.9;
        // These are rates, so higher is better and the goal is a lower bound: 8500 against 10000
        // bets/s is 0.85, a miss at 64 in flight but enough at 1.
        add({"1 bet round trip", std::string(level) + " in flight", "bets/s", sdk, raw, ratio,
             std::string("SDK/raw >= ") + (goal == 0.7 ? "0.7" : "0.9"),
             ratio ? std::optional<bool>(*ratio >= goal) : std::nullopt, 0});
        // A service worker serves one connection: when it is busy for more
        // than half the wall time while raw libcurl runs, the service, not
        // the client, sets the pace.
        auto busiest = value("BM_BetRawCurl" + arg, "service_busiest");
        // Counted in cores, unlike service_busiest, which is a fraction of the wall time: on 8
        // cores the test below trips at 6.4. Either sign alone is enough for the note.
        auto total = value("BM_BetRawCurl" + arg, "service_cpu");
        if ((busiest && *busiest >= 0.5) || (total && *total >= 0.8 * cores))
            notes.push_back(std::string("the service may be the bottleneck at ") + level +
                            " in flight: during the raw run its busiest thread was busy " +
                            text(busiest ? std::optional<double>(*busiest * 100) : std::nullopt) +
                            "% of the time, its threads used " + text(total, 2) + " cores");
    }

    for (const char* burst : {"1", "512"}) {
        const std::string arg = std::string("/burst:") + burst + "/iterations:1/manual_time";
        const std::string when = std::string(burst) == "1" ? "idle" : "512 at once";
        auto p99 = value("BM_DeliveryPostToMain" + arg, "p99_us");
        auto p99Base = value("BM_DeliveryGLibIdle" + arg, "p99_us");
        auto median = value("BM_DeliveryPostToMain" + arg, "median_us");
        auto medianBase = value("BM_DeliveryGLibIdle" + arg, "median_us");
        // The median has no goal at either burst size; an empty goal and an absent verdict leave
        // both columns blank.
        add({"2 main-thread delivery", "median, " + when, "us", median, medianBase, ratioOf(median, medianBase), "",
             std::nullopt, 1});
        const bool idle = std::string(burst) == "1";
        // Only the idle p99 is held to a limit, and to an absolute one: the ratio to the bare idle
        // source is shown but not judged.
        add({"2 main-thread delivery", "p99, " + when, "us", p99, p99Base, ratioOf(p99, p99Base),
             idle ? "p99 < 100 us" : "", idle && p99 ? std::optional<bool>(*p99 < 100) : std::nullopt, 1});
    }

    for (const char* level : {"1", "64"}) {
        const std::string arg = std::string("/inflight:") + level + "/iterations:1/manual_time";
        auto sdk = value("BM_ConnectionsSDK" + arg, "accepted");
        auto raw = value("BM_ConnectionsRawCurl" + arg, "accepted");
        const bool sequential = std::string(level) == "1";
        const std::string bets = text(value("BM_ConnectionsSDK" + arg, "bets"));
        // Judged on the client's own count, not the ratio. The sequential case demands exactly 1,
        // so a single reconnect gives 2 and misses, while with 64 in flight any count up to 6
        // passes.
        add({"3 connections accepted", sequential ? bets + " sequential" : bets + ", 64 in flight", "conns", sdk, raw,
             ratioOf(sdk, raw), sequential ? "1" : "<= 6 (per-host limit)",
             sdk ? std::optional<bool>(sequential ? *sdk == 1 : *sdk <= 6) : std::nullopt, 0});
    }

    {
        auto bridge = value("BM_EventsBridge/iterations:1/manual_time", "events_per_s");
        auto direct = value("BM_EventsDirect/iterations:1/manual_time", "events_per_s");
        auto ratio = ratioOf(bridge, direct);
        // Half the direct rate means that an event through the bridge may take up to twice as
        // long: 40000 against 100000 events/s is 0.4 and misses.
        add({"4 event dispatch", "bridge vs direct", "events/s", bridge, direct, ratio, "bridge/direct >= 0.5",
             ratio ? std::optional<bool>(*ratio >= 0.5) : std::nullopt, 0});
    }

    {
        // Neither benchmark reports a rate, so the time per iteration is compared, which value()
        // has already put in milliseconds. Lower is better, so the batch must stay below 1.
        auto batch = value("BM_Batch100/iterations:5/manual_time", "real_time");
        auto singles = value("BM_Singles100/iterations:5/manual_time", "real_time");
        auto ratio = ratioOf(batch, singles);
        add({"5 batch vs singles", "100 bets (singles 64 in flight)", "ms", batch, singles, ratio, "batch/singles < 1",
             ratio ? std::optional<bool>(*ratio < 1) : std::nullopt, 1});
    }

    {
        const std::string sdkRun = "BM_MemorySDK/iterations:1/manual_time";
        const std::string rawRun = "BM_MemoryRawCurl/iterations:1/manual_time";
        auto n = value(sdkRun, "requests");
        auto peak = value(sdkRun, "peak_bytes_per_request");
        auto peakRaw = value(rawRun, "peak_bytes_per_request");
        // The limit is 16 KiB of heap growth for each request. The label takes its count from the
        // run itself, so a smoke run shows its smaller number.
        add({"6 memory", "peak per in-flight request, " + text(n) + " in flight", "B", peak, peakRaw,
             ratioOf(peak, peakRaw), "< 16384 B", peak ? std::optional<bool>(*peak < 16384) : std::nullopt, 0});
        auto kept = value(sdkRun, "retained_bytes_per_request");
        auto keptRaw = value(rawRun, "retained_bytes_per_request");
        // Heap readings move by a few hundred kilobytes between runs (thread
        // caches, container capacity): "nothing retained" is read as under 1%
        // of the peak growth.
        add({"6 memory", "retained per request after all completed", "B", kept, keptRaw, std::nullopt,
             "< 1% of peak", kept && peak ? std::optional<bool>(*kept < 0.01 * *peak) : std::nullopt, 0});
    }

    {
        // Here the median is a counter that the benchmark computed over its requests, already in
        // milliseconds, so value() does not convert it.
        auto sdk = value("BM_NewTLSSDK/iterations:1/manual_time", "median_ms");
        auto raw = value("BM_NewTLSRawCurl/iterations:1/manual_time", "median_ms");
        auto n = value("BM_NewTLSSDK/iterations:1/manual_time", "requests");
        auto ratio = ratioOf(sdk, raw);
        add({"7 new TLS connection", "first request, median of " + text(n), "ms", sdk, raw, ratio, "SDK/raw <= 1.1",
             ratio ? std::optional<bool>(*ratio <= 1.1) : std::nullopt, 2});
    }

    {
        const std::string arg = "/inflight:64/iterations:1/manual_time";
        // Uses the runs of figure 3 again, this time for their duration: they wait for idle
        // connections to close before the clock starts, so the time includes opening new ones.
        auto sdk = value("BM_ConnectionsSDK" + arg, "real_time");
        auto raw = value("BM_ConnectionsRawCurl" + arg, "real_time");
        auto ratio = ratioOf(sdk, raw);
        add({"8 cold start", text(value("BM_ConnectionsSDK" + arg, "bets")) + " bets, 64 in flight, no open connection",
             "ms", sdk, raw, ratio, "SDK/raw <= 1.2", ratio ? std::optional<bool>(*ratio <= 1.2) : std::nullopt, 1});
    }

    {
        const std::string run = "BM_HopsSDK/iterations:1/manual_time";
        // One idle hop through the bare GLib source, taken from figure 2. It is the baseline of
        // all four rows here, so if that run is absent all four show a failed baseline.
        auto floor = value("BM_DeliveryGLibIdle/burst:1/iterations:1/manual_time", "median_us");
        auto prepare = value(run, "prepare_us");
        add({"9 hops at 1 in flight", "request built and handed over on main", "us", prepare, floor,
             ratioOf(prepare, floor), "< 10 us", prepare ? std::optional<bool>(*prepare < 10) : std::nullopt, 1});
        // The remaining hops are shown for comparison and have no goal. The time on the loader
        // thread, on_loader_us, gets no row but is still in the JSON under "runs".
        for (const auto& [counter, what] : std::vector<std::pair<std::string, std::string>>{
                 {"to_loader_us", "main thread -> loader thread"},
                 {"to_queue_us", "reply -> client's queue"},
                 {"to_main_us", "queue -> callback on main"}}) {
            auto hop = value(run, counter);
            add({"9 hops at 1 in flight", what, "us", hop, floor, ratioOf(hop, floor), "", std::nullopt, 1});
        }
    }

    {
        // The peak read by `run`, whose counter `counted` says how much ran.
        auto threadsRow = [&](const std::string& run, const std::string& counted, const std::string& what) {
            auto peak = value(run, "peak_threads_beyond_base");
            Row row{"10 threads", "peak beyond base, " + text(value(run, counted)) + " " + what, "threads", peak,
                    std::nullopt, std::nullopt, "<= 64", peak ? std::optional<bool>(*peak <= 64) : std::nullopt, 0};
            // Without this the empty baseline would print as "failed" and make main() return 1.
            row.hasBaseline = false;
            add(row);
        };
        // The thread peak was sampled during the memory run of figure 6, so no separate benchmark
        // is needed for it.
        threadsRow("BM_MemorySDK/iterations:1/manual_time", "requests", "bets in flight");
        threadsRow("BM_ThreadsBlockingJobs/iterations:1/manual_time", "jobs", "jobs of 20 ms");
    }
}

// Never shortens: text as wide as the column or wider comes back unchanged. The comparison is
// needed because the subtraction is unsigned and would otherwise wrap to a huge count.
std::string pad(const std::string& s, std::size_t width) {
    // Column widths count characters, not bytes ("µ" is two).
    std::size_t shown = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them
    // and they are not counted.
    for (unsigned char c : s) shown += (c & 0xC0) != 0x80;
    return s + std::string(width > shown ? width - shown : 0, ' ');
}

void print(bool smoke) {
    const std::vector<std::string> header = {"figure", "measure", "unit", "SDK", "baseline", "ratio", "goal", "met"};
    std::vector<std::vector<std::string>> table;
    for (const auto& r : rows) {
        // A missing SDK or baseline figure reads "failed", while a missing ratio or verdict is
        // left blank.
        table.push_back({r.figure, r.measure, r.unit, text(r.sdk, r.decimals),
                         r.hasBaseline ? text(r.baseline, r.decimals) : "",
                         r.ratio ? text(r.ratio, 2) : "", r.goal,
                         r.met ? (*r.met ? "yes" : "NO") : ""});
    }
    // Starts from the headings so that a column of short values still fits its title. These are
    // byte lengths, which are never less than the characters shown, so a column can come out wide
    // but not narrow.
    std::vector<std::size_t> widths(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) widths[i] = header[i].size();
    for (const auto& line : table)
        for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    auto printLine = [&](const std::vector<std::string>& line) {
        std::string out;
        // The two extra spaces separate the columns.
        for (std::size_t i = 0; i < line.size(); ++i) out += pad(line[i], widths[i] + 2);
        while (!out.empty() && out.back() == ' ') out.pop_back();
        std::cout << out << "\n";
    };
    std::cout << "\nBaselines: 1 raw libcurl multi handle; 2 bare GLib idle source; 3 raw libcurl; 4 prepared texts "
                 "queued directly; 5 100 singles; 6 raw libcurl; 7, 8 raw libcurl with the same trust and its CA cache; "
                 "9 bare GLib idle source (one hop); 10 none.\n";
    if (smoke) std::cout << "Smoke run: tiny counts, the figures mean nothing.\n";
    std::cout << "\n";
    printLine(header);
    for (const auto& line : table) printLine(line);
    for (const auto& note : notes) std::cout << "note: " << note << "\n";
    std::cout.flush();
}

// Holds the same rows as the table with unrounded numbers, plus the raw entries they came from. A
// null baseline can mean a failed run or a row that has none, as hasBaseline is not written.
json toJSON(bool smoke) {
    json out;
    out["smoke"] = smoke;
    out["context"] = context;
    out["rows"] = json::array();
    for (const auto& r : rows) {
        auto number = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
        out["rows"].push_back({{"figure", r.figure}, {"measure", r.measure}, {"unit", r.unit},
                               {"sdk", number(r.sdk)}, {"baseline", number(r.baseline)},
                               {"ratio", number(r.ratio)}, {"goal", r.goal},
                               {"met", r.met ? json(*r.met) : json(nullptr)}});
    }
    out["notes"] = notes;
    out["runs"] = runs;
    return out;
}

}  // namespace

// Options and input files may come in any order, since loading only collects and nothing is
// computed until all arguments are read. Then the rows are built, printed and, if asked for,
// written.
int main(int argc, char** argv) {
    std::string outPath;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc) {
            outPath = argv[++i];
        } else if (arg == "--smoke") {
            smoke = true;
        } else {
            load(arg);
        }
    }
    build();
    print(smoke);
    if (!outPath.empty()) {
        std::ofstream out(outPath);
        out << toJSON(smoke).dump(2) << "\n";
        // Tested after the write, so it also catches a file that could not be opened. The table
        // has been printed by then and is not lost.
        if (!out) {
            std::cerr << "wagerin_bench_report: cannot write " << outPath << "\n";
            return 1;
        }
        std::cout << "\nwritten: " << outPath << "\n";
    }
    bool failed = false;
    // The exit code tells whether the figures exist, not whether they are good: a row marked NO
    // still gives 0, while one missing SDK figure or expected baseline gives 1.
    for (const auto& r : rows) failed = failed || !r.sdk || (r.hasBaseline && !r.baseline);
    return failed ? 1 : 0;
}
