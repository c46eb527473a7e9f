// The worker record's validation, the switch and copy helpers, names and the
// Artisan argument lists: logic without files. Texts that need the PHP
// wrappers and a test root are in tests/py/test_procs_texts.py.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "qm_procs/names.hpp"
#include "qm_procs/unit_text.hpp"
#include "qm_procs/worker_record.hpp"

namespace P = qm::procs;
using qm::Json;

namespace {

// Parses the three texts and hands them to clean_worker. The default "null" for old means no
// stored record, so whatever the submission leaves out comes from WORKER_DEFAULTS. The state and
// the two ids matter to the port choice, so tests of other fields leave them out.
Json clean(const char* raw, const char* old = "null", const char* st = "null", Json sid = nullptr, Json wid = nullptr) {
    return P::clean_worker(Json::parse(raw), Json::parse(old), Json::parse(st), sid, wid);
}

// Turns a refusal into its message so that tables can compare plain texts. An accepted record
// gives "(accepted)", which matches no expected message and so shows up as a mismatch. An
// exception other than UserError, such as a parse error in the test's own JSON, passes through and
// fails the test.
std::string refusal(const char* raw, const char* old = "null") {
    try {
        clean(raw, old);
    } catch (const qm::UserError& e) {
        return e.what();
    }
    return "(accepted)";
}

}  // namespace

TEST(CleanWorker, EmptyIsTheDefaults) {
    Json w = clean("{}");
    EXPECT_EQ(w, P::WORKER_DEFAULTS());
    // Comparing the dumped text pins more than equality with the defaults does: the order of the
    // fields and the written form of each number are fixed too, so a reordered or renamed default
    // fails here.
    EXPECT_EQ(w.dump(),
              R"({"name":"default","kind":"queue","connection":"","queue":"default","processes":1,"tries":3,)"
              R"("timeout":60,"sleep":3,"memory":128,"max_jobs":0,"max_time":3600,"backoff":0,"stop_wait":0,)"
              R"("enabled":true,"command":"","server":"frankenphp","port":0,)"
              R"("autoscale":{"enabled":false,"min":1,"max":4,"per":20}})");
}

// How a submitted number is read when no record is stored: blank text takes the default,
// surrounding spaces are dropped, a JSON fraction is cut (5.9 gives 5), and true counts as 1.
// Limits then apply per field: tries "-4" rises to 0, memory 16 rises to 32, and timeout 0 comes
// out as 60.
TEST(CleanWorker, Numbers) {
    struct Case { const char* raw; const char* key; Json want; };
    const Case cases[] = {
        {R"({"processes": ""})", "processes", 1},
        {R"({"processes": "   "})", "processes", 1},
        {R"({"processes": " 7 "})", "processes", 7},
        {R"({"processes": 5.9})", "processes", 5},
        {R"({"processes": true})", "processes", 1},
        {R"({"tries": "-4"})", "tries", 0},
        {R"({"max_jobs": -5})", "max_jobs", 0},
        {R"({"timeout": 0})", "timeout", 60},
        {R"({"memory": 16})", "memory", 32},
        {R"({"memory": "1_024"})", "memory", 1024},
        {R"({"stop_wait": "30"})", "stop_wait", 30},
        {R"({"backoff": false})", "backoff", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.raw)[c.key], c.want) << c.raw;
    // Json compares numbers by value, so 7.0 would equal 7 in the table above. This line makes
    // sure the text was stored as an integer.
    EXPECT_TRUE(clean(R"({"processes": " 7 "})")["processes"].is_number_integer());
}

