// The query client's cases that need no scripted fault, against the real
// daemon: a SarnsockServer that runs sarnex in a lab tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/lab/sarnex_lab.h"
#include "tests/policy/sarnex_query_cases.h"

namespace {

// Paths are built once per process: one lab tree for every case, put in
// place before the first path is asked for, and taken down (with its log
// daemon) when the tests end.
SarnexLab* tree = nullptr;

SarnexLab& lab() {
  if (!tree) {
    tree = new SarnexLab;
    tree->env.apply();
  }
  return *tree;
}

class LabTree : public ::testing::Environment {
 public:
  void TearDown() override {
    delete tree;
    tree = nullptr;
  }
};
const auto* const lab_tree_environment = ::testing::AddGlobalTestEnvironment(new LabTree);

class RealSarnex : public SarnsockServer {
 public:
  ~RealSarnex() override { stop(); }
  void start() override {
    lab().rules(rule_allow_all("dns") + rule_allow_all("ftp"));
    lab().env.write_config("alice:xxxxxxxxxxxxx:100:200:Alice:\n", "gwpasswd");
    if (!lab().start()) ADD_FAILURE() << "sarnex did not start";
  }
  void stop() override {
    if (lab().process().running()) lab().stop(SIGTERM);
    unlink(lab().sarnsock().c_str());
  }
  // A daemon that died leaves its socket file.
  void stop_keep_file() override {
    if (lab().process().running()) lab().stop(SIGKILL);
  }
};

// The rule of the service allows without authentication; "A" for a user
// of gwpasswd is decided on the rule that allowed the connection: its
// limits, marked ".auth" because the daemon knows users.
std::string real_answer(char letter, const std::string& service) {
  if (letter == 'A') return "AOK " + service + " noauth .auth\n";
  return std::string(1, letter) + "OK " + service + " noauth .v300\n";
}

const sarnex_server_kind kReal{
    "sarnex",
    [] { return std::make_unique<RealSarnex>(); },
    [] { return lab().env.config_dir(); },
    real_answer,
};

INSTANTIATE_TEST_SUITE_P(Daemon, SarnexQueryCases, ::testing::Values(&kReal),
                         [](const auto& info) { return info.param->name; });

}  // namespace
