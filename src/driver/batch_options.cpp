// The command line, as GNU tools read theirs: options anywhere before "--", short ones
// bundled (-pv, -j4, -oDIR), long ones by any unambiguous beginning (--verb), their
// values given after "=" or as the next argument. "-" is a path.
#include <algorithm>
#include <charconv>

#include "batch.h"

namespace dralk::batch {

const std::string_view usage_text =
    "Usage: dralk-batch [OPTION]... PATH...\n"
    "Try 'dralk-batch --help' for more information.\n";

const std::string_view help_text =
    "Usage: dralk-batch [OPTION]... PATH...\n"
    "Convert b1 pictures to BMP (or PIC), each output beside its input.\n"
    "\n"
    "A PATH is a picture file (any name) or a directory, searched recursively for\n"
    "files whose name ends in .b1 in any letter case; - reads the paths from standard\n"
    "input, one a line. The output of DIR/NAME.b1 is DIR/NAME.bmp (or .pic).\n"
    "\n"
    "  -p, --pic             write PIC instead of BMP\n"
    "  -o, --output-dir=DIR  write under DIR instead, mirroring each picture's path\n"
    "                        below the PATH it was found under\n"
    "  -j, --jobs=N          convert N pictures at once (default: one for each\n"
    "                        processor this process may use)\n"
    "  -u, --update          skip a picture whose output exists and is not older\n"
    "                        than its input\n"
    "  -n, --dry-run         print each input and the output it would write;\n"
    "                        write nothing\n"
    "      --check           decode every picture, write nothing, report the\n"
    "                        damaged ones\n"
    "      --strict          a damaged picture fails and gets no output\n"
    "  -0, --null            the paths on standard input end in NUL, not newline\n"
    "  -q, --quiet           no progress and no summary\n"
    "  -v, --verbose         one line for every picture\n"
    "  -h, --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "\n"
    "Exit status: 0 if every picture converted (with --check: none is damaged);\n"
    "1 if any failed or collided, or was damaged under --check or --strict;\n"
    "2 for a usage error.\n";

const std::string_view version_text = "dralk-batch " DRALK_VERSION "\n";

std::string output_name(std::string_view input_name, bool pic) {
  const std::string_view extension = pic ? ".pic" : ".bmp";
  const std::size_t n = input_name.size();
  // The length test comes first so that n - 3 cannot wrap below zero. A bare ".b1" passes and
  // becomes ".bmp", "x.B1" gives "x.bmp", and "x.jpg" keeps its ending as "x.jpg.bmp".
  const bool b1 = n >= 3 && input_name[n - 3] == '.' &&
                  (input_name[n - 2] == 'b' || input_name[n - 2] == 'B') &&
                  input_name[n - 1] == '1';
  std::string name(input_name.substr(0, b1 ? n - 3 : n));
  name += extension;
  return name;
}

namespace {

enum class option_id { flag, output_dir, jobs, help, version };

struct option_entry {
  std::string_view name;  // long
  char letter;            // short, or 0
  option_id id;
  // Set in the entries whose id is flag and null in the others; take() goes through it without a
  // test, so a new flag entry must fill it in.
  bool options::*flag = nullptr;  // what a flag sets
};

// Long names are matched by their beginnings, so a new entry can make a shortening ambiguous that
// worked before: "--verb" finds verbose, but "--ver" fits version too.
constexpr option_entry option_table[] = {
    {"pic", 'p', option_id::flag, &options::pic},
    {"output-dir", 'o', option_id::output_dir},
    {"jobs", 'j', option_id::jobs},
    {"update", 'u', option_id::flag, &options::update},
    {"dry-run", 'n', option_id::flag, &options::dry_run},
    {"check", 0, option_id::flag, &options::check},
    {"strict", 0, option_id::flag, &options::strict},
    {"null", '0', option_id::flag, &options::null},
    {"quiet", 'q', option_id::flag, &options::quiet},
    {"verbose", 'v', option_id::flag, &options::verbose},
    {"help", 'h', option_id::help},
    {"version", 0, option_id::version},
};

// The parser asks this before it uses up an argument as a value, so a new option with a value
// needs adding here as well as in take().
bool takes_value(const option_entry& entry) {
  return entry.id == option_id::output_dir || entry.id == option_id::jobs;
}

// The option a long name stands for: its own, or the one it is the beginning of.
const option_entry* long_option(std::string_view name, std::string& error) {
  const option_entry* found = nullptr;
  for (const option_entry& o : option_table) {
    if (o.name == name) return &o;
    // substr stops at the end of the entry's name, so a longer input simply differs. An empty
    // name, as in "--=x", begins every entry and is ambiguous at the second.
    if (o.name.substr(0, name.size()) == name) {
      if (found != nullptr) {
        error = "option '--" + std::string(name) + "' is ambiguous";
        return nullptr;
      }
      found = &o;
    }
  }
  if (found == nullptr) error = "unknown option '--" + std::string(name) + "'";
  return found;
}

const option_entry* short_option(char letter, std::string& error) {
  for (const option_entry& o : option_table)
    if (o.letter == letter && letter != 0) return &o;
  error = "unknown option '-";
  error += letter;
  error += '\'';
  return nullptr;
}

// Takes one option with its value; false, with the error, where it is wrong.
bool take(const option_entry& entry, const std::string& value, options& o, std::string& error) {
  if (entry.id == option_id::flag) {
    o.*entry.flag = true;
  } else if (entry.id == option_id::output_dir) {
    if (value.empty()) {
      error = "the output directory is empty";
      return false;
    }
    o.output_dir = value;
  } else if (entry.id == option_id::jobs) {
    unsigned n = 0;
    const auto [end, problem] = std::from_chars(value.data(), value.data() + value.size(), n);
    // from_chars takes no sign or leading space and reports overflow; the end test refuses
    // trailing text, as in "4x", where reading stops after the 4. Zero is refused because jobs
    // uses it for the default.
    if (problem != std::errc() || end != value.data() + value.size() || n == 0) {
      error = "invalid number of jobs: '" + value + "'";
      return false;
    }
    o.jobs = n;
  }
  return true;  // help and version: the caller acts on them
}

}  // namespace

command_line parse_command_line(const std::vector<std::string>& args) {
  command_line c;
  // Only noted during the loop and acted on after it, so a wrong option still gives a usage error,
  // even after --help.
  bool help = false, version = false;
  const auto wrong = [&](std::string error) {
    c.what = command_line::usage_error;
    c.error = std::move(error);
    return c;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Taken as they stand, even with a leading dash; a "-" among them still makes make_plan read
      // standard input.
      c.given.paths.insert(c.given.paths.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                           args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      c.given.paths.push_back(arg);
      continue;
    }
    std::string error;
    // Each option named in this argument, with its value: the rest of the argument or
    // the next one.
    const auto value_for = [&](const option_entry& entry, std::string rest, bool attached) {
      // An empty string means that no value is wanted; the empty optional below means that one is
      // missing, which named() reports.
      if (!takes_value(entry)) return std::optional<std::string>(std::string());
      if (attached) return std::optional<std::string>(std::move(rest));
      if (i + 1 == args.size()) return std::optional<std::string>();
      // The next argument is taken even if it starts with a dash, so "-o -v" names the directory
      // "-v". Moving i makes the outer loop pass over it.
      return std::optional<std::string>(args[++i]);
    };
    const auto named = [&](const option_entry& entry, const std::string& shown,
                           const std::optional<std::string>& value) {
      if (!value) {
        error = "option '" + shown + "' requires an argument";
        return false;
      }
      help = help || entry.id == option_id::help;
      version = version || entry.id == option_id::version;
      return take(entry, *value, c.given, error);
    };
    if (arg[1] == '-') {
      // In "--jobs=4" the sign is at 6, so the 4 characters from 2 on give "jobs". Only the first
      // sign splits; later ones belong to the value.
      const auto equals = arg.find('=');
      const std::string name =
          arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const option_entry* entry = long_option(name, error);
      if (entry == nullptr) return wrong(error);
      if (equals != std::string::npos && !takes_value(*entry))
        return wrong("option '--" + std::string(entry->name) + "' takes no argument");
      // The last argument tells "--output-dir=" from "--output-dir": the first has an attached but
      // empty value, which take() refuses, while the second goes on to the next argument.
      const auto value =
          value_for(*entry, equals == std::string::npos ? "" : arg.substr(equals + 1),
                    equals != std::string::npos);
      if (!named(*entry, "--" + std::string(entry->name), value)) return wrong(error);
      continue;
    }
    // In "-pj4", p sets its flag and j, with a character still behind it, takes "4"; in "-pj"
    // nothing is left, so j takes the next argument.
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const option_entry* entry = short_option(arg[at], error);
      if (entry == nullptr) return wrong(error);
      const bool attached = takes_value(*entry) && at + 1 < arg.size();
      const auto value = value_for(*entry, arg.substr(at + 1), attached);
      std::string shown = "-";  // built in steps: GCC 12 warns wrongly on "-" + a string
      shown += arg[at];
      if (!named(*entry, shown, value)) return wrong(error);
      // Whatever followed the letter was its value; going on would look up the 4 of "-j4" as an
      // option.
      if (takes_value(*entry)) break;
    }
  }
  // Help wins over version, and either one excuses a missing PATH or --check with --dry-run, since
  // those are tested only after them.
  if (help) {
    c.what = command_line::help;
  } else if (version) {
    c.what = command_line::version;
  } else if (c.given.check && c.given.dry_run) {
    return wrong("--check and --dry-run cannot be used together");
  } else if (c.given.paths.empty()) {
    return wrong("no PATH given");
  }
  return c;
}

}  // namespace dralk::batch
