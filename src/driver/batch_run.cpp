// The run: the plan, then the pictures on a pool of threads, and what the user sees.
//
// The pool. A few worker threads (one for each job) take the plan's pictures in order,
// one at a time, each converting its picture on its own thread: pictures side by side
// keep the processors busy with less handing over than each picture split over
// threads. The last picture, which no other waits behind, is converted as dralk converts
// one, with the threads that the processors left idle by the others allow
// (thread_counts.h): a large picture at the end of a batch does not hold it up on one
// thread.
//
// What the user sees. Only the main thread writes to standard output and error: the
// workers hand it their lines, and it prints them, redraws the progress line on a
// terminal and takes the interrupts. Lines about a picture that failed or was damaged go
// to standard error; standard output has the lines asked for (--verbose, --dry-run).
//
// Interrupts. While pictures are converted, every thread holds the interrupt signals
// back (the workers and the conversions' helpers from their start, start_thread), so
// that none can end the process while another thread is between naming and renaming an
// output. The main thread looks for one each time it wakes, at least every few hundredths
// of a second; it then sets the stop flag, which each conversion in flight sees at its
// next piece of input or before its output takes its name, and abandons its output; no
// new picture is taken. Once the workers are done it prints the summary and ends the
// process as the signal would have. A picture waiting on a pipe that never delivers would
// hold that up for ever: a second interrupt ends the process at once. Before the
// conversions start, nothing has been written, and an interrupt ends the process as it
// ends any other.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "batch.h"
#include "batch_system.h"
#include "common/threads.h"
#include "convert.h"
#include "platform.h"
#include "thread_counts.h"

