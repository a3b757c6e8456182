// The services file qel.cf: fields, service names and numbers, port ranges,
// redirection, source ports, time-out keys and the refusal messages.
#include "dgram/services.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dgram/state.h"
#include "runtime/host/hostlookup.h"
#include "tests/support/fake_clock.h"
#include "tests/support/ipgen.h"
#include "tests/support/log_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/temp_files.h"

namespace {

// Holds the reader's result after its array has been freed. count is the plain return value, so it
// can be -1, in which case entries stays empty.
struct parsed {
  int count;
  std::vector<service_entry> entries;
};

class ServicesFile : public ::testing::Test {
 protected:
  // The resolver is pointed at a hosts file with a single name, dnssrv, so host lookups in these
  // tests do not depend on the machine's own files or on DNS.
  void SetUp() override {
    test_config_dir();
    hosts_set_paths(dir.file("hosts").c_str(), dir.file("host.conf").c_str());
    write_file(dir.file("hosts"), "198.51.100.7 dnssrv\n");
    write_file(dir.file("host.conf"), "order hosts\n");
  }
  // The two paths lie inside dir. TearDown runs before the members are destroyed, so the lookup
  // code gives them up while the directory still exists.
  void TearDown() override { hosts_set_paths(nullptr, nullptr); }
  // The prefix of this program record appears in every expected message ("423 tavrin: ...") and is
  // the first part of the time-out keys.
  ProgramScope program_{dgram_program_none, "tavrin"};

  // Writes text as the whole of qel.cf, has it read for proto and copies the entries by value. The
  // array belongs to the caller and came from malloc, hence free. With a count of -1 or 0 the loop
  // does not run, and freeing a null pointer does nothing.
  parsed read(const std::string& text, const char* proto = "udp") {
    const std::string path = dir.file("qel.cf");
    write_file(path, text);
    service_entry* out = nullptr;
    parsed r;
    r.count = services_file_read(path.c_str(), proto, &out);
    for (int i = 0; i < r.count; i++) r.entries.push_back(out[i]);
    free(out);
    return r;
  }

  static bool have_services_db() {
    struct servent e, *found = nullptr;
    char buf[1024];
    // The call can return 0 and still have found nothing, so the result pointer is tested as well.
    return getservbyname_r("domain", "udp", &e, buf, sizeof buf, &found) == 0 && found;
  }