// Each input must fail with exactly this message. Some pairs are easy to mix up: blank text for
// processes means the default but null is refused, and the text "5.0" is refused although the
// number 5.9 is accepted and cut. An empty kind is an unknown kind, while a missing one is taken
// from the defaults.
TEST(CleanWorker, Refusals) {
    struct Case { const char* raw; const char* text; };
    const Case cases[] = {
        {R"({"processes": "abc"})", "processes must be a number."},
        {R"({"processes": "5.0"})", "processes must be a number."},
        {R"({"processes": null})", "processes must be a number."},
        {R"({"processes": []})", "processes must be a number."},
        {R"({"max_jobs": "x"})", "max jobs must be a number."},
        {R"({"max_time": {}})", "max time must be a number."},
        {R"({"stop_wait": "1e3"})", "stop wait must be a number."},
        {R"({"processes": "-3"})", "Processes: 1 to 64."},
        {R"({"processes": 65})", "Processes: 1 to 64."},
        {R"({"kind": "custom", "processes": 0, "command": "x"})", "Processes: 1 to 64."},
        {R"({"autoscale": {"min": "a"}})", "Auto-scaling min must be a number."},
        {R"({"autoscale": {"per": "2.5"}})", "Auto-scaling per must be a number."},
        {R"({"autoscale": {"min": 5, "max": 3}})", "Auto-scaling: the maximum must be at least the minimum."},
        {R"({"autoscale": {"max": 65}})", "Auto-scaling: at most 64 processes."},
        {R"({"kind": "Queue"})", "Unknown worker type."},
        {R"({"kind": "daemon"})", "Unknown worker type."},
        {R"({"kind": ""})", "Unknown worker type."},
        {R"({"queue": "high, default"})", "Queues: names separated by commas, e.g. high,default"},
        {R"({"queue": "a/b"})", "Queues: names separated by commas, e.g. high,default"},
        {R"({"connection": "re dis"})", "Connection: a name from config/queue.php, e.g. database or redis (empty = the default)."},
        {R"({"kind": "custom"})", "Command: one line, e.g. php artisan pulse:check"},
        {R"({"kind": "custom", "command": "a\nb"})", "Command: one line, e.g. php artisan pulse:check"},
        {R"({"kind": "custom", "command": "a\rb"})", "Command: one line, e.g. php artisan pulse:check"},
        {R"({"kind": "custom", "command": "a\u0000b"})", "Command: one line, e.g. php artisan pulse:check"},
        {R"({"kind": "octane", "server": "FrankenPHP"})", "Octane server: frankenphp, swoole or roadrunner."},
        {R"({"kind": "octane", "server": ""})", "Octane server: frankenphp, swoole or roadrunner."},
        // the first fault in the order of the checks is the one reported
        {R"({"processes": "x", "kind": "nope"})", "processes must be a number."},
        {R"({"kind": "nope", "autoscale": {"max": 99}})", "Auto-scaling: at most 64 processes."},
    };
    // The raw input is printed on a mismatch, since the line number is the same for every row of
    // the table.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.raw), c.text) << c.raw;
    // 51 characters of connection are refused, 50 pass; the queue stays below 201
    EXPECT_EQ(refusal(("{\"connection\": \"" + std::string(51, 'c') + "\"}").c_str()),
              "Connection: a name from config/queue.php, e.g. database or redis (empty = the default).");
    // The joined string is a temporary that lives until the end of the full expression, so c_str()
    // stays valid during the call. Keeping that pointer in a variable and using it in a later
    // statement would leave it dangling.
    EXPECT_EQ(clean(("{\"connection\": \"" + std::string(50, 'c') + "\"}").c_str())["connection"], std::string(50, 'c'));
    EXPECT_EQ(refusal(("{\"queue\": \"" + std::string(201, 'q') + "\"}").c_str()),
              "Queues: names separated by commas, e.g. high,default");
    // a stored queue with a trailing line feed does not pass the anchored pattern
    EXPECT_EQ(refusal("{}", R"({"queue": "default\n"})"), "Queues: names separated by commas, e.g. high,default");
}