namespace dralk::batch {

namespace {

using clock = std::chrono::steady_clock;

// How often the main thread looks for interrupts, and redraws the progress.
constexpr auto poll_interval = std::chrono::milliseconds(50);
constexpr auto redraw_interval = std::chrono::milliseconds(200);

std::string decimal(double value, const char* unit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, unit);
  return text;
}

// "512 B", "3.4 MB", "1.2 GB", as rsync and pv count (powers of 1000).
std::string bytes_text(std::uint64_t n) {
  if (n < 1000) return std::to_string(n) + " B";
  static constexpr const char* units[] = {"kB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(n) / 1000;
  std::size_t u = 0;
  while (value >= 999.95 && u + 1 < std::size(units)) value /= 1000, ++u;
  return decimal(value, units[u]);
}

// "0:07", "12:34", "1:02:03".
std::string clock_text(double seconds) {
  const auto s = static_cast<unsigned long long>(std::max(0.0, seconds) + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
  return text;
}

std::string count_of(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

// "ends at pixel 1200 of 19200; 3 copies from outside".
std::string damage_text(const b1_damage& d) {
  std::vector<std::string> parts;
  if (d.written < d.pixels)
    parts.push_back("ends at pixel " + std::to_string(d.written) + " of " +
                    std::to_string(d.pixels));
  if (d.outside_copies != 0)
    parts.push_back(count_of(d.outside_copies, "copy from outside", "copies from outside"));
  if (d.tokens_past != 0)
    parts.push_back(
        count_of(d.tokens_past, "token past the last pixel", "tokens past the last pixel"));
  if (d.odd_byte) parts.push_back("an odd byte at the end");
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

// The two output streams, written by the main thread alone, with the progress line on
// standard error redrawn in place around the other lines.
class terminal {
 public:
  explicit terminal(bool progress) : progress_(progress) {}

  void out(std::string line) { held_.push_back({1, std::move(line)}); }
  void err(std::string line) { held_.push_back({2, std::move(line)}); }

  // Writes the lines held, each stream's in one piece, and then the progress line.
  void flush(const std::string& progress = {}) {
    std::string streams[2];
    for (auto& [stream, line] : held_) streams[stream - 1] += line + '\n';
    held_.clear();
    if (!streams[0].empty() || !streams[1].empty()) erase_progress();
    put(1, streams[0]);
    put(2, streams[1]);
    if (progress_ && !progress.empty()) {
      const std::size_t pad = shown_ > progress.size() ? shown_ - progress.size() : 0;
      put(2, '\r' + progress + std::string(pad, ' '));
      shown_ = progress.size();
    }
  }

  void erase_progress() {
    if (shown_ == 0) return;
    put(2, '\r' + std::string(shown_, ' ') + '\r');
    shown_ = 0;
  }

  // The interrupt that a broken pipe stands for, once a stream broke.
  int broken() const { return broken_; }

 private:
  void put(int stream, const std::string& text) {
    if (text.empty() || dead_[stream - 1]) return;
    const sys::written w = sys::write_out(stream, text);
    if (w == sys::written::ok) return;
    // Nobody reads it any more: as `find | head` does, the batch stops, unless the
    // signal of a broken pipe was ignored.
    dead_[stream - 1] = true;
    if (w == sys::written::broken_pipe && broken_ == 0) broken_ = sys::broken_pipe_interrupt();
  }

  struct line {
    int stream;
    std::string text;
  };
  bool progress_;
  std::vector<line> held_;
  std::size_t shown_ = 0;
  bool dead_[2] = {false, false};
  int broken_ = 0;
};

struct tally {
  std::size_t done = 0;  // converted, or checked
  std::size_t failed = 0;
  std::size_t damaged = 0;
  std::size_t stopped = 0;
};

// What the workers share with the main thread.
class batch_state {
 public:
  batch_state(const options& o, const std::vector<picture>& pictures)
      : options_(o), pictures_(pictures) {}

  // Converts the next picture; false where there is none, or the batch stops.
  bool take_one() {
    if (stop.load(std::memory_order_relaxed)) return false;
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= pictures_.size()) return false;
    convert(pictures_[i], i + 1 < pictures_.size());
    return true;
  }

  // A worker's life: pictures until there are none, or the batch stops.
  void work() {
    while (take_one()) {
    }
    const std::lock_guard lock(mutex_);
    if (--running_ == 0) changed_.notify_all();
  }

  // Counted before they start, so that none ends before the count is there; those that
  // could not be started are taken off.
  void count_workers(std::size_t n) {
    const std::lock_guard lock(mutex_);
    running_ = n;
  }
  void not_started(std::size_t n) {
    const std::lock_guard lock(mutex_);
    running_ -= n;
  }

  // Waits until there are lines to print, the workers are done, or the time is up;
  // hands over the lines, and whether the workers are done.
  bool wait(terminal& t, clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return !lines_.empty() || running_ == 0; });
    for (auto& [stream, text] : lines_)
      (stream == 1 ? t.out(std::move(text)) : t.err(std::move(text)));
    lines_.clear();
    return running_ == 0;
  }

  tally counts() {
    const std::lock_guard lock(mutex_);
    return tally_;
  }
  std::size_t finished() {
    const std::lock_guard lock(mutex_);
    return finished_;
  }

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bytes_read{0};

 private:
  void convert(const picture& p, bool others_waiting);
  bool make_output_directory(const std::string& output);
  void report(tally change, std::vector<std::pair<int, std::string>> lines);

  const options& options_;
  const std::vector<picture>& pictures_;
  std::atomic<std::size_t> next_{0};

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<std::pair<int, std::string>> lines_;
  tally tally_;
  std::size_t finished_ = 0;
  std::size_t running_ = 0;
  std::set<std::string> made_;  // output directories there for sure
};

bool batch_state::make_output_directory(const std::string& output) {
  std::size_t at = output.size();
  while (at > 0 && !sys::is_separator(output[at - 1])) --at;
  if (at == 0) return true;
  const std::string dir = output.substr(0, at);
  {
    const std::lock_guard lock(mutex_);
    if (made_.count(dir) != 0) return true;
  }
  if (!sys::make_directories(dir)) return false;
  const std::lock_guard lock(mutex_);
  made_.insert(dir);
  return true;
}

void batch_state::report(tally change, std::vector<std::pair<int, std::string>> lines) {
  const std::lock_guard lock(mutex_);
  tally_.done += change.done;
  tally_.failed += change.failed;
  tally_.damaged += change.damaged;
  tally_.stopped += change.stopped;
  ++finished_;
  if (lines.empty()) return;
  for (auto& l : lines) lines_.push_back(std::move(l));
  changed_.notify_all();
}

void batch_state::convert(const picture& p, bool others_waiting) {
  const options& o = options_;
  const bool writes = !o.check;
  std::vector<std::pair<int, std::string>> lines;
  const auto failed = [&](const std::string& reason) {
    lines.emplace_back(2, p.input + ": " + reason);
    report({0, 1, 0, 0}, std::move(lines));
  };
  if (writes && o.output_dir && !make_output_directory(p.output))
    return failed("cannot create " + p.output);
  std::optional<input_file> input = input_file::open(p.input);
  if (!input) return failed("cannot open");

  conversion_options how;
  how.pic = o.pic;
  how.write = writes;
  how.refuse_damaged = o.strict && writes;
  how.one_thread = others_waiting;
  if (p.regular && p.size >= b1_header_size) how.stream_size = p.size - b1_header_size;
  how.stop = &stop;
  how.bytes_read = &bytes_read;
  const conversion c = convert_input(*input, p.output, how);
  switch (c.what) {
    case conversion::done: {
      tally change{1, 0, 0, 0};
      if (c.damage.any()) {
        change.damaged = 1;
        lines.emplace_back(2, p.input + ": damaged: " + damage_text(c.damage));
      }
      if (o.verbose && writes) lines.emplace_back(1, p.input + " -> " + p.output);
      if (o.verbose && !writes && !c.damage.any()) lines.emplace_back(1, p.input + ": ok");
      return report(change, std::move(lines));
    }
    case conversion::damaged:
      lines.emplace_back(2, p.input + ": damaged: " + damage_text(c.damage));
      return report({0, 1, 1, 0}, std::move(lines));
    case conversion::stopped:
      return report({0, 0, 0, 1}, {});
    case conversion::unreadable:
      return failed("cannot open");
    case conversion::not_b1:
      return failed("not a b1 picture");
    case conversion::too_large:
      return failed("too large");
    case conversion::out_of_memory:
      return failed("out of memory");
    case conversion::create_error:
      return failed("cannot create " + p.output);
    case conversion::write_error:
      return failed("write error on " + p.output);
  }
}

struct summary_line {
  const options& o;
  const plan& p;
  tally t;
  bool interrupted;
  std::uint64_t bytes;
  double seconds;

  std::string text() const {
    const std::size_t planned = p.to_convert.size();
    std::vector<std::string> parts;
    if (o.dry_run)
      parts.push_back(std::to_string(planned) + " to convert");
    else
      parts.push_back(std::to_string(t.done) + (o.check ? " checked" : " converted"));
    if (!p.up_to_date.empty()) parts.push_back(std::to_string(p.up_to_date.size()) + " up to date");
    parts.push_back(std::to_string(p.failures.size() + t.failed) + " failed");
    if (!o.dry_run) parts.push_back(std::to_string(t.damaged) + " damaged");
    if (interrupted) {
      const std::size_t left = planned - (t.done + t.failed);
      parts.push_back(std::to_string(left) + (o.check ? " not checked" : " not converted"));
    }
    std::string line = interrupted ? "interrupted: " : "";
    for (const std::string& part : parts) line += part + ", ";
    return line + bytes_text(bytes) + " in " + decimal(seconds, "s");
  }
};

std::uint64_t total_size(const std::vector<picture>& pictures) {
  std::uint64_t total = 0;
  for (const picture& p : pictures) total += p.size;
  return total;
}

std::string progress_text(std::size_t done, std::size_t total, std::uint64_t bytes,
                          std::uint64_t total_bytes, double seconds) {
  std::string text = std::to_string(done) + '/' + std::to_string(total) + " pictures  " +
                     bytes_text(bytes) + " of " + bytes_text(std::max(bytes, total_bytes));
  if (seconds > 0.2 && bytes > 0) {
    const double rate = static_cast<double>(bytes) / seconds;
    text += "  " + bytes_text(static_cast<std::uint64_t>(rate)) + "/s";
    if (total_bytes > bytes)
      text += "  " + clock_text(static_cast<double>(total_bytes - bytes) / rate) + " left";
  }
  return text;
}

// The conversions, on the pool; returns the tally and the interrupt that stopped them,
// if one did.
std::pair<tally, int> convert_all(const options& o, const plan& p, terminal& term,
                                  std::uint64_t& bytes) {
  // From here on an interrupt must not end the process while an output is being named.
  sys::hold_interrupts();
  batch_state state(o, p.to_convert);
  const bool progress = !o.quiet;
  const std::uint64_t total_bytes = total_size(p.to_convert);
  const auto start = clock::now();
  const auto progress_now = [&] {
    if (!progress) return std::string();
    return progress_text(state.finished(), p.to_convert.size(), state.bytes_read.load(),
                         total_bytes, std::chrono::duration<double>(clock::now() - start).count());
  };
  term.flush(progress_now());  // the plan's lines, and the progress from nothing done

  const std::size_t wanted =
      std::min<std::size_t>(o.jobs != 0 ? o.jobs : usable_processors(), p.to_convert.size());
  std::vector<std::thread> workers;
  state.count_workers(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      workers.push_back(start_thread([&state] { state.work(); }));
    } catch (const std::system_error&) {
      break;  // as many as the system gives
    }
  }
  state.not_started(wanted - workers.size());
  int interrupted = 0;
  auto next_redraw = clock::now() + redraw_interval;
  for (bool done = false; !done;) {
    if (workers.empty()) {
      // No thread to be had: the pictures one after the other on this one, which looks
      // for interrupts between them.
      done = !state.take_one();
      state.wait(term, clock::now());
    } else {
      done = state.wait(term, clock::now() + poll_interval);
    }
    int signal = sys::take_interrupt();
    // A write into a broken pipe raises its signal in this thread: that one is no
    // interrupt from outside.
    if (term.broken() != 0 && signal == term.broken()) signal = 0;
    const bool closed = interrupted == 0 && term.broken() != 0;
    if (interrupted != 0 && signal != 0) sys::die_of(signal);  // the second: at once
    if (interrupted == 0 && (signal != 0 || closed)) {
      interrupted = signal != 0 ? signal : term.broken();
      state.stop = true;
      term.err(signal != 0 ? "dralk-batch: interrupted; stopping the pictures in flight"
                             " (interrupt again to end at once)"
                           : "dralk-batch: output closed; stopping the pictures in flight");
    }
    const auto now = clock::now();
    if (done || now >= next_redraw || interrupted != 0) {
      term.flush(progress_now());
      next_redraw = now + redraw_interval;
    } else {
      term.flush();
    }
  }
  for (std::thread& w : workers) w.join();
  bytes = state.bytes_read.load();
  return {state.counts(), interrupted};
}

}  // namespace