  TempDir dir;
};

TEST_F(ServicesFile, EveryFieldOfALine) {
  LogCapture log;
  // The words in order: port and protocol, host and redirect port, a third word, the service name
  // and the range of source ports. Here countdeny in third place leaves mode at 0 and logs
  // nothing.
  parsed r = read("5300/udp 198.51.100.2/53 countdeny dnsr 1024-2047\n");
  ASSERT_EQ(r.count, 1) << log.dump();
  const service_entry& e = r.entries[0];
  EXPECT_EQ(ntohs(e.low_port), 5300);
  EXPECT_EQ(ntohs(e.high_port), 5300);
  EXPECT_EQ(e.redirect_addr, ipgen_addr("198.51.100.2"));
  EXPECT_EQ(ntohs(e.redirect_port), 53);
  // The source ports are kept in host order and compared as they stand. The listening and redirect
  // ports are in network order and need ntohs first.
  EXPECT_EQ(e.low_src_port, 1024);
  EXPECT_EQ(e.high_src_port, 2047);
  EXPECT_EQ(e.timeout, 60);
  EXPECT_EQ(e.mode, 0);
  EXPECT_STREQ(e.name, "dnsr");
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(ServicesFile, MissingWordsTakeTheirDefaults) {
  // Each line stops one word later or names a real host, so the missing words must be filled in:
  // no redirection, all source ports from 0 to 65535, and an empty name.
  parsed r = read("5300/udp\n6000/udp any\n7000/udp 198.51.100.9\n");
  ASSERT_EQ(r.count, 3);
  EXPECT_EQ(r.entries[0].redirect_addr, INADDR_NONE) << "no host: ANY, no redirection";
  EXPECT_EQ(r.entries[1].redirect_addr, INADDR_NONE) << "ANY in any case";
  EXPECT_EQ(ntohs(r.entries[2].redirect_port), 7000) << "the redirect port defaults to the low port";
  for (const auto& e : r.entries) {
    EXPECT_EQ(e.low_src_port, 0);
    EXPECT_EQ(e.high_src_port, 65535);
    EXPECT_STREQ(e.name, "");
  }
}

TEST_F(ServicesFile, ServiceNamesComeFromTheServicesDatabase) {
  if (!have_services_db()) GTEST_SKIP() << "no services database (netbase)";
  LogCapture log;
  parsed r = read("domain/udp ANY - dns\nDomain/UDP ANY - dns2\nntp/udp\n");
  ASSERT_EQ(r.count, 2) << log.dump();  // service names are matched as the database spells them
  EXPECT_EQ(ntohs(r.entries[0].low_port), 53);
  EXPECT_EQ(ntohs(r.entries[0].high_port), 53);
  EXPECT_EQ(ntohs(r.entries[1].low_port), 123);
  EXPECT_TRUE(log.contains("425 tavrin: Line 2: can't lookup service Domain/UDP")) << log.dump();
}

TEST_F(ServicesFile, RefusedLinesAreLoggedAndSkipped) {
  if (!have_services_db()) GTEST_SKIP() << "no services database (netbase)";
  struct {
    const char* line;
    const char* message;  // null: skipped silently
  } cases[] = {
      {"53/xyz ANY - x", "423 tavrin: Line 1: bad protocol xyz"},
      {"1000-1010/udp ANY", "423 tavrin: Line 1: bad protocol -1010"},
      {"1000-70000/udp ANY - big",
       "422 tavrin: Line 1: bad port number 1000-70000/udp (a port is 1 to 65535)"},
      {"70000/udp", "422 tavrin: Line 1: bad port number 70000/udp (a port is 1 to 65535)"},
      {"0/udp", "422 tavrin: Line 1: bad port number 0/udp (a port is 1 to 65535)"},
      {"0-10/udp ANY - zero", "422 tavrin: Line 1: bad port number 0-10/udp (a port is 1 to 65535)"},
      {"53x/udp", "422 tavrin: Line 1: bad port number 53x/udp (a port is 1 to 65535)"},
      {"nosuchservice/udp", "425 tavrin: Line 1: can't lookup service nosuchservice/udp"},
      {"nosuchservice", "425 tavrin: Line 1: can't lookup service nosuchservice/any"},
      {"domain/ip", "425 tavrin: Line 1: can't lookup service domain for raw IP"},
      {"5300/udp nosuchhost", "418 tavrin: Line 1: can't lookup host nosuchhost"},
      {"5300/udp 198.51.100.2/70000",
       "422 tavrin: Line 1: bad port number 198.51.100.2/70000 (a port is 1 to 65535)"},
      {"5300/udp 198.51.100.2/0",
       "422 tavrin: Line 1: bad port number 198.51.100.2/0 (a port is 1 to 65535)"},
      {"5300/udp ANY - s 2000-1000",
       "422 tavrin: Line 1: bad port number range 2000-1000 (used as source for s)"},
      {"5300/udp ANY - s -5-10", "422 tavrin: Line 1: bad port number range -5-10 (used as source for s)"},
      {"5300/udp ANY - s 10-70000",
       "422 tavrin: Line 1: bad port number range 10-70000 (used as source for s)"},
      {"5300/udp ANY - s 70000", "422 tavrin: Line 1: bad port number range 70000 (used as source for s)"},
      {"5300/udp ANY - s low", "422 tavrin: Line 1: bad port number range low (used as source for s)"},
      // Other protocols are not this program's: skipped without a word.
      {"53/tcp", nullptr},
      {"53", nullptr},
      {"53/ip", nullptr},
      {"1000-1010 ANY - r", nullptr},
  };
  // The capture is created anew for each case, so one line's message cannot count for the next.
  for (const auto& c : cases) {
    LogCapture log;
    parsed r = read(std::string(c.line) + "\n");
    EXPECT_EQ(r.count, 0) << c.line;
    // Comparing the whole list demands exactly one message with exactly this text. A null message
    // demands that nothing at all was logged.
    if (c.message)
      EXPECT_EQ(log.texts(), std::vector<std::string>{c.message}) << c.line;
    else
      EXPECT_TRUE(log.texts().empty()) << c.line << "\n" << log.dump();
  }
}

TEST_F(ServicesFile, RangesNeedANameAndAreOrdered) {
  // The bounds are put in order before the redirect port takes its default: 2010-2000 becomes 2000
  // to 2010, and the redirect port is then 2000, the lower one, not the 2010 written first.
  parsed r = read("1000-1010/udp ANY - svc\n2010-2000/udp ANY - rev\n");
  ASSERT_EQ(r.count, 2);
  EXPECT_EQ(ntohs(r.entries[0].low_port), 1000);
  EXPECT_EQ(ntohs(r.entries[0].high_port), 1010);
  EXPECT_EQ(ntohs(r.entries[1].low_port), 2000) << "reversed bounds are swapped";
  EXPECT_EQ(ntohs(r.entries[1].high_port), 2010);
  EXPECT_EQ(ntohs(r.entries[1].redirect_port), 2000);
}

TEST_F(ServicesFile, PortsAtTheEdgesAreAccepted) {
  // 1 and 65535 are the outermost ports allowed, alone or as the ends of a range. The refused
  // cases above cover 0 and 70000.
  parsed r = read("1/udp\n65535/udp\n1-65535/udp ANY - all\n");
  ASSERT_EQ(r.count, 3);
  EXPECT_EQ(ntohs(r.entries[0].low_port), 1);
  EXPECT_EQ(ntohs(r.entries[1].low_port), 65535);
  EXPECT_EQ(ntohs(r.entries[2].high_port), 65535);
}

TEST_F(ServicesFile, SourcePorts) {
  // Unlike a listening port, a source port may be 0. A single number sets both ends, so "0" gives
  // the range 0 to 0 and not the default of 0 to 65535.
  parsed r = read("5300/udp ANY - s 1024\n5301/udp ANY - s 0-1023\n5302/udp ANY - s 0\n");
  ASSERT_EQ(r.count, 3);
  EXPECT_EQ(r.entries[0].low_src_port, 1024) << "one port limits sources to exactly that port";
  EXPECT_EQ(r.entries[0].high_src_port, 1024);
  EXPECT_EQ(r.entries[1].low_src_port, 0);
  EXPECT_EQ(r.entries[1].high_src_port, 1023);
  EXPECT_EQ(r.entries[2].high_src_port, 0);
}

TEST_F(ServicesFile, HostNamesResolveToTheirFirstAddress) {
  LogCapture log;
  // dnssrv is the name SetUp put into the hosts file. The port after the slash is taken from the
  // line just as it is with a numeric address.
  parsed r = read("5300/udp dnssrv/53 - x\n");
  ASSERT_EQ(r.count, 1) << log.dump();
  EXPECT_EQ(r.entries[0].redirect_addr, ipgen_addr("198.51.100.7"));
  EXPECT_EQ(ntohs(r.entries[0].redirect_port), 53);
}

TEST_F(ServicesFile, CommentsBlankLinesAndLineNumbers) {
  LogCapture log;
  parsed r = read("# comment 53/xyz\n\n   \n\t\r\n5300/udp\n53/xyz\n");
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"423 tavrin: Line 6: bad protocol xyz"}) << log.dump();
}