// Names are repaired where other texts are refused: characters outside the permitted set are
// dropped, the ends are trimmed and the rest is cut to 40 characters. Kind, connection and name
// lose surrounding spaces, but a kind's letter case must match.
TEST(CleanWorker, TextsAndName) {
    EXPECT_EQ(clean(R"({"name": "Mail/Jobs!"})")["name"], "MailJobs");
    EXPECT_EQ(clean(("{\"name\": \"" + std::string(50, 'n') + "\"}").c_str())["name"], std::string(40, 'n'));
    // Nothing is left of "!!!" after the dropping, so the name falls back to the kind, here the
    // default "queue". A submission with no name field at all gets "default" instead.
    EXPECT_EQ(clean(R"({"name": "!!!"})")["name"], "queue");
    // Both accented letters are dropped whole, with all their UTF-8 bytes, leaving "t ok" and no
    // broken byte sequence.
    EXPECT_EQ(clean(R"({"name": "été ok"})")["name"], "t ok");
    EXPECT_EQ(clean(R"({"kind": "horizon", "name": ""})")["name"], "horizon");
    EXPECT_EQ(clean(R"({"name": "  Mail  "})")["name"], "Mail");
    EXPECT_EQ(clean(R"({"queue": ""})")["queue"], "default");
    EXPECT_EQ(clean(R"({"queue": "high,default"})")["queue"], "high,default");
    // The number 0 counts as empty here and gives the default queue, whereas the name 12 below is
    // turned into text.
    EXPECT_EQ(clean(R"({"queue": 0})")["queue"], "default");
    EXPECT_EQ(clean(R"({"connection": " redis "})")["connection"], "redis");
    EXPECT_EQ(clean(R"({"name": 12})")["name"], "12");
    EXPECT_EQ(clean(R"({"kind": " horizon "})")["kind"], "horizon");
    std::string c500(500, 'x');
    // 500 characters is the longest command accepted; the next check adds one more and is refused
    // with the same message as a line break.
    EXPECT_EQ(clean(("{\"kind\": \"custom\", \"command\": \"" + c500 + "\"}").c_str())["command"], c500);
    EXPECT_EQ(refusal(("{\"kind\": \"custom\", \"command\": \"" + c500 + "x\"}").c_str()),
              "Command: one line, e.g. php artisan pulse:check");
    EXPECT_EQ(clean(R"({"kind": "octane", "server": "swoole"})")["server"], "swoole");
    // fields of other kinds are kept as submitted, unchecked
    EXPECT_EQ(clean(R"({"kind": "horizon", "queue": "a b"})")["queue"], "a b");
}

TEST(CleanWorker, Switches) {
    // The stored value is false here, so a result of true can only come from the submission. The
    // texts match in any letter case.
    for (const char* on : {"\"Yes\"", "\"ON\"", "\"true\"", "true", "1", "\"1\""})
        EXPECT_EQ(clean((std::string("{\"enabled\": ") + on + "}").c_str(), R"({"enabled": false})")["enabled"], true) << on;
    // Here the default is true, so false proves that the value was read and not ignored. Switch
    // texts are not trimmed, so " yes" is off, and the number 1.0 is off although the integer 1 is
    // on.
    for (const char* off : {"0", "false", "\"\"", "\" yes\"", "2", "1.0", "null", "[1]"})
        EXPECT_EQ(clean((std::string("{\"enabled\": ") + off + "}").c_str())["enabled"], false) << off;
    // A missing field is different from null: it keeps the stored setting, while null above
    // switches it off.
    EXPECT_EQ(clean("{}", R"({"enabled": false})")["enabled"], false);
}

// Horizon and reverb run as one process, so the submitted 5 is replaced by 1 without a refusal,
// and auto-scaling is forced off. A custom worker loses auto-scaling as well, but its process
// count is still checked, as the refusal of 0 above shows.
TEST(CleanWorker, KindRules) {
    Json h = clean(R"({"kind": "horizon", "processes": 5, "autoscale": {"enabled": true}})");
    EXPECT_EQ(h["processes"], 1);
    EXPECT_EQ(h["autoscale"]["enabled"], false);
    EXPECT_EQ(h["port"], 0);
    // -3 becomes 0, then 1 for the one-process kinds
    EXPECT_EQ(clean(R"({"kind": "reverb", "processes": "-3"})")["processes"], 1);
    EXPECT_EQ(clean(R"({"kind": "custom", "command": "x", "autoscale": {"enabled": "on"}})")["autoscale"]["enabled"], false);
}

