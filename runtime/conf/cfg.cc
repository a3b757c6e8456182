// Host-sectioned configuration files and the change test.
#include "runtime/conf/cfg.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/conf/paths.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"

namespace {

std::atomic<int (*)(const char*, int)> this_system_hook{nullptr};
std::atomic<int (*)()> report_missing_hook{nullptr};

int is_this_system(const char* name) {
  const auto hook = this_system_hook.load(std::memory_order_relaxed);
  return hook ? hook(name, 0) : 0;
}

bool report_missing_section() {
  const auto hook = report_missing_hook.load(std::memory_order_relaxed);
  return !hook || hook() != 0;
}

// Reads to the end of the current line (its newline included).
void skip_line(FILE* s) {
  int c;
  while ((c = getc(s)) != EOF && c != '\n') {
  }
}

bool is_name_separator(int c) { return c == ' ' || c == ',' || c == '\t' || c == '}' || c == '\n'; }

// Reads the rest of a section line (after its "{") and decides whether the
// section applies to this host.  The line is taken name by name straight
// from the stream, so a section line of any length is read whole: its tail
// can never turn into lines of its own.  A name too long for any host name
// is kept only as far as the buffer goes and is not this host's.
bool section_applies(FILE* s) {
  char name[1024];
  size_t len = 0;
  bool truncated = false;
  bool decided = false, applies = false, last_negated = false;

  auto finish_name = [&] {
    if (len == 0) return;
    name[len] = '\0';
    const bool negated = name[0] == '!';
    last_negated = negated;
    if (!decided && !truncated && is_this_system(name + (negated ? 1 : 0)) == 1) {
      decided = true;
      applies = !negated;
    }
    len = 0;
    truncated = false;
  };

  for (;;) {
    const int c = getc(s);
    if (c == EOF || is_name_separator(c)) {
      finish_name();
      if (c == EOF || c == '\n') break;
      continue;
    }
    if (len < sizeof name - 1)
      name[len++] = static_cast<char>(c);
    else
      truncated = true;
  }
  // No name matched: only a list ending in a negated name applies (to every
  // host it does not name); an empty list applies to none.
  return decided ? applies : last_negated;
}

enum class line_read { ok, too_long, error };

// Reads the rest of a line whose first character is already known into the
// caller's buffer.  A line that does not fit (newline aside) is read to its
// end and reported as too long, so that its tail is never taken for a line
// of its own.
line_read read_line(FILE* s, int first, char* buf, int size) {
  int n = 0;
  int c = first;
  for (;;) {
    if (n == size - 1) {
      if (c != '\n') {
        skip_line(s);
        buf[n] = '\0';
        return line_read::too_long;
      }
      break;  // the text fits; only its newline has no room
    }
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
    c = getc(s);
    if (c == EOF) break;
  }
  buf[n] = '\0';
  return ferror(s) ? line_read::error : line_read::ok;
}

bool is_config_cf(const char* path) { return strcmp(path, paths_config_cf()) == 0; }

}  // namespace

void cfg_set_hooks(const cfg_hooks& hooks) {
  this_system_hook.store(hooks.is_this_system);
  report_missing_hook.store(hooks.report_missing_section);
}

cfg_file* cfg_open(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  FILE* s = fopen(path, mode);
  if (!s) return nullptr;
  auto* f = static_cast<cfg_file*>(calloc(1, sizeof(cfg_file)));
  char* p = strdup(path);
  if (!f || !p) {
    free(f);
    free(p);
    fclose(s);
    return nullptr;
  }
  f->stream = s;
  f->path = p;
  f->section = -1;
  return f;
}

char* cfg_gets(char* buf, int size, cfg_file* f) {
  if (!f || !buf || size < 1) return nullptr;
  if (f->section == -1) f->section = 0;
  for (;;) {
    const int c = getc(f->stream);
    if (c == EOF) {
      if (!f->skipping) f->section = 1;
      return nullptr;
    }
    ++f->lines;
    if (c == '{') {
      const bool applies = section_applies(f->stream);
      f->skipping = !applies;
      if (applies) f->section = 1;
      continue;
    }
    if (f->skipping) {
      if (c != '\n') skip_line(f->stream);
      continue;
    }
    f->section = 1;
    switch (read_line(f->stream, c, buf, size)) {
      case line_read::ok:
        return buf;
      case line_read::error:
        return nullptr;
      case line_read::too_long:
        log_message("343 config Warning: Line %d of file %s is longer than %d characters and was ignored",
                    f->lines, f->path, size - 1);
        continue;
    }
  }
}

int cfg_close(cfg_file* f) {
  if (!f) return 0;
  const int rc = fclose(f->stream);
  if (f->section == 0 && (is_config_cf(f->path) || report_missing_section()))
    log_message(
        "343 config Warning: No section for the current host was found in file %s. This probably "
        "indicates a problem with hostnames.",
        f->path);
  free(f->path);
  free(f);
  return rc;
}

int cfg_eof(cfg_file* f) { return f && feof(f->stream) ? 1 : 0; }

int cfg_lineno(cfg_file* f) { return f ? f->lines : 0; }

int configdir_locked() {
  struct stat st;
  return stat(paths_configdir_lck(), &st) == 0 ? 1 : 0;
}

int file_changed(const char* path, filechange_state* state, int interval) {
  const time_t now = clock_table.time_hook(nullptr);
  // Within the interval nothing is looked at.  A clock set back is no
  // reason to stop looking until it has caught up again.
  if (now >= state->last_test && now - state->last_test <= interval) return 0;
  state->last_test = now;

  struct stat st;
  if (stat(path, &st) != 0) {
    if (state->inode == 0 || configdir_locked()) return 0;
    state->mtime = 0;
    state->inode = 0;
    return 1;
  }
  if (st.st_mtime == state->mtime && st.st_ino == state->inode) return 0;
  // A change made under the lock file is left unrecorded, so the first test
  // after the lock file has gone reports it.
  if (configdir_locked()) return 0;
  state->mtime = st.st_mtime;
  state->inode = st.st_ino;
  return 1;
}

bool cfg_read_line(FILE* f, char* buf, size_t size) {
  if (size < 2) return false;
  while (fgets(buf, static_cast<int>(size), f)) {
    const size_t n = strlen(buf);
    if (n < size - 1 || buf[n - 1] == '\n') return true;
    // The text fits when only its newline does not.
    int c = getc(f);
    if (c == '\n' || c == EOF) return true;
    while ((c = getc(f)) != EOF && c != '\n') {
    }
  }
  return false;
}