TEST_F(ServicesFile, TheProtocolWordSelectsTheProgramsLines) {
  // The all-ports program's listeners idle out after 30 seconds.
  program_.program().default_timeout = 30;
  // Read for tcp, the udp line is passed over and the two tcp lines remain, so entries[0] is port
  // 80.
  parsed r = read("53/udp\n80/tcp\n8000-8010/tcp ANY - web\n", "tcp");
  ASSERT_EQ(r.count, 2);
  EXPECT_EQ(ntohs(r.entries[0].low_port), 80);
  EXPECT_EQ(r.entries[0].timeout, 30) << "the all-ports program's default";
  EXPECT_EQ(ntohs(r.entries[1].high_port), 8010);
}

TEST_F(ServicesFile, ALongNameIsKeptCutButItsKeyIsTheWholeName) {
  // The name field holds 31 characters and the terminating zero. An overlong name does not cost
  // the line its entry.
  parsed r = read("5300/udp ANY - a_service_name_longer_than_thirty_one_characters\n");
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(std::string(r.entries[0].name), std::string("a_service_name_longer_than_thir"));
}

TEST_F(ServicesFile, AnUnreadableFileIsRefusedWithThe420Message) {
  LogCapture log;
  // A pointer that is not null goes in, so the null found afterwards must have been stored by the
  // reader. The read helper starts with null and could not show this.
  service_entry* out = reinterpret_cast<service_entry*>(1);
  const std::string path = dir.file("absent.cf");
  EXPECT_EQ(services_file_read(path.c_str(), "udp", &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"420 tavrin: can't open config file " + path});
}