TEST(CleanWorker, Autoscale) {
    // With auto-scaling on, processes is moved into the range from min to max: 30 comes down to 10
    // and, in the next line, 1 goes up to 2.
    EXPECT_EQ(clean(R"({"processes": 30, "autoscale": {"enabled": true, "min": 2, "max": 10}})")["processes"], 10);
    EXPECT_EQ(clean(R"({"processes": 1, "autoscale": {"enabled": true, "min": 2, "max": 10}})")["processes"], 2);
    EXPECT_EQ(clean(R"({"autoscale": {"min": 0}})")["autoscale"]["min"], 1);
    EXPECT_EQ(clean(R"({"autoscale": {"per": -7}})")["autoscale"]["per"], 1);
    // The numbers follow the same reading rules as the top-level ones: " 3 " is trimmed and the
    // blank max takes the default 4. The default single process is then raised to the new minimum
    // of 3.
    Json a = clean(R"({"autoscale": {"enabled": "yes", "min": " 3 ", "max": "", "per": 5}})");
    EXPECT_EQ(a["autoscale"].dump(), R"({"enabled":true,"min":3,"max":4,"per":5})");
    EXPECT_EQ(a["processes"], 3);
    // an object without enabled switches it off; the stored bounds stay
    const char* old = R"({"processes": 6, "autoscale": {"enabled": true, "min": 2, "max": 8, "per": 10}})";
    EXPECT_EQ(clean(R"({"autoscale": {}})", old)["autoscale"].dump(), R"({"enabled":false,"min":2,"max":8,"per":10})");
    // not an object: ignored, the stored settings stay and still clamp
    for (const char* raw : {R"({"autoscale": "on", "processes": 20})", R"({"autoscale": [1], "processes": 20})"}) {
        // The stored auto-scaling is still on with a maximum of 8, so the submitted 20 ends as 8
        // even though the autoscale value beside it was unusable.
        Json w = clean(raw, old);
        EXPECT_EQ(w["autoscale"].dump(), R"({"enabled":true,"min":2,"max":8,"per":10})") << raw;
        EXPECT_EQ(w["processes"], 8) << raw;
    }
    // the tests hold also when the submission switches it off
    EXPECT_EQ(refusal(R"({"autoscale": {"enabled": false, "min": 5, "max": 3}})"),
              "Auto-scaling: the maximum must be at least the minimum.");
}

// The result is built in layers: a submitted field wins, then the stored record, then the
// defaults. Stored fields that the validation does not know, such as last_size and extra, must
// survive, or saving the form would lose them.
TEST(CleanWorker, OldRecordMerge) {
    const char* old = R"({"name": "mail", "kind": "queue", "queue": "mail", "processes": 3, "tries": 9,
                          "last_size": 12, "extra": [1]})";
    Json w = clean(R"({"tries": "5"})", old);
    EXPECT_EQ(w["name"], "mail");
    EXPECT_EQ(w["queue"], "mail");
    EXPECT_EQ(w["processes"], 3);
    EXPECT_EQ(w["tries"], 5);
    EXPECT_EQ(w["last_size"], 12);
    EXPECT_EQ(w["extra"], Json::parse("[1]"));
    // the inputs are not changed and nothing is shared with them
    Json raw = Json::parse(R"({"autoscale": {"enabled": true}})"), o = Json::parse(old);
    const Json raw0 = raw, o0 = o;
    Json r = P::clean_worker(raw, o);
    // Writing into the nested object is the real test of separation: if the result still shared
    // autoscale with an input, the comparisons below would see the 9.
    r["autoscale"]["min"] = 9;
    EXPECT_EQ(raw, raw0);
    EXPECT_EQ(o, o0);
}

