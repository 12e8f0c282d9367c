// The plan: every picture the paths hold and the output it gets, found before anything is
// written, so that two inputs that would write one output are both refused instead of
// the second silently replacing the first.
//
// The walk follows what find(1) does with -H: a symbolic link named on the command line
// is followed, one met inside a directory is a file if it leads to one and is left alone
// if it leads to a directory (a link could lead back up the tree). Hidden directories
// are searched. Entries come in name order, so that every run lists them alike.
//
// Outputs are compared by where they land, not by how they are spelt: the directory an
// output goes to is named by what the system tells it apart by (device and inode, or the
// full name folded to one case on Windows), so that "a/../b/x.bmp", "b/x.bmp" and a link
// to b all meet; a directory still to be made is named from the nearest one that exists.
// An output name that is a symbolic link stands for the file at its end, which is what
// the conversion replaces. Hard links to one older output are no collision: each name
// gets a new file of its own.
#include <algorithm>
#include <map>
#include <set>

#include "batch.h"
#include "batch_system.h"

namespace dralk::batch {

namespace {

bool ends_in_b1(std::string_view name) {
  const std::size_t n = name.size();
  return n >= 3 && name[n - 3] == '.' && (name[n - 2] == 'b' || name[n - 2] == 'B') &&
         name[n - 1] == '1';
}

// Where the last component of path starts.
std::size_t name_start(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i)
    if (sys::is_separator(path[i - 1])) return i;
  return 0;
}

std::string joined(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && !sys::is_separator(path.back())) path += sys::separator;
  path += name;
  return path;
}

struct found {
  picture p;
  sys::status input;
};

class walker {
 public:
  walker(const options& o, plan& result) : options_(o), plan_(result) {}

  // A path of the command line, or of the list on standard input.
  void take(const std::string& path) {
    const sys::status st = sys::file_status(path);
    if (st.what == sys::kind::missing) return fail(path, "cannot open");
    if (st.what == sys::kind::directory)
      return directory(path, options_.output_dir ? *options_.output_dir : path);
    // Any other file is a picture, whatever its name or kind: a FIFO named here is read.
    const std::size_t at = name_start(path);
    const std::string_view name = std::string_view(path).substr(at);
    const std::string out_dir = options_.output_dir ? *options_.output_dir : path.substr(0, at);
    add(path, st, joined(out_dir, output_name(name, options_.pic)));
  }

  std::vector<found>& pictures() { return found_; }

 private:
  void fail(const std::string& path, std::string_view reason) {
    plan_.failures.push_back(path + ": " + std::string(reason));
  }

  void add(const std::string& input, const sys::status& st, std::string output) {
    picture p{input, std::move(output), st.what == sys::kind::regular ? st.size : 0,
              st.what == sys::kind::regular};
    found_.push_back({std::move(p), st});
  }

  void directory(const std::string& dir, const std::string& out_dir) {
    std::vector<sys::entry> entries;
    if (!sys::list_directory(dir, entries)) return fail(dir, "cannot open");
    for (const sys::entry& e : entries) {
      const std::string path = joined(dir, e.name);
      if (e.known && !e.link && e.what == sys::kind::directory) {
        directory(path, joined(out_dir, e.name));
        continue;
      }
      if (e.known && e.what != sys::kind::directory && !ends_in_b1(e.name)) continue;
      const sys::status st = sys::file_status(path);
      if (st.what == sys::kind::directory) {
        if (!st.link) directory(path, joined(out_dir, e.name));
        continue;
      }
      if (!ends_in_b1(e.name)) continue;
      if (st.what == sys::kind::missing) {
        fail(path, "cannot open");
      } else if (st.what != sys::kind::regular) {
        // A FIFO would hold the whole batch up, a device would be read for ever.
        fail(path, "not a regular file");
      } else {
        add(path, st, joined(out_dir, output_name(e.name, options_.pic)));
      }
    }
  }

  const options& options_;
  plan& plan_;
  std::vector<found> found_;
};

// Names for where files land, the same for every spelling (see the top).
class places {
 public:
  std::string of_file(const std::string& path) {
    const std::size_t at = name_start(path);
    return of_directory(path.substr(0, at)) + '/' + sys::folded(std::string_view(path).substr(at));
  }