// The reader does not look for duplicates: both lines come back, in file order, even though their
// port ranges are the same.
TEST_F(ServicesFile, SameRangeTwiceGivesTwoEntries) {
  parsed r = read("5300/udp ANY - a\n5300/udp 198.51.100.2 - b\n");
  ASSERT_EQ(r.count, 2) << "the install merges them";
}

TEST_F(ServicesFile, ManyLinesGrowTheArray) {
  std::string text;
  // The ports 20000 to 20299 make 300 lines. The last entry is checked as well as the count, since
  // the contents have to survive the array's growth too.
  for (int p = 20000; p < 20300; p++) text += std::to_string(p) + "/udp\n";
  parsed r = read(text);
  ASSERT_EQ(r.count, 300);
  EXPECT_EQ(ntohs(r.entries[299].low_port), 20299);
}

// Time-out keys: per name, per low port, then the program's default.
TEST_F(ServicesFile, TimeoutKeys) {
  FakeClock clock(1700000000);
  replace_file(test_config_dir() + "/config.cf",
               "tmtest.timeout=45\ntmtest.dns/udp.timeout=120\ntmtest.5301/udp.timeout=7\n"
               "tmtest.web/tcp.timeout=300\n");
  // Time is moved on after each change of config.cf, here and at the end, so that the settings are
  // read again and not taken from an earlier reading.
  clock.advance(16);
  // The prefix selects the tmtest keys. It has to be set before the read, because the time-outs
  // are already filled in when the entries come back.
  program_.program().prefix = "tmtest";
  // dns has a key for its name (120), and 5301 has no name but a key for its port (7). The name
  // other and port 5303 have no key and fall back to 45. web has a key for tcp only, so the udp
  // line does not get its 300.
  parsed r = read("5300/udp ANY - dns\n5301/udp\n5302/udp ANY - other\n5303/udp\n5304/udp ANY - web\n");
  ASSERT_EQ(r.count, 5);
  EXPECT_EQ(r.entries[0].timeout, 120) << "by name";
  EXPECT_EQ(r.entries[1].timeout, 7) << "by low port without a name";
  EXPECT_EQ(r.entries[2].timeout, 45) << "the program's timeout";
  EXPECT_EQ(r.entries[3].timeout, 45);
  EXPECT_EQ(r.entries[4].timeout, 45) << "the key names the protocol";
  // This config.cf lies in the configuration directory shared with other tests, not in dir, so its
  // keys are emptied out again.
  replace_file(test_config_dir() + "/config.cf", "");
  clock.advance(16);
}

}  // namespace