TEST(CleanWorker, Ports) {
    // Taken ports are 47900, 47901 and 47903, which leaves a gap at 47902. The state also holds a
    // port of 0, a worker without a kind, a null workers value and an app without workers, all of
    // which the scan has to get through.
    const char* st = R"({"apps": {"1": {"workers": {"1": {"kind": "reverb", "port": 47900},
                                                     "2": {"kind": "octane", "port": 47901}}},
                                  "2": {"workers": {"1": {"kind": "queue", "port": 0}, "5": {"port": 47903}}},
                                  "3": {"workers": null}, "4": {}}})";
    EXPECT_EQ(clean(R"({"kind": "reverb"})")["port"], 47900);
    EXPECT_EQ(clean(R"({"kind": "reverb"})", "null", "{}")["port"], 47900);
    // Worker 9 of app 2 is not in the state, so no port is left out of the taken set. 47900 and
    // 47901 are in use, and the search stops at the gap, 47902.
    EXPECT_EQ(clean(R"({"kind": "reverb"})", "null", st, "2", "9")["port"], 47902);
    // the worker's own port does not count as taken, ids compared as texts
    EXPECT_EQ(clean(R"({"kind": "octane"})", R"({"kind": "octane"})", st, 1, 2)["port"], 47901);
    // a stored port is reused without looking; a submitted one is never read
    EXPECT_EQ(clean(R"({"port": 1})", R"({"kind": "reverb", "port": 47901})", st, "2", "9")["port"], 47901);
    EXPECT_EQ(clean(R"({"kind": "reverb", "port": 80})", "null", "{}")["port"], 47900);
    // leaving the port kinds drops it; coming back picks afresh
    Json q = clean(R"({"kind": "queue"})", R"({"kind": "reverb", "port": 47900})", st, "1", "1");
    EXPECT_EQ(q["port"], 0);
    // The stored record now has port 0, which counts as having none, so a port is searched for
    // again. The worker's own 47900 is left out of the taken set and is therefore found first.
    EXPECT_EQ(clean(R"({"kind": "reverb"})", q.dump().c_str(), st, "1", "1")["port"], 47900);
    // Port 0 is skipped, and 47903 counts although its worker has no kind: the set is built from
    // the ports alone.
    EXPECT_EQ(P::used_ports(Json::parse(st)), (std::set<long long>{47900, 47901, 47903}));
    EXPECT_EQ(P::used_ports(Json::parse(st), "1", "1"), (std::set<long long>{47901, 47903}));
    // Leaving a worker out takes both ids. With a null worker id nothing is left out, and 47900
    // stays in the set.
    EXPECT_EQ(P::used_ports(Json::parse(st), "1", nullptr), (std::set<long long>{47900, 47901, 47903}));
    EXPECT_EQ(P::used_ports(Json::parse(R"({"apps": []})")), std::set<long long>{});
}

TEST(Helpers, SwitchAndCopy) {
    struct Case { Json v; bool want; };
    const Case cases[] = {{true, true}, {1, true}, {"1", true}, {"TRUE", true}, {"On", true}, {"yes", true},
                          {false, false}, {0, false}, {nullptr, false}, {2, false}, {1.0, false},
                          {" yes", false}, {"yes ", false}, {"", false}, {"y", false}, {Json::array({1}), false}};
    for (const auto& c : cases) EXPECT_EQ(P::b(c.v), c.want) << c.v.dump();
    Json x = Json::parse(R"({"a": [1, {"b": null}], "c": "t", "d": 1.5})");
    Json y = P::json_copy(x);
    EXPECT_EQ(y, x);
    // The change is made two levels down, inside an object within an array, so a copy that shared
    // its inner values would alter x as well.
    y["a"][1]["b"] = 2;
    EXPECT_TRUE(x["a"][1]["b"].is_null());
}

// Ids may come as numbers or as texts and must give the same names, since otherwise one worker
// could end up with two unit files.
TEST(Names, FromIds) {
    EXPECT_EQ(P::unit_base(7, 10), "quillmoor-7-w10");
    EXPECT_EQ(P::unit_base("7", "10"), "quillmoor-7-w10");
    EXPECT_EQ(P::unit_file(7, "10"), "/etc/systemd/system/quillmoor-7-w10@.service");
    EXPECT_EQ(P::instance_unit(P::unit_base(7, 10), 2), "quillmoor-7-w10@2.service");
    EXPECT_EQ(P::cron_file(7), "/etc/cron.d/quillmoor_7");
    EXPECT_EQ(P::cron_file("7"), "/etc/cron.d/quillmoor_7");
    EXPECT_EQ(P::log_dir(12), "/www/server/quillmoor/logs/12");
    EXPECT_EQ(P::worker_log(12, 3), "/www/server/quillmoor/logs/12/worker-3.log");
    EXPECT_EQ(P::schedule_log("12"), "/www/server/quillmoor/logs/12/schedule.log");
    EXPECT_EQ(P::schedule_stamp(12), "/www/server/quillmoor/logs/12/schedule.last");
    EXPECT_EQ(P::EXT_DIR(), "/www/server/panel/vhost/nginx/extension");
    EXPECT_EQ(P::OCTANE_FP_SCRIPT(), "/www/server/quillmoor/bin/octane-frankenphp.sh");
    // Ids become parts of file paths, so a text with dots and a slash is refused before any name
    // is built from it.
    EXPECT_THROW(P::unit_base("../1", 1), qm::UserError);
}