 private:
  std::string of_directory(std::string dir) {
    // Trailing separators say nothing, but that of a root ("/", "C:\") does.
    while (dir.size() > 1 && sys::is_separator(dir.back()) && dir[dir.size() - 2] != ':') {
      if (std::all_of(dir.begin(), dir.end(), sys::is_separator)) break;
      dir.pop_back();
    }
    if (const auto it = known_.find(dir); it != known_.end()) return it->second;
    std::string place = sys::directory_place(dir);
    if (place.empty()) place = named_from_above(dir);
    known_.emplace(dir, place);
    return place;
  }

  // A directory that is not there yet (or is no directory), named from the one above it;
  // a root or a current directory that cannot be told (removed, a missing drive), by its
  // spelling.
  std::string named_from_above(const std::string& dir) {
    const std::size_t at = name_start(dir);
    const std::string above = dir.substr(0, at);
    if (dir.empty() || above == dir) return '?' + dir;
    std::string place = of_directory(above);
    const std::string_view name = std::string_view(dir).substr(at);
    if (name == "..") {
      // Above a directory still to be made: the one that is made in.
      if (const auto slash = place.rfind('/'); slash != std::string::npos) place.resize(slash);
    } else if (name != ".") {
      place += '/' + sys::folded(name);
    }
    return place;
  }

  std::map<std::string, std::string> known_;
};

}  // namespace

plan make_plan(const options& o, const std::function<std::string()>& read_list) {
  plan result;
  walker walk(o, result);
  for (const std::string& path : o.paths) {
    if (path != "-") {
      walk.take(path);
      continue;
    }
    const std::string list = read_list();
    const char end = o.null ? '\0' : '\n';
    for (std::size_t at = 0; at < list.size();) {
      std::size_t stop = list.find(end, at);
      if (stop == std::string::npos) stop = list.size();
      std::string entry = list.substr(at, stop - at);
#ifdef _WIN32
      if (!o.null && !entry.empty() && entry.back() == '\r') entry.pop_back();
#endif
      if (!entry.empty()) walk.take(entry);
      at = stop + 1;
    }
  }

  // Each input by where it is, and each output by where it would land.
  places where;
  std::vector<found>& pictures = walk.pictures();
  std::set<std::string> inputs;
  std::vector<std::string> input_places, output_places;
  std::vector<sys::status> outputs;
  for (const found& f : pictures) {
    input_places.push_back(f.input.identity.empty() ? where.of_file(f.p.input) : f.input.identity);
    const bool first = inputs.insert(input_places.back()).second;
    if (o.check) {
      // Nothing is written: each input once, whatever its output would be.
      if (first) result.to_convert.push_back(f.p);
      continue;
    }
    outputs.push_back(sys::file_status(f.p.output));
    const sys::status& out = outputs.back();
    output_places.push_back(out.link && !out.identity.empty() ? out.identity
                                                              : where.of_file(f.p.output));
  }

  if (o.check) return result;

  // The same input to the same output, named twice (a directory and a file in it):
  // converted once. Other inputs that meet at one output are all refused.
  std::map<std::string, std::vector<std::size_t>> by_output;
  std::vector<bool> drop(pictures.size());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    auto& same = by_output[output_places[i]];
    drop[i] = std::any_of(same.begin(), same.end(),
                          [&](std::size_t j) { return input_places[j] == input_places[i]; });
    if (!drop[i]) same.push_back(i);
  }
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    if (drop[i]) continue;
    const picture& p = pictures[i].p;
    const sys::status& out = outputs[i];
    const auto& same = by_output[output_places[i]];
    const std::string out_identity =
        out.identity.empty() && out.what != sys::kind::missing ? output_places[i] : out.identity;
    if (same.size() > 1) {
      const std::size_t other = same[0] == i ? same[1] : same[0];
      result.failures.push_back(p.input + ": output " + p.output + " collides with " +
                                pictures[other].p.input);
    } else if (out.what != sys::kind::missing && inputs.count(out_identity) != 0) {
      result.failures.push_back(p.input + ": output " + p.output + " is also an input");
    } else if (o.update && out.what == sys::kind::regular &&
               out.modified >= pictures[i].input.modified) {
      result.up_to_date.push_back(p);
    } else {
      result.to_convert.push_back(p);
    }
  }
  return result;
}

}  // namespace dralk::batch
