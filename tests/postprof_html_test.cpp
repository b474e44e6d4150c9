// postprof's HTML page, drawn from runs made up here and loaded in headless
// Chromium: what the browser made of each page (its DOM) holds the figures
// and the right numbers, the page asked the network for nothing, and its
// first screenful is not blank.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "html.hpp"

// posix_spawn takes the environment as an argument and, unlike execvp, has no default for it.
// POSIX leaves the declaration of environ to the program, so it stands here for Load to hand on to
// the browser.
extern char** environ;

namespace {

using namespace postprof;

// ---------------------------------------------------------------- made-up runs

// Waits spread over the log buckets around `center_ns`, four to a doubling,
// `count` in all.
std::vector<bucket_s> Buckets(double center_ns, uint64_t count) {
  // The buckets touch: each one's high is worked out by the same expression as the next one's low,
  // so no wait falls between two. With half = 8 there are 17 of them, from a quarter of center_ns
  // upwards.
  std::vector<bucket_s> buckets;
  const int half = 8;
  uint64_t left = count;
  for (int at = -half; at <= half; ++at) {
    double low = center_ns * std::pow(2.0, at / 4.0), high = center_ns * std::pow(2.0, (at + 1) / 4.0);
    // Shares form a triangle: weight 9 at the centre falling to 1 at either end, and those weights
    // add up to 81, which is (half + 1) squared. For count = 100 the centre gets 100 * 9 / 81 = 11
    // and each end gets 1.
    uint64_t share = count * static_cast<uint64_t>(half + 1 - std::abs(at)) / ((half + 1) * (half + 1));
    share = std::min(share, left);
    left -= share;
    buckets.push_back({low, high, share});
  }
  // Integer division drops fractions, so what remains goes to the centre bucket to keep the sum
  // equal to count. For count = 100 the shares come to 91 and the last 9 lift the centre from 11
  // to 20.
  buckets[half].count += left;
  return buckets;
}

// The longest wait is set only when there was waiting, so that a guard without waiting doesn't
// claim a 4 ms maximum. All other figures are taken as given; nothing checks that found_held stays
// within acquisitions.
counts_s Counts(uint64_t acquisitions, uint64_t found_held, double wait_ns, double hold_ns) {
  counts_s counts;
  counts.acquisitions = acquisitions;
  counts.found_held = found_held;
  counts.wait_ns = wait_ns;
  counts.wait_max_ns = wait_ns > 0 ? 4e6 : 0;
  counts.hold_ns = hold_ns;
  counts.hold_max_ns = 1.8e5;
  return counts;
}

// region_ns is the whole that the test divides wait_ns and hold_ns by, so a caller has to keep
// their sum within it for the rest of the bar to come out at zero or more.
thread_row_s Thread(int number, double region_ns, double wait_ns, double hold_ns, uint64_t acquisitions) {
  thread_row_s thread;
  thread.name = "thread " + std::to_string(number);
  thread.omp_thread = number;
  thread.region_ns = region_ns;
  thread.wait_ns = wait_ns;
  thread.hold_ns = hold_ns;
  thread.acquisitions = acquisitions;
  thread.releases = acquisitions;
  thread.involuntary_switches = 3;
  return thread;
}

// Adds a site and returns its index in profile_p->sites, which is how guards and timeline slices
// refer to it. Call Ran first, since the object's path is made from the command's first word and
// falls back to "prog" without one. Addresses step by 0x40, so the second site gets 0x401040.
uint32_t Site(profile_s* profile_p, std::string function, std::string file, int line) {
  where_s where;
  where.address = 0x401000 + profile_p->sites.size() * 0x40;
  where.object = "/opt/post/bin/" + (profile_p->run.command.empty() ? "prog" : profile_p->run.command[0]);
  where.function = std::move(function);
  where.file = std::move(file);
  where.line = line;
  profile_p->sites.push_back(where);
  return static_cast<uint32_t>(profile_p->sites.size() - 1);
}

// A guard over two sites, three quarters of its acquisitions and waiting at the first.
guard_row_s Guard(std::string name, uint32_t kind, counts_s counts, uint32_t first, uint32_t second,
                  double center_ns) {
  guard_row_s guard;
  guard.name = std::move(name);
  guard.kind = kind;
  guard.counts = counts;
  // those that found it free waited no time at all: the first bucket
  if (counts.found_held < counts.acquisitions && kind == GUARD_LOCK)
    guard.waits.push_back({0, 0.4, counts.acquisitions - counts.found_held});
  // Only acquisitions that found the guard held are spread around center_ns. For a lock, these and
  // the free bucket add up to all acquisitions: 40 taken with 20 found held gives 20 in the first
  // bucket and 20 in the spread. A critical section gets the spread alone.
  if (counts.found_held > 0) {
    std::vector<bucket_s> waits = Buckets(center_ns, counts.found_held);
    guard.waits.insert(guard.waits.end(), waits.begin(), waits.end());
  }
  // Both start as copies so that the longest wait and longest hold carry over to each site; the
  // sums are then overwritten one by one below.
  counts_s main = counts, other = counts;
  main.acquisitions = counts.acquisitions * 3 / 4;
  // The second site gets the remainder and not a quarter of its own, so the two add up to the
  // guard's figure whatever the division dropped: 10 acquisitions split into 7 and 3.
  other.acquisitions = counts.acquisitions - main.acquisitions;
  main.found_held = counts.found_held * 3 / 4;
  other.found_held = counts.found_held - main.found_held;
  main.wait_ns = counts.wait_ns * 0.75;
  other.wait_ns = counts.wait_ns - main.wait_ns;
  main.hold_ns = counts.hold_ns * 0.75;
  other.hold_ns = counts.hold_ns - main.hold_ns;
  guard.sites = {{first, main}, {second, other}};
  return guard;
}

// Every lane waits `wait` then holds `hold`, then works `work`, over and over
// from the window's start; the guard of each acquisition from `guard_of`.
void Window(profile_s* profile_p, double from_ns, double to_ns, double wait, double hold, double work,
            const std::function<uint32_t(uint32_t lane, uint32_t at)>& guard_of, uint32_t site) {
  // Threads must already be in the profile, as one lane is made for each of them, in the same
  // order. Lanes are appended, so a second call on one profile would leave two sets of them.
  window_s& window = profile_p->window;
  window.present = true;
  window.from_ns = from_ns;
  window.to_ns = to_ns;
  window.ended_by = "the window's end";
  for (uint32_t thread = 0; thread < profile_p->threads.size(); ++thread) {
    lane_s lane;
    lane.thread = thread;
    // lanes start a little apart, and the first acquisition began before the window
    double at = from_ns - wait / 2 + (thread % 7) * (hold + work) / 7;
    for (uint32_t count = 0; at < to_ns; ++count) {
      // A slice holds the start of the waiting, the moment the guard was got, its release, the
      // guard's index and the site's index. It is added when its waiting begins before to_ns, so
      // the last one may run past the window's end. The page has to clip it, which the timeline
      // checks in the test depend on.
      lane.slices.push_back({at, at + wait, at + wait + hold, guard_of(thread, count), site});
      at += wait + hold + work;
    }
    window.lanes.push_back(std::move(lane));
  }
}

// Sums the guards' figures, so it comes after the last guard is added. It adds to what totals
// already holds, and calling it twice would double every sum.
void Totals(profile_s* profile_p) {
  for (const guard_row_s& guard : profile_p->guards) {
    profile_p->totals.acquisitions += guard.counts.acquisitions;
    profile_p->totals.found_held += guard.counts.found_held;
    profile_p->totals.wait_ns += guard.counts.wait_ns;
    profile_p->totals.hold_ns += guard.counts.hold_ns;
  }
  profile_p->totals.wait_max_ns = 4e6;
}

// Comes first in each maker of a profile: Site reads the command set here, and fields such as
// front are given common values that a maker may then overwrite.
void Ran(profile_s* profile_p, std::vector<std::string> command, double seconds) {
  profile_p->run.command = std::move(command);
  profile_p->run.seconds = seconds;
  profile_p->front = FRONT_LIBGOMP;
  profile_p->clock_floor_ns = 10;
  profile_p->cpus = 15;
  profile_p->run.load_average[0] = 0.5;
  profile_p->run.load_average[1] = 0.4;
  profile_p->run.load_average[2] = 0.3;
  profile_p->profile_bytes = 1 << 20;
}

// One critical section taken 5,000,000 times, held 52 ns at a time, waited
// for 72% of the threads' time: shares from 65% to 79%.
profile_s Critpost_like(int threads, double region_ns) {
  profile_s profile;
  Ran(&profile, {"critpost", std::to_string(threads), "500000"}, region_ns / 1e9 + 0.01);
  profile.team = static_cast<uint32_t>(threads);
  uint64_t acquisitions = 5000000;
  // Holding is a total over all threads, 5,000,000 * 52 ns = 0.26 s, and is split evenly among the
  // thread rows below. The sentence's "52 ns at a time" comes from dividing it by the acquisitions
  // again.
  double hold_ns = 52.0 * static_cast<double>(acquisitions), wait_ns = 0;
  for (int thread = 0; thread < threads; ++thread) {
    // Shares lie evenly around 0.72: with 8 threads, thread 0 gets 0.72 - 0.14 * 3.5 / 7 = 0.65
    // and thread 7 gets 0.79. The std::max keeps a single thread from dividing by zero and leaves
    // it at 0.72.
    double share = 0.72 + 0.14 * (thread - (threads - 1) / 2.0) / std::max(threads - 1, 1);
    profile.threads.push_back(Thread(thread, region_ns, share * region_ns, hold_ns / threads,
                                     acquisitions / static_cast<uint64_t>(threads)));
    wait_ns += share * region_ns;
  }
  uint32_t send = Site(&profile, "Send_msg", "src/critpost/critpost.cpp", 21);
  uint32_t take = Site(&profile, "Receive_msg", "src/critpost/critpost.cpp", 43);
  profile.guards.push_back(Guard("critical (unnamed)", GUARD_CRITICAL,
                                 Counts(acquisitions, acquisitions * 49 / 50, wait_ns, hold_ns), send, take, 740));
  Totals(&profile);
  // 8 lanes of some 800 acquisitions: more than a page draws
  Window(&profile, 0.5e9, 0.5e9 + 200e3, 180, 52, 20, [](uint32_t, uint32_t) { return 0u; }, send);
  profile.exchange.shown = true;
  profile.exchange.sends = static_cast<int64_t>(threads) * 500000;
  profile.exchange.guarded = 1042940;
  profile.exchange.unguarded = profile.exchange.sends - profile.exchange.guarded;
  return profile;
}

// A lock per queue, `locks` of them, each thread taking every lock in turn;
// the busiest lock (thread 3's) has 41% of the waiting and holds 60 ns.
profile_s Lockpost_like(int threads, int locks, double region_ns, double wait_share) {
  profile_s profile;
  Ran(&profile, {"lockpost", std::to_string(threads), "500000"}, region_ns / 1e9 + 0.01);
  profile.team = static_cast<uint32_t>(threads);
  double wait_ns = 0;
  for (int thread = 0; thread < threads; ++thread) {
    // Runs from 0.8 to 1.2 times wait_share, so the mean over two or more threads is wait_share
    // itself. At 0.33 and 15 threads that is 26.4% up to 39.6%, and the page's sentence must say
    // 33%.
    double share = wait_share * (0.8 + 0.4 * thread / std::max(threads - 1, 1));
    profile.threads.push_back(Thread(thread, region_ns, share * region_ns, 0.04 * region_ns, 400000));
    wait_ns += share * region_ns;
  }
  uint32_t send = Site(&profile, "Send_msg", "src/lockpost/lockpost.cpp", 12);
  uint32_t take = Site(&profile, "Receive_msg", "src/lockpost/lockpost.cpp", 37);
  // weights: 41 for the busiest, the rest share 59 in falling steps
  double rest_weights = 0;
  // With 15 locks the weights are 14 down to 1 and add up to 105, so the second lock gets 0.59 *
  // 14 / 105, about 7.9% of the waiting, and the last about 0.6%. With one lock the sum is zero,
  // but the share below is then 1.0 and never divides by it.
  for (int lock = 1; lock < locks; ++lock) rest_weights += locks - lock;
  for (int lock = 0; lock < locks; ++lock) {
    // Shifts the owners by three so that the heaviest guard, at index 0, isn't also thread 0's:
    // with 15 locks, lock 0 belongs to thread 3 and lock 12 to thread 0.
    int owner = (lock + 3) % locks;
    double share = lock == 0 ? (locks == 1 ? 1.0 : 0.41) : 0.59 * (locks - lock) / rest_weights;
    uint64_t acquisitions = 300000 + 1000 * static_cast<uint64_t>(lock);
    // Guards are added from the most waiting to the least. The expected sentences and the site
    // checks take guards[0] as the busiest, so this order has to hold.
    profile.guards.push_back(Guard("lock of thread " + std::to_string(owner) + ", made at Init at queue_lk.cpp:9",
                                   GUARD_LOCK,
                                   Counts(acquisitions, acquisitions / 3, share * wait_ns,
                                          (lock == 0 ? 60.0 : 48.0) * static_cast<double>(acquisitions)),
                                   send, take, 120 + 40 * lock));
  }
  Totals(&profile);
  // The guard index moves on by one with each acquisition and each lane starts at its own number,
  // so neighbouring lanes are on different locks at the same count: lane 2's third slice, at = 2,
  // takes lock 4.
  Window(&profile, 0.2e9, 0.2e9 + 20e3, 90, 60, 200,
         [locks](uint32_t lane, uint32_t at) { return static_cast<uint32_t>((lane + at) % locks); }, send);
  return profile;
}

// 32,000 threads, a lock each, three acquisitions each in the window.
profile_s Many_threads() {
  const int threads = 32000;
  profile_s profile;
  Ran(&profile, {"lockpost", std::to_string(threads), "20"}, 2.5);
  profile.team = threads;
  uint32_t send = Site(&profile, "Send_msg", "src/lockpost/lockpost.cpp", 12);
  uint32_t take = Site(&profile, "Receive_msg", "src/lockpost/lockpost.cpp", 37);
  for (int thread = 0; thread < threads; ++thread) {
    // waiting shares from 10% to 45%, in an order unlike the threads'
    double share = 0.10 + 0.35 * static_cast<double>((thread * 7919) % threads) / (threads - 1);
    // Each thread holds for 1% of its region and waits for at most 45%, which leaves a positive
    // rest. 7919 shares no factor with 32,000, so each share between the two ends is given to
    // exactly one thread.
    profile.threads.push_back(Thread(thread, 2e9, share * 2e9, 0.01 * 2e9, 40));
  }
  for (int lock = 0; lock < threads; ++lock)
    profile.guards.push_back(Guard("lock of thread " + std::to_string(lock), GUARD_LOCK,
                                   Counts(40, 20, 1e6 * (threads - lock), 40 * 50.0), send, take, 300));
  // Every lock's waiting was set to 1e6 * (threads - lock), so lock 0 is the busiest and the
  // guards are in falling order here too.
  Totals(&profile);
  Window(&profile, 1e9, 1e9 + 3000, 400, 100, 500, [](uint32_t lane, uint32_t) { return lane; }, send);
  return profile;
}

// A run with no threads, guards or window, only a reason in `nothing`. The front has to be set
// after Ran, which would otherwise put FRONT_LIBGOMP over it.
profile_s Nothing_measured() {
  profile_s profile;
  Ran(&profile, {"/bin/true"}, 0.001);
  profile.front = FRONT_NONE;
  profile.nothing = "the program never loaded an OpenMP runtime";
  return profile;
}

// Everything the program names, made of markup.
const char* HOSTILE_COMMAND = "<script>alert(\"x\")</script>";
// Holds a ready-made "&amp;" on purpose: a page that left the ampersand alone would show "&" where
// the name has five characters. The "</title>" would end a hover text early if it weren't escaped.
const char* HOSTILE_GUARD = "critical (</title><b>&amp;\"it's\"</b>)";
// The test counts "<main" tags, so this name turns into a countable element if the page writes it
// out unescaped.
const char* HOSTILE_THREAD = "thread \"0\" <main> & co";
// Has a run of three "<" and an "&" directly before ">", so each character must be escaped by
// itself and none may be taken as part of a tag or entity.
const char* HOSTILE_FUNCTION = "operator<<<T&>";
// Has just one folder, because the timeline's hover is expected to show the folder and file name:
// src/critpost/critpost.cpp appears as critpost/critpost.cpp, while this path appears whole.
const char* HOSTILE_FILE = "dir/\"we&ird\"<x>.cpp";

profile_s Hostile_names() {
  // Starts from an ordinary two-thread run and replaces only names, so the numbers stay checkable.
  // Site 0 and thread 0 are the ones renamed because the first slice of the timeline belongs to
  // both, and its hover text is compared.
  profile_s profile = Critpost_like(2, 1e9);
  profile.run.command = {"./a b/prog", HOSTILE_COMMAND, "--name='q' & <x>"};
  profile.guards[0].name = HOSTILE_GUARD;
  profile.threads[0].name = HOSTILE_THREAD;
  profile.sites[0].function = HOSTILE_FUNCTION;
  profile.sites[0].file = HOSTILE_FILE;
  profile.sites[0].object = "/tmp/\"obj\" & <so>";
  profile.window.ended_by = "thread <1> kept \"3,000\" events";
  profile.warnings = {"warning: the team (<2>) & \"more\""};
  return profile;
}

// ---------------------------------------------------------------- the browser

std::string Slurp(const std::string& path) {
  // A file that can't be opened gives an empty string and no error. Load relies on this to collect
  // the browser's output whether or not the browser got as far as writing it.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// CHROMIUM names the browser, or it is found on PATH.
std::string Find_chromium() {
  // An empty CHROMIUM counts as unset. A path given here isn't checked, so a wrong one shows up
  // later as a failure to start.
  if (const char* set = std::getenv("CHROMIUM"); set != nullptr && *set != 0) return set;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  // The name is the outer loop, so a "chromium" anywhere on PATH wins over a "chromium-browser" in
  // an earlier folder. An empty PATH entry stands for the current folder, as it does in a shell.
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::stringstream split(folders);
    std::string folder;
    while (std::getline(split, folder, ':')) {
      std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

// Either ran is true and dom is not empty, or ran is false and why says what went wrong. The
// network log and the screenshot can be empty even when ran is true, so their readers must cope
// with that.
struct loaded_s {
  bool ran = false;
  std::string why;  // when it did not
  std::string dom;
  std::string net_log;
  std::string png;
};

// Opens `page` once in a browser of its own, networking off (no name
// resolves), for its DOM, its network log and a 1280 x 720 screenshot.
loaded_s Load(const std::string& page) {
  loaded_s loaded;
  std::string chromium = Find_chromium();
  if (chromium.empty()) {
    loaded.why = "no chromium on PATH (setup.sh installs Debian's; or set CHROMIUM)";
    return loaded;
  }
  std::error_code error;
  std::string folder = (std::filesystem::temp_directory_path(error) / "postprof-html-XXXXXX").string();
  // mkdtemp replaces the X's in place, so folder holds the real name afterwards. A folder for each
  // load keeps tests that run side by side from reading each other's output.
  if (error || mkdtemp(folder.data()) == nullptr) {
    loaded.why = "no scratch folder";
    return loaded;
  }
  std::string page_path = folder + "/page.html", dom_path = folder + "/dom.html";
  std::string err_path = folder + "/chromium.err";
  {
    // The inner scope closes the stream, so the whole page is on disk before the browser is
    // started.
    std::ofstream out(page_path, std::ios::binary);
    out << page;
  }
  std::filesystem::create_directory(folder + "/profile");
  // --dump-dom prints the DOM after parsing to standard output, which is redirected to a file
  // below. The resolver rule makes each host lookup fail while the attempt is still written to the
  // net log, so a page that tries to fetch is noticed without reaching anything.
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + folder + "/profile",
                                   "--host-resolver-rules=MAP * ~NOTFOUND",
                                   "--log-net-log=" + folder + "/net.json",
                                   "--window-size=1280,720",
                                   "--screenshot=" + folder + "/shot.png",
                                   "--dump-dom"};
  // the sandbox refuses to start as root; users are not
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("file://" + page_path);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete before this loop: a later
  // push_back could move the strings and leave the pointers dangling. posix_spawn finds the end by
  // the null pointer.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, dom_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error goes to a file of its own, as the browser's messages would otherwise be mixed
  // into the DOM. It is read only to explain a failure.
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and doesn't promise to set errno, hence
  // strerror(failed) below.
  int failed = posix_spawn(&pid, chromium.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // Waits for the browser to exit so that its output files are finished before they are read. If
  // it never started there is nothing to wait for, and status stays 0.
  if (failed == 0) waitpid(pid, &status, 0);
  // The three results are read into memory even after a failure, and before the scratch folder is
  // removed.
  loaded.dom = Slurp(dom_path);
  loaded.net_log = Slurp(folder + "/net.json");
  loaded.png = Slurp(folder + "/shot.png");
  if (failed != 0)
    loaded.why = "cannot start " + chromium + ": " + std::strerror(failed);
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || loaded.dom.empty())
    loaded.why = chromium + " failed (status " + std::to_string(status) + "): " + Slurp(err_path).substr(0, 2000);
  else
    loaded.ran = true;
  // POSTPROF_HTML_KEEP set: the page, its DOM and its screenshot stay, to be looked at
  if (std::getenv("POSTPROF_HTML_KEEP") == nullptr)
    std::filesystem::remove_all(folder, error);
  else
    std::fprintf(stderr, "kept %s\n", folder.c_str());
  return loaded;
}

// The URLs of requests the page made: the browser's own (component
// updates and the like, which fail with no name resolving) have no origin.
std::vector<std::string> Page_requests(const std::string& net_log) {
  // Goes through the log line by line, relying on each event being on one line. Requests are
  // returned in the log's order, with repeats kept, so an empty result means that no line named an
  // origin as initiator.
  std::vector<std::string> urls;
  std::stringstream lines(net_log);
  std::string line;
  while (std::getline(lines, line)) {
    size_t initiator = line.find("\"initiator\":\"");
    if (initiator == std::string::npos) continue;
    // 13 is the length of "initiator":" with its quotes and colon, and 14 that of the value
    // compared, closing quote included, so a longer value that merely starts the same isn't
    // skipped.
    if (line.compare(initiator + 13, 14, "not an origin\"") == 0) continue;
    size_t url = line.find("\"url\":\"");
    // A line with an origin but no URL still counts: its first 200 characters stand in for the
    // address, so the request shows up in the failure message and isn't lost.
    urls.push_back(url == std::string::npos ? line.substr(0, 200) : line.substr(url + 7, line.find('"', url + 7) - url - 7));
  }
  return urls;
}

// ---------------------------------------------------------------- the screenshot

struct image_s {
  // Set last of all, so it is true only when every row was decoded. Width and height may already
  // be filled in when it is false; pixels then stays empty. Pixels are stored row by row from the
  // top.
  bool read = false;
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB
};

// The caller must make sure that four bytes follow `at`. Each byte goes through unsigned char
// first, since a plain char may be signed and 0xff would then fill the upper bits with ones. Bytes
// 00 00 05 00 give 1280.
uint32_t Big_endian(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// An 8-bit RGB or RGBA PNG, not interlaced (what Chromium writes), into pixels.
image_s Decode_png(const std::string& png) {
  image_s image;
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return image;
  std::string data;
  // These starting values are ones the check after the loop refuses, so data without an IHDR chunk
  // is never decoded.
  uint32_t depth = 0, colour_type = 0, interlace = 1;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so it takes 12
  // bytes more than its data. The checksum is stepped over without being compared.
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t length = Big_endian(png, at);
    std::string type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) return image;
    if (type == "IHDR") {
      image.width = Big_endian(png, at + 8);
      image.height = Big_endian(png, at + 12);
      depth = static_cast<unsigned char>(png[at + 16]);
      colour_type = static_cast<unsigned char>(png[at + 17]);
      interlace = static_cast<unsigned char>(png[at + 20]);
    } else if (type == "IDAT") {
      // An image may be split over several IDAT chunks that together form one zlib stream, so they
      // have to be joined before unpacking.
      data.append(png, at + 8, length);
    }
    at += 12 + length;
  }
  size_t channels = colour_type == 6 ? 4 : colour_type == 2 ? 3 : 0;
  if (depth != 8 || channels == 0 || interlace != 0 || image.width == 0) return image;
  size_t stride = image.width * channels;
  // Each row has one filter byte in front of its pixels. A 1280 x 720 RGBA image has a stride of
  // 5120 and unpacks to 5121 * 720 = 3,687,120 bytes; any other size is refused below.
  std::vector<unsigned char> raw((stride + 1) * image.height);
  uLongf size = raw.size();
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()) != Z_OK ||
      size != raw.size())
    return image;
  // The row above the first one counts as all zeros, as the PNG filters define it, so the first
  // row needs no case of its own.
  std::vector<unsigned char> previous(stride, 0), row(stride);
  for (uint32_t y = 0; y < image.height; ++y) {
    const unsigned char* line = &raw[y * (stride + 1)];
    for (size_t x = 0; x < stride; ++x) {
      // a is the same channel one pixel to the left, b the byte above and c the one above a. Left
      // of the first pixel, a and c are zero. They must come from rows already restored, not from
      // raw.
      int a = x >= channels ? row[x - channels] : 0, b = previous[x], c = x >= channels ? previous[x - channels] : 0;
      int value = line[1 + x];
      switch (line[0]) {
        case 1: value += a; break;
        case 2: value += b; break;
        case 3: value += (a + b) / 2; break;
        case 4: {
          // The Paeth filter: a + b - c is a guess, and whichever neighbour is nearest to it is
          // added, ties going to a, then b. With a = 10, b = 20, c = 12 the guess is 18, the
          // distances are 8, 2 and 6, and b is taken.
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          value += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: break;
      }
      // Filters work modulo 256, which the cast does: 200 + 100 = 300 is stored as 44.
      row[x] = static_cast<unsigned char>(value);
    }
    for (uint32_t x = 0; x < image.width; ++x)
      image.pixels.push_back(static_cast<uint32_t>(row[x * channels]) << 16 | row[x * channels + 1] << 8 |
                             row[x * channels + 2]);
    previous = row;
  }
  image.read = true;
  return image;
}

// How far apart two colours look, roughly ("redmean": red and blue weighed by the mean red).
double Colour_distance(uint32_t a, uint32_t b) {
  double r = ((a >> 16) + (b >> 16)) / 2.0;
  // One side is made a double before subtracting, because the channels are unsigned and a darker
  // first colour would wrap round to a huge number. Red is taken as all bits above 16, so both
  // colours must have an empty top byte. Black against white comes to about 765.
  double dr = static_cast<double>(a >> 16) - (b >> 16), dg = static_cast<double>(a >> 8 & 0xff) - (b >> 8 & 0xff),
         db = static_cast<double>(a & 0xff) - (b & 0xff);
  return std::sqrt((2 + r / 256) * dr * dr + 4 * dg * dg + (2 + (255 - r) / 256) * db * db);
}

// ---------------------------------------------------------------- reading the DOM

// Each start tag that begins with `prefix`, whole.
std::vector<std::string> Tags(const std::string& dom, const std::string& prefix, size_t from = 0,
                              size_t to = std::string::npos) {
  std::vector<std::string> tags;
  // The prefix is matched as plain text, so "<b" would also find "<body"; callers write enough of
  // the tag to tell them apart, with attributes in the page's order. A tag ends at the first ">",
  // so one inside an attribute's value would cut it short. `to` limits where a tag may begin, not
  // where it ends.
  for (size_t at = dom.find(prefix, from); at != std::string::npos && at < to; at = dom.find(prefix, at + 1))
    tags.push_back(dom.substr(at, dom.find('>', at) - at + 1));
  return tags;
}

std::string Attribute(const std::string& tag, const std::string& name) {
  // The leading space keeps "x" from matching inside an attribute such as data-x. The 3 added
  // below covers that space, the equals sign and the opening quote. A missing attribute and an
  // empty one both give "".
  size_t at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return tag.substr(at, tag.find('"', at) - at);
}

double Number(const std::string& tag, const std::string& name) {
  std::string value = Attribute(tag, name);
  // A missing attribute becomes NAN, which fails every comparison, so a check on it fails where a
  // zero might have passed unnoticed.
  return value.empty() ? NAN : std::strtod(value.c_str(), nullptr);
}

// Text as the browser serializes it.
std::string As_serialized(const std::string& text) {
  // For text between tags only. Quotes stay as they are, because the browser escapes them in
  // attribute values but not in text.
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out.push_back(c);
  }
  return out;
}