// The result is optional: it holds an argument list where the kind has an Artisan command that is
// started directly, and is empty for a custom worker and for octane on frankenphp, so callers have
// to check before dereferencing it.
TEST(WorkerArgv, ByKind) {
    using V = std::vector<std::string>;
    const std::string php = "/www/server/quillmoor/bin/php83/php";
    Json w = P::WORKER_DEFAULTS();
    EXPECT_EQ(*P::worker_argv("83", w), (V{php, "artisan", "queue:work", "--queue=default", "--sleep=3", "--tries=3",
                                           "--timeout=60", "--memory=128", "--max-time=3600"}));
    w["connection"] = "redis";
    w["max_time"] = 0;
    w["backoff"] = 5;
    w["max_jobs"] = 100;
    // The connection is a positional argument right after queue:work. Max-jobs, max-time and
    // backoff are left out when they are 0: setting max_time to 0 removes its option, while 100
    // and 5 make the other two appear.
    EXPECT_EQ(*P::worker_argv("83", w), (V{php, "artisan", "queue:work", "redis", "--queue=default", "--sleep=3",
                                           "--tries=3", "--timeout=60", "--memory=128", "--max-jobs=100", "--backoff=5"}));
    Json r = Json{{"kind", "reverb"}, {"port", 47900}};
    EXPECT_EQ(*P::worker_argv("83", r), (V{php, "artisan", "reverb:start", "--host=127.0.0.1", "--port=47900"}));
    Json o = Json{{"kind", "octane"}, {"server", "swoole"}, {"port", 47901}};
    EXPECT_EQ(*P::worker_argv("83", o),
              (V{php, "artisan", "octane:start", "--server=swoole", "--host=127.0.0.1", "--port=47901"}));
    o["server"] = "frankenphp";
    EXPECT_FALSE(P::worker_argv("83", o).has_value());
    EXPECT_FALSE(P::worker_argv("83", Json{{"kind", "custom"}}).has_value());
    EXPECT_EQ(*P::worker_argv("83", Json{{"kind", "horizon"}}), (V{php, "artisan", "horizon"}));
    // a record without kind is a queue worker; a missing field the path reads raises
    Json nokind = P::WORKER_DEFAULTS();
    nokind.erase("kind");
    EXPECT_EQ((*P::worker_argv("83", nokind))[2], "queue:work");
    nokind.erase("sleep");
    // Erasing sleep must raise an error instead of quietly producing a command without that
    // option. Records are therefore expected to be complete, as clean_worker leaves them.
    EXPECT_THROW(P::worker_argv("83", nokind), qm::KeyError);
}

// Words of harmless characters stay bare and others get single quotes. An apostrophe cannot stand
// inside single quotes, so "it's" closes them, adds the apostrophe in double quotes and opens them
// again. An empty word becomes '' so that it still counts as an argument. unit_escape doubles "%"
// because systemd reads it as the start of a specifier.
TEST(Quote, ShellWords) {
    EXPECT_EQ(P::quote(""), "''");
    EXPECT_EQ(P::quote("/www/wwwroot/a_b-c.d:1,2@x%y+z=w"), "/www/wwwroot/a_b-c.d:1,2@x%y+z=w");
    EXPECT_EQ(P::quote("/www/my app"), "'/www/my app'");
    EXPECT_EQ(P::quote("it's"), "'it'\"'\"'s'");
    EXPECT_EQ(P::unit_escape("50%off %i"), "50%%off %%i");
    EXPECT_EQ(P::unit_escape("plain"), "plain");
}

// A "#" starts a comment only at the start of a word: at the beginning of the line, or after a
// blank or an operator such as ";", "&" or ")". The scan has to follow quotes and backslashes to
// know this. In "${#HOME} $#" the sign comes after "{" and "$", so it belongs to the expansion.
TEST(ShellComment, Detection) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"php artisan x # note", true},
        {"# all of it", true},
        {"a;# note", true},
        {"a&&#x", true},
        {"(a)#x", true},
        {"a\t#x", true},
        {"a#b", false},                          // inside a word
        {"echo '# x' \"# y\"", false},           // quoted
        {"echo \"a \\\" # b\"", false},          // an escaped quote does not end the quotes
        {"echo a\\#b \\#c", false},              // escaped
        {"echo ${#HOME} $#", false},
        {"echo 'it'\"'\"'s' # x", true},
        {"printf '%s\\n' \"a\\\\b\"", false},
        {"", false},
    };
    for (const auto& [cmd, want] : cases) EXPECT_EQ(P::has_shell_comment(cmd), want) << cmd;
}