int run(const std::vector<std::string>& args) {
  const auto start = clock::now();
  const command_line c = parse_command_line(args);
  switch (c.what) {
    case command_line::help:
      return sys::write_out(1, help_text) == sys::written::ok ? 0 : 1;
    case command_line::version:
      return sys::write_out(1, version_text) == sys::written::ok ? 0 : 1;
    case command_line::usage_error:
      sys::write_out(2, "dralk-batch: " + c.error + '\n');
      sys::write_out(2, usage_text);
      return 2;
    case command_line::convert:
      break;
  }
  const options& o = c.given;
  // The outputs are made on several threads at once, and the interrupts are taken here.
  platform::leave_interrupts_to_caller();
  platform::use_utf8_names();

  const plan p = make_plan(o, sys::read_standard_input);
  const bool progress = !o.quiet && !o.dry_run && sys::error_is_terminal();
  terminal term(progress);
  for (const std::string& failure : p.failures) term.err(failure);
  if (o.verbose)
    for (const picture& skipped : p.up_to_date) term.out(skipped.input + ": up to date");

  tally t;
  int interrupted = 0;
  std::uint64_t bytes = 0;
  if (o.dry_run) {
    for (const picture& each : p.to_convert) term.out(each.input + " -> " + each.output);
    bytes = total_size(p.to_convert);
  } else if (!p.to_convert.empty()) {
    std::tie(t, interrupted) = convert_all(o, p, term, bytes);
  }
  term.erase_progress();
  if (!o.quiet) {
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    term.err(summary_line{o, p, t, interrupted != 0, bytes, seconds}.text());
  }
  term.flush();
  if (interrupted != 0) sys::die_of(interrupted);
  const bool failed = !p.failures.empty() || t.failed != 0 || (o.check && t.damaged != 0);
  return failed ? 1 : 0;
}

}  // namespace dralk::batch
