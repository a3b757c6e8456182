#include "tests/support/temp_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

std::string temp_root() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Where replaced files go; a sibling directory, so a rename stays on the
// same file system.
std::string aside_name(const std::string& path) {
  static std::atomic<unsigned> n{0};
  return path + ".aside." + std::to_string(getpid()) + "." + std::to_string(n.fetch_add(1));
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = temp_root() + "/morva-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

TempDir* config_dir = nullptr;
pid_t config_dir_owner = 0;

// Removes the directory at exit, but only in the process that made it:
// forked test children that exit must not pull it from under their parent.
void remove_config_dir() {
  if (getpid() != config_dir_owner) return;
  unlink((config_dir->path() + ".host.conf").c_str());
  delete config_dir;
}

}  // namespace

const std::string& test_config_dir() {
  static TempDir* dir = [] {
    config_dir = new TempDir;
    config_dir_owner = getpid();
    atexit(remove_config_dir);
    mkdir(config_dir->file("log").c_str(), 0700);
    setenv("MORVACONFIGDIR", config_dir->path().c_str(), 1);
    setenv("MORVALOGDIR", config_dir->file("log").c_str(), 1);
    // Host sections name other hosts, and the this-system test resolves
    // them: through the hosts file only, so no test waits on a DNS server.
    // (Beside the directory, whose contents some tests check.)
    write_file(config_dir->path() + ".host.conf", "order hosts\n");
    setenv("RESOLV_HOST_CONF", (config_dir->path() + ".host.conf").c_str(), 0);
    return config_dir;
  }();
  return dir->path();
}

void write_file(const std::string& path, std::string_view text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

void replace_file(const std::string& path, std::string_view text) {
  const std::string fresh = path + ".new";
  write_file(fresh, text);
  // The old file keeps a name of its own (and so its inode), and the new
  // one takes its place in one step: readers never find the path missing.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && link(path.c_str(), aside_name(path).c_str()) != 0)
    throw std::runtime_error("cannot keep " + path);
  if (rename(fresh.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename to " + path);
}

void retire_file(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (rename(path.c_str(), aside_name(path).c_str()) != 0) throw std::runtime_error("cannot move " + path);
}