// An element's text, markup taken out and the usual entities read.
std::string Text_of(const std::string& dom, const std::string& opening) {
  size_t at = dom.find(opening);
  if (at == std::string::npos) return "";
  at = dom.find('>', at) + 1;
  // The element is taken to end at the first "</p>", so this only suits paragraphs.
  std::string inner = dom.substr(at, dom.find("</p>", at) - at), text;
  // Tags are taken out before entities are read. The other way round, an escaped "&lt;b&gt;" would
  // turn into a tag and vanish from the text.
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '<') {
      i = inner.find('>', i);
      continue;
    }
    text.push_back(inner[i]);
  }
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    bool entity = false;
    // Each entity is read once and then stepped over, so "&amp;lt;" gives "&lt;" and not "<". A
    // non-breaking space becomes an ordinary one so that expected phrases can be written with
    // plain spaces.
    for (auto [name, character] : {std::pair{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&nbsp;", ' '}}) {
      if (text.compare(i, std::strlen(name), name) == 0) {
        plain.push_back(character);
        i += std::strlen(name) - 1;
        entity = true;
        break;
      }
    }
    if (!entity) plain.push_back(text[i]);
  }
  return plain;
}

std::string Section(const std::string& dom, const std::string& id) {
  // Runs from the section's opening tag to the first "</section>", so it relies on sections not
  // being nested. A missing section gives "", which the test uses to show that a page has no
  // figures.
  size_t at = dom.find("<section id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  return dom.substr(at, dom.find("</section>", at) - at);
}

// A section's panels, one a run, in order; the whole section when alone.
std::vector<std::string> Panels(const std::string& section, size_t runs) {
  if (runs == 1) return {section};
  std::vector<std::string> panels;
  // Each piece runs from one panel's opening tag to the next, the last one to the section's end.
  // The caller pairs panel number with run number, so the page must draw them in the order it was
  // given the runs.
  for (size_t at = section.find("<div class=\"panel\">"); at != std::string::npos;) {
    size_t next = section.find("<div class=\"panel\">", at + 1);
    panels.push_back(section.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return panels;
}

std::string Page_of(const std::vector<const profile_s*>& runs) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  bool written = Write_html(out, runs);
  // open_memstream settles buffer and size only on a flush or close, so this has to come before
  // the string is made. The buffer is malloc'd memory that belongs to the caller, hence the free.
  std::fclose(out);
  std::string page(buffer, size);
  std::free(buffer);
  // EXPECT and not ASSERT, because gtest's ASSERT returns without a value and this function has to
  // return the page.
  EXPECT_TRUE(written);
  return page;
}

std::string Whole_percent(double share) {
  char text[16];
  std::snprintf(text, sizeof text, "%.0f%%", share * 100);
  return text;
}

// ---------------------------------------------------------------- the pages

struct page_case_s {
  // Also the test's name in gtest, so it may hold only letters, digits and underscores and must
  // differ from the other cases.
  const char* name;
  // A function and not the runs themselves, so a large case is built only when its own test runs.
  std::function<std::vector<profile_s>()> runs;
  // what the page's sentence must say, worked out from the runs here
  std::function<std::vector<std::string>(const std::vector<profile_s>&)> sentence;
  bool figures;  // guards, threads and a timeline are drawn
  uint32_t first_colour;  // what the first screenful must show of a figure: the
                          // heaviest guard's swatch, or a comparison's waiting
  std::vector<std::string> hover;  // what the timeline's first slice tells on hover
};

double Thread_time(const profile_s& profile) {
  double total = 0;
  for (const thread_row_s& thread : profile.threads) total += thread.region_ns;
  return total;
}

// Taken from the thread rows and not from totals. The comparison case overwrites only the rows, so
// the two differ there, and the page's sentence is expected to follow the rows.
double Thread_wait(const profile_s& profile) {
  double total = 0;
  for (const thread_row_s& thread : profile.threads) total += thread.wait_ns;
  return total;
}

std::string Count(uint64_t count) {
  std::string digits = std::to_string(count), out;
  for (size_t at = 0; at < digits.size(); ++at) {
    // A comma goes before a digit when the number of digits still to come is a multiple of three:
    // for 32000 that is at = 2, with three left, giving 32,000. The at > 0 keeps 500 from becoming
    // ",500".
    if (at > 0 && (digits.size() - at) % 3 == 0) out.push_back(',');
    out.push_back(digits[at]);
  }
  return out;
}

std::string Seconds(double ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", ns / 1e9);
  return text;
}

const page_case_s PAGES[] = {
    {"critpost",
     [] { return std::vector<profile_s>{Critpost_like(8, 1.4e9)}; },
     [](const std::vector<profile_s>& runs) {
       const profile_s& run = runs[0];
       // Gives 52, the hold time that Critpost_like multiplied by the acquisitions. lround below
       // removes any fraction left by floating point.
       double hold = run.guards[0].counts.hold_ns / static_cast<double>(run.guards[0].counts.acquisitions);
       return std::vector<std::string>{
           "Threads spent " + Whole_percent(Thread_wait(run) / Thread_time(run)) +
           " of their time waiting for one critical section held " + std::to_string(std::lround(hold)) +
           " ns at a time."};
     },
     true, 0x1f63b5,
     {"thread 0 · critical (unnamed)", "Send_msg at critpost/critpost.cpp:21", "waited 180 ns, held 52 ns"}},
    {"lockpost_15_locks",
     [] { return std::vector<profile_s>{Lockpost_like(15, 15, 0.34e9, 0.33)}; },
     [](const std::vector<profile_s>& runs) {
       const profile_s& run = runs[0];
       // Lock 0 was given 0.41 of the waiting, so this must read as 41% on the page. Its 60 ns is
       // the hold time that Lockpost_like gives to lock 0 alone.
       double busiest = run.guards[0].counts.wait_ns / run.totals.wait_ns;
       return std::vector<std::string>{
           Whole_percent(Thread_wait(run) / Thread_time(run)) + " of their time waiting for 15 locks",
           "the busiest, " + run.guards[0].name + ", had " + Whole_percent(busiest) +
               " of the waiting and was held 60 ns at a time."};
     },
     true, 0x1f63b5, {}},
    {"comparison",
     // 6.07 s against 2.28 s of thread time, 3.33 s of the 3.79 s difference waiting
     [] {
       // Four threads of 1.5175 s make 6.07 s, and four of 0.57 s make 2.28 s. Setting the waits
       // to 1.0 s and 0.1675 s each gives 4.00 - 0.67 = 3.33 s of extra waiting. Only the thread
       // rows are changed; guards, totals and window stay as made.
       profile_s critpost = Critpost_like(4, 1.5175e9);
       for (thread_row_s& thread : critpost.threads) thread.wait_ns = 1.0e9;
       profile_s lockpost = Lockpost_like(4, 4, 0.57e9, 0.3);
       for (thread_row_s& thread : lockpost.threads) thread.wait_ns = 0.1675e9;
       return std::vector<profile_s>{lockpost, critpost};
     },
     [](const std::vector<profile_s>& runs) {
       // The page calls its first run A and its second B. The runs are passed as lockpost,
       // critpost, so B is runs[1], and the letters here are not the page's.
       double a = Thread_time(runs[1]), b = Thread_time(runs[0]);
       return std::vector<std::string>{"B (critpost 4 500000) spent " + Seconds(a),
                                       "against " + Seconds(b) + " for A (lockpost 4 500000)",
                                       Seconds(Thread_wait(runs[1]) - Thread_wait(runs[0])) + " of the " +
                                           Seconds(a - b) + " difference is waiting"};
     },
     true, 0xe8a33c, {}},
    {"thirty_two_thousand_threads",
     [] { return std::vector<profile_s>{Many_threads()}; },
     [](const std::vector<profile_s>& runs) {
       return std::vector<std::string>{"waiting for 32,000 locks; the busiest, " + runs[0].guards[0].name};
     },
     true, 0x1f63b5, {}},
    {"nothing_measured",
     [] { return std::vector<profile_s>{Nothing_measured()}; },
     [](const std::vector<profile_s>& runs) {
       return std::vector<std::string>{"Nothing was measured: " + runs[0].nothing + "."};
     },
     false, 0, {}},
    {"names_made_of_markup",
     [] { return std::vector<profile_s>{Hostile_names()}; },
     [](const std::vector<profile_s>& runs) {
       // The name is compared unescaped, because Text_of has already turned the entities back. The
       // hover texts below go through As_serialized since they are looked up in the raw DOM.
       return std::vector<std::string>{"for one critical section, " + runs[0].guards[0].name + ", held"};
     },
     true, 0x1f63b5,
     {As_serialized(HOSTILE_THREAD) + " · " + As_serialized(HOSTILE_GUARD),
      As_serialized(HOSTILE_FUNCTION) + " at " + As_serialized(HOSTILE_FILE) + ":21"}},
};

// gtest finds this by the argument's type and prints the name with a failing case; without it, it
// would dump the object's bytes.
void PrintTo(const page_case_s& page_case, std::ostream* out_p) { *out_p << page_case.name; }

class HtmlPageTest : public testing::TestWithParam<page_case_s> {};

INSTANTIATE_TEST_SUITE_P(Pages, HtmlPageTest, testing::ValuesIn(PAGES),
                         [](const testing::TestParamInfo<page_case_s>& info) { return info.param.name; });

// Checks go from cheap to costly: the page's own text, then one browser load, then its sentence
// and screenshot, then each section of the DOM. The ASSERT lines stop where the later checks would
// have nothing sound to read.
TEST_P(HtmlPageTest, TheBrowserShowsTheFiguresWithTheRightNumbersAndFetchesNothing) {
  const page_case_s& page_case = GetParam();
  std::vector<profile_s> runs = page_case.runs();
  std::vector<const profile_s*> pointers;
  // The pointers lead into runs, so runs must not grow or move from here on.
  for (const profile_s& run : runs) pointers.push_back(&run);
  std::string page = Page_of(pointers);
  // Stricter than a check for fetches: the addresses may not appear anywhere in the page, not even
  // as plain text.
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_LT(page.size(), 3u << 20) << "a page of a few MB at most";

  loaded_s loaded = Load(page);
  ASSERT_TRUE(loaded.ran) << loaded.why;
  const std::string& dom = loaded.dom;
  EXPECT_EQ(Page_requests(loaded.net_log), std::vector<std::string>{});
  // the program's text stays text: nothing of it became an element
  EXPECT_EQ(Tags(dom, "<script").size(), 0u);
  EXPECT_EQ(Tags(dom, "<b>&amp;").size() + Tags(dom, "<main").size(), 0u);

  std::string sentence = Text_of(dom, "<p class=\"summary\" id=\"sentence\"");
  for (const std::string& part : page_case.sentence(runs)) EXPECT_NE(sentence.find(part), std::string::npos)
      << "\"" << part << "\" not in \"" << sentence << "\"";

  image_s shot = Decode_png(loaded.png);
  ASSERT_TRUE(shot.read) << "the screenshot is not a PNG this test reads";
  EXPECT_EQ(shot.width, 1280u);
  EXPECT_EQ(shot.height, 720u);
  // Counts distinct colours over the whole screenshot. An empty page would have very few, while
  // drawn text and figures bring many shades.
  std::set<uint32_t> colours(shot.pixels.begin(), shot.pixels.end());
  EXPECT_GT(colours.size(), 20u) << "a blank screenshot";

  // A page without figures must lack the guards section and the bars altogether. The return also
  // matters because the checks below read guards[0], which such a run doesn't have.
  if (!page_case.figures) {
    EXPECT_EQ(Section(dom, "guards"), "");
    EXPECT_EQ(Tags(dom, "<g class=\"thread-bar\"").size(), 0u);
    return;
  }
  EXPECT_TRUE(colours.count(page_case.first_colour)) << "the first screenful shows no figure";

  // each guard's colour: a dozen told apart from each other, any further from its neighbours
  std::vector<uint32_t> palette;
  // Reads the colours from the style rules .c0, .c1 and so on, until a number is missing. Each
  // step looks for the number equal to the palette's new size, onwards from the last match, so the
  // rules must stand in order. The "{" keeps .c1 from matching .c10.
  for (size_t at = dom.find(".c0{fill:#"); at != std::string::npos;
       at = dom.find(".c" + std::to_string(palette.size()) + "{fill:#", at))
    palette.push_back(static_cast<uint32_t>(std::strtoul(dom.substr(dom.find('#', at) + 1, 6).c_str(), nullptr, 16)));
  EXPECT_EQ(std::set<uint32_t>(palette.begin(), palette.end()).size(), palette.size());
  for (size_t a = 0; a < palette.size(); ++a)
    for (size_t b = a + 1; b < palette.size() && (b < 12 || b == a + 1); ++b)
      EXPECT_GT(Colour_distance(palette[a], palette[b]), 120) << std::hex << palette[a] << " " << palette[b];

  // every guard the page names, by its name; folded ones at least in the line that folds them
  std::string guards = Section(dom, "guards");
  for (const profile_s& run : runs)
    for (size_t guard = 0; guard < std::min(run.guards.size(), HTML_GUARD_ROWS + HTML_FOLDED_NAMES); ++guard)
      EXPECT_NE(guards.find(">" + As_serialized(run.guards[guard].name) + "<"), std::string::npos)
          << run.guards[guard].name;
  for (const profile_s& run : runs) {
    if (run.guards.size() > HTML_GUARD_ROWS) {
      EXPECT_NE(guards.find(Count(run.guards.size() - HTML_GUARD_ROWS) + " more guards"), std::string::npos);
    }
  }
  // the heaviest guard's sites, by function and file:line
  for (const profile_s& run : runs) {
    // Only the file's last path component is looked for, so the check holds however many folders
    // the page shows before it.
    for (const site_use_s& use : run.guards[0].sites) {
      const where_s& where = run.sites[use.site];
      std::string file = where.file.substr(where.file.rfind('/') + 1);
      EXPECT_NE(guards.find(As_serialized(where.function)), std::string::npos) << where.function;
      EXPECT_NE(guards.find(As_serialized(file) + ":" + std::to_string(where.line)), std::string::npos) << file;
    }
  }

  // each thread's bar: its shares, as computed here, within 0-100% and adding up to 100%,
  // and its three parts drawn to those shares on an axis the runs share
  std::string threads = Section(dom, "threads");
  std::vector<std::string> bars = Tags(threads, "<g class=\"thread-bar\"");
  size_t expected_bars = 0;
  // Up to HTML_THREAD_ROWS threads get a bar each. Beyond that the page is expected to draw
  // HTML_THREAD_TOP + 3 bars, and the line checked below counts all threads outside the top ones
  // as folded.
  for (const profile_s& run : runs)
    expected_bars += run.threads.size() <= HTML_THREAD_ROWS ? run.threads.size() : HTML_THREAD_TOP + 3;
  EXPECT_EQ(bars.size(), expected_bars);
  for (const profile_s& run : runs) {
    if (run.threads.size() > HTML_THREAD_ROWS) {
      EXPECT_NE(threads.find(Count(run.threads.size() - HTML_THREAD_TOP) + " more threads"), std::string::npos);
    }
  }
  // one time axis for every bar of every run: a bar's length over its region time is the same
  double per_ns = 0;
  std::vector<std::string> panels = Panels(threads, runs.size());
  for (size_t run = 0; run < runs.size(); ++run) {
    for (const std::string& bar : Tags(panels[run], "<g class=\"thread-bar\"")) {
      size_t at = panels[run].find(bar);
      // data-thread is an index into the run's threads, which lets each bar be checked against its
      // own row even when the page draws them in another order or leaves some out.
      const thread_row_s& thread = runs[run].threads[static_cast<size_t>(Number(bar, "data-thread"))];
      double waiting = Number(bar, "data-waiting"), holding = Number(bar, "data-holding"),
             rest = Number(bar, "data-rest");
      for (double share : {waiting, holding, rest}) {
        EXPECT_GE(share, 0);
        EXPECT_LE(share, 100);
      }
      EXPECT_NEAR(waiting + holding + rest, 100.0, 1e-9) << bar;
      EXPECT_NEAR(waiting, 100 * thread.wait_ns / thread.region_ns, 0.1) << bar;
      EXPECT_NEAR(holding, 100 * thread.hold_ns / thread.region_ns, 0.1) << bar;
      // Takes the rects between this bar's tag and the next "</g>", so a group nested inside a bar
      // would cut the search short. They must come in the order waiting, holding, rest.
      std::vector<std::string> parts = Tags(panels[run], "<rect", at, panels[run].find("</g>", at));
      ASSERT_EQ(parts.size(), 3u) << bar;
      double widths[3], length = 0;
      for (int part = 0; part < 3; ++part) length += widths[part] = Number(parts[part], "width");
      double shares[3] = {waiting, holding, rest};
      // The slack is 0.1% of the bar plus 0.02 units, as coordinates are written with limited
      // digits and a very narrow part would fail a purely relative limit.
      for (int part = 0; part < 3; ++part) EXPECT_NEAR(widths[part], length * shares[part] / 100, 0.001 * length + 0.02);
      if (per_ns == 0) per_ns = length / thread.region_ns;
      EXPECT_NEAR(length / thread.region_ns, per_ns, per_ns * 1e-3) << bar;
    }
  }

  // the wait distributions: every bar inside its plot, on the same axes in every run
  std::string waits = Section(dom, "waits");
  std::vector<std::string> plots = Tags(waits, "<svg class=\"waits\"");
  EXPECT_FALSE(plots.empty());
  std::set<std::string> axes;
  for (const std::string& svg : plots) {
    size_t at = waits.find(svg), end = waits.find("</svg>", at);
    // at(0) throws when a drawing has no plot area, which gtest reports as a failure; plain
    // indexing would be undefined.
    std::string plot = Tags(waits, "<rect class=\"plot\"", at, end).at(0);
    double x = Number(plot, "x"), y = Number(plot, "y"), width = Number(plot, "width"), height = Number(plot, "height");
    for (const std::string& bar : Tags(waits, "<rect class=\"c", at, end)) {
      EXPECT_GE(Number(bar, "x"), x - 1e-6) << bar;
      EXPECT_LE(Number(bar, "x") + Number(bar, "width"), x + width + 1e-6) << bar;
      EXPECT_GE(Number(bar, "y"), y - 1e-6) << bar;
      EXPECT_LE(Number(bar, "y") + Number(bar, "height"), y + height + 1e-6) << bar;
    }
    // an axis: its labels and where they stand
    std::string labels;
    for (const std::string& text : Tags(waits, "<text x=", at, end)) labels += text;
    // Equal axes fall together in the set, so a size of 1 below means that all drawings agree.
    axes.insert(labels);
  }
  if (runs.size() > 1) {
    EXPECT_EQ(axes.size(), 1u) << "the runs' wait distributions on axes of their own";
  }

  // the timeline: inside its axis, no more slices than a page draws, and what is left out, said
  std::string timeline = Section(dom, "timeline");
  std::vector<std::string> svgs = Tags(timeline, "<svg class=\"timeline\"");
  EXPECT_EQ(svgs.size(), runs.size());
  size_t drawn = 0;
  for (const std::string& svg : svgs) {
    size_t at = timeline.find(svg);
    size_t end = timeline.find("</svg>", at);
    double x0 = Number(svg, "data-x0"), x1 = Number(svg, "data-x1");
    // Without both attributes the numbers are NAN and this stops the test, since no slice could be
    // judged against such an axis.
    ASSERT_LT(x0, x1);
    for (const char* kind : {"<rect class=\"w ", "<rect class=\"h "}) {
      for (const std::string& slice : Tags(timeline, kind, at, end)) {
        double x = Number(slice, "x"), width = Number(slice, "width");
        EXPECT_GE(x, x0 - 1e-6) << slice;
        // A slice that runs past the window's end, as the made-up lanes allow, must have been
        // clipped to the axis. The right edge gets a little more slack than the left because x and
        // width are added.
        EXPECT_LE(x + width, x1 + 0.011) << slice;
        EXPECT_GT(width, 0) << slice;
      }
    }
    std::vector<std::string> slices = Tags(timeline, "<g><title>", at, end);
    drawn += slices.size();
    // The expected hover texts describe the first run's first slice, so the other timelines are
    // only counted.
    if (svg == svgs[0] && !slices.empty()) {
      size_t title = timeline.find(slices[0], at);
      std::string told = timeline.substr(title, timeline.find("</title>", title) - title);
      for (const std::string& part : page_case.hover)
        EXPECT_NE(told.find(part), std::string::npos) << part << " not in " << told;
    }
  }
  // The limit is for the page as a whole: drawn adds up the slices of all runs.
  EXPECT_LE(drawn, HTML_SLICES);
  EXPECT_GT(drawn, 0u);
  uint64_t in_window = 0;
  for (const profile_s& run : runs)
    for (const lane_s& lane : run.window.lanes) in_window += lane.slices.size();
  // The page must say so when it leaves slices out. The critpost case has about 6,350 slices, 8
  // lanes of some 794, one every 252 ns over 200,000 ns.
  if (drawn < in_window) {
    EXPECT_NE(timeline.find("left out"), std::string::npos);
  }
  for (const profile_s& run : runs) {
    if (run.window.lanes.size() > HTML_LANES) {
      EXPECT_NE(timeline.find(Count(HTML_LANES) + " of " + Count(run.window.lanes.size()) + " threads drawn"),
                std::string::npos);
    }
  }
}

// What the test's own eyes rest on: a page that does fetch is caught.
TEST(HtmlPage, ALoadFromTheNetworkIsSeen) {
  // The .invalid domain is reserved and never resolves, so the load fails but is still logged.
  // This shows that the empty list expected of the real pages comes from the pages and not from a
  // log that can't be read.
  loaded_s loaded = Load("<!DOCTYPE html><html><body><img src=\"http://example.invalid/a.png\"></body></html>");
  ASSERT_TRUE(loaded.ran) << loaded.why;
  EXPECT_EQ(Page_requests(loaded.net_log), std::vector<std::string>{"http://example.invalid/a.png"});
}

}  // namespace