// An exec with a redirection and no command changes the shell's own output, so everything after it
// writes to the log. This form is used only where a comment was found; other lines get the
// redirection at the end, with 2>&1 last so that errors follow to the same log.
TEST(CustomLine, LogAppended) {
    const std::string L = "/q/logs/12/worker-9.log";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"php artisan pulse:check", "php artisan pulse:check >> " + L + " 2>&1"},
        {"grep -c 'a\\.b' f", "grep -c 'a\\.b' f >> " + L + " 2>&1"},
        {"echo a#b '#'", "echo a#b '#' >> " + L + " 2>&1"},
        // a comment would take the redirection with it: the log is opened first
        {"php artisan x # note", "exec >> " + L + " 2>&1; php artisan x # note"},
    };
    for (const auto& [cmd, want] : cases) EXPECT_EQ(P::custom_line(cmd, L), want) << cmd;
    EXPECT_EQ(P::custom_line("x # y", "/q/my logs/w.log"), "exec >> '/q/my logs/w.log' 2>&1; x # y");
}

// The line is quoted as one shell word and also escaped for systemd, which would otherwise expand
// "$" and "%" and interpret backslashes even inside single quotes. Each of the three is doubled:
// "$HOME" becomes "$$HOME", "100%" becomes "100%%", and the two backslashes in "a\\b" become four.
// systemd halves them again, so the shell receives the line as written.
TEST(ExecStart, SystemdEscapes) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"exec /b/php artisan horizon >> /l 2>&1", "/bin/sh -c 'exec /b/php artisan horizon >> /l 2>&1'"},
        {"echo \"$HOME\" 100%", "/bin/sh -c 'echo \"$$HOME\" 100%%'"},      // quotes as they stand
        {"echo it's", "/bin/sh -c 'echo it'\"'\"'s'"},
        {"printf '%s\\n' \"a\\\\b\"", "/bin/sh -c 'printf '\"'\"'%%s\\\\n'\"'\"' \"a\\\\\\\\b\"'"},
        {"grep -c 'a\\.b' f", "/bin/sh -c 'grep -c '\"'\"'a\\\\.b'\"'\"' f'"},
        {"x\\", "/bin/sh -c 'x\\\\'"},
        {"plain", "/bin/sh -c plain"},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(P::exec_start(line), want) << line;
}

TEST(OneLine, Refusals) {
    EXPECT_NO_THROW(P::check_one_line("/www/wwwroot/a b", "the app folder"));
    // The length 3 is needed for the last text: without it the string would end at the NUL and
    // hold just "a", which is allowed.
    for (const std::string& s : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        try {
            P::check_one_line(s, "the app folder");
            // Reached only when nothing was thrown; without it, a check that accepted the text
            // would pass the test unnoticed.
            ADD_FAILURE();
        } catch (const qm::UserError& e) {
            EXPECT_STREQ(e.what(), "Line breaks and NUL characters are not allowed in the app folder.");
        }
    }
    Json w = P::WORKER_DEFAULTS();
    // The bad text sits inside the nested autoscale object under a key the defaults do not have,
    // so the check has to go through nested values and cannot rely on a list of known fields.
    w["autoscale"]["note"] = "x\ny";
    EXPECT_THROW(P::check_record_lines(w), qm::UserError);
    w = P::WORKER_DEFAULTS();
    // A field that normally holds a number is checked too when it holds text. The message names
    // the field with a space in place of the underscore, "max jobs".
    w["max_jobs"] = "1\n";
    try {
        P::check_record_lines(w);
        ADD_FAILURE();
    } catch (const qm::UserError& e) {
        EXPECT_STREQ(e.what(), "Line breaks and NUL characters are not allowed in the worker's max jobs.");
    }
}
