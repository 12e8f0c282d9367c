// dralk-batch: a whole collection in one process. Its command line (batch_options.cpp);
// the plan of what to convert, made from a walk of the paths before anything is written,
// with its check for outputs that two inputs would write (batch_plan.cpp); and the run,
// on a pool of threads, with the progress, the report of each picture, the summary and
// the interrupts (batch_run.cpp). Each picture is converted by the code that dralk runs
// (convert.h), so the bytes are dralk's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dralk::batch {

struct options {
  bool pic = false;
  unsigned jobs = 0;  // pictures converted at once; 0: as many as processors to run on
  bool update = false;
  bool dry_run = false;
  bool check = false;
  bool strict = false;
  bool quiet = false;
  bool verbose = false;
  bool null = false;  // the paths read from standard input end in NUL, not newline
  std::optional<std::string> output_dir;
  std::vector<std::string> paths;  // "-": read from standard input
};

struct command_line {
  enum action { convert, help, version, usage_error };
  action what = convert;
  options given;
  std::string error;  // what was wrong, for a usage error
};

command_line parse_command_line(const std::vector<std::string>& args);
extern const std::string_view usage_text;  // the usage line and where to find more
extern const std::string_view help_text;
extern const std::string_view version_text;

// The output's name for an input's: a final ".b1" in any letter case replaced by
// ".bmp" or ".pic", which any other name gets appended; nothing else is cut.
std::string output_name(std::string_view input_name, bool pic);

struct picture {
  std::string input;
  std::string output;
  std::uint64_t size = 0;  // of the input, where the walk found it a regular file
  bool regular = false;
};

struct plan {
  std::vector<picture> to_convert;    // in the order found
  std::vector<picture> up_to_date;    // left out by --update
  std::vector<std::string> failures;  // "PATH: reason" for each that cannot be converted
};

// Walks the paths, the directories among them recursively, and finds each picture's
// output; `read_list` gives standard input, for "-". Nothing is written.
plan make_plan(const options& o, const std::function<std::string()>& read_list);

// The whole run, from the arguments (without the program's name) to the exit status;
// an interrupt ends the process as the signal would, after the summary.
int run(const std::vector<std::string>& args);

}  // namespace dralk::batch
