// gateway.cf: golden rule bases (the sarnex.dat dump and the log lines of
// a whole file), then the grammar's parts case by case.
#include "sarnex/grammar/gwrules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/conf/paths.h"
#include "tests/sarnex/rule_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"

namespace {

std::string w(int line, const std::string& text) {
  return "309 Warning in config file (line " + std::to_string(line) + ": " + text + ")";
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

struct syntax_case {
  const char* text;
  strings log;  // exact texts
};

class GatewayCf : public RuleTables {
 protected:
  void SetUp() override {
    RuleTables::SetUp();
    load_people();
    fake_names& n = fake_names::get();
    n.hosts["www"] = {"203.0.113.10", "203.0.113.11"};
    n.hosts["mail"] = {"203.0.113.25"};
    n.networks["corpnet"] = "10.20.0.0";
    n.interfaces["eth0"] = "198.51.100.254";
    n.interfaces["lo9"] = "0.0.0.0";
    set_netmasks("# network  mask\n10.0.0.0 255.255.0.0\n");
  }

  // Loads fixture <name>.cf and compares the dump with <name>.dat and the
  // log lines with <name>.log (or writes both when asked to).
  void golden(const std::string& name, bool expect_failed) {
    const std::string text = fixture_read("sarnex/rules/" + name + ".cf");
    ASSERT_FALSE(text.empty()) << fixture_path("sarnex/rules/" + name + ".cf");
    LogCapture log;
    EXPECT_EQ(load(text), 0);
    EXPECT_EQ(gwfile_failed(), expect_failed);
    const std::string logged = joined(log.texts());
    const std::string dat = dump();
    if (fixture_update_requested()) {
      fixture_write("sarnex/rules/" + name + ".dat", dat);
      fixture_write("sarnex/rules/" + name + ".log", logged);
      return;
    }
    EXPECT_EQ(dat, fixture_read("sarnex/rules/" + name + ".dat"));
    EXPECT_EQ(logged, fixture_read("sarnex/rules/" + name + ".log"));
  }

  // Loads each one-line file: the file fails, logs exactly the case's
  // lines and makes no rule.
  void expect_each_rejected(const std::vector<syntax_case>& cases) {
    for (const syntax_case& c : cases) {
      LogCapture log;
      load(c.text);
      EXPECT_TRUE(gwfile_failed()) << c.text;
      EXPECT_EQ(log.texts(), c.log) << c.text;
      EXPECT_EQ(rule_base_size(), 0u) << c.text;
    }
  }
};

TEST_F(GatewayCf, GoldenRuleBase) { golden("basic", false); }

TEST_F(GatewayCf, GoldenErrors) { golden("errors", true); }

TEST_F(GatewayCf, EmptyFileHasNoRulesForThisHost) {
  for (const char* text : {"", "# only a comment", "   #"}) {
    LogCapture log;
    EXPECT_EQ(load(text), 0);
    EXPECT_EQ(log.texts(), strings{"331 Warning: no rules for gw.example.net in config file"}) << text;
    EXPECT_FALSE(gwfile_failed());
    EXPECT_EQ(rule_base_size(), 0u);
  }
  // A newline is a token: a file of blank lines is not empty.
  LogCapture log;
  EXPECT_EQ(load("\n# comment\n"), 0);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(GatewayCf, MissingFileIsAnEmptyRuleBase) {
  test_config_dir();
  retire_file(paths_gateway_cf());
  LogCapture log;
  rule_base_clear();
  EXPECT_EQ(gwfile_parse(), 0);
  EXPECT_FALSE(gwfile_failed());
  EXPECT_EQ(log.texts(), strings{std::string("403 Can't read config file ") + paths_gateway_cf()});
  EXPECT_EQ(rule_base_size(), 0u);

  replace_file(paths_gateway_cf(), "192.0.2.1 allow 198.51.100.1 (dns)\n");
  EXPECT_EQ(gwfile_parse(), 0);
  EXPECT_EQ(rule_base_size(), 1u);
  retire_file(paths_gateway_cf());
}

// --- Syntax errors ---

TEST_F(GatewayCf, SyntaxErrorsNameWhatCouldFollow) {
  const std::vector<syntax_case> cases = {
      {"<5/ > 192.0.2.1 allow\n", {w(1, "parse error, expecting `NUMBER' or `ID'")}},
      {"<5/2> 192.0.2.1 allow\n", {w(1, "parse error, expecting `ID'")}},
      {"10.0.0.1 & allow\n", {w(1, "parse error, expecting `NUMBER' or `CLASSDNUM' or `HEXNUM'")}},
      {"10.0.0.1 - allow\n", {w(1, "parse error, expecting `CLASSDNUM'")}},
      {"10.0.0.1@ allow\n", {w(1, "parse error, expecting `ID' or `CLASSDNUM'")}},
      {"10.0.0.1= allow\n", {w(1, "parse error, expecting `MACADDR' or `'@''")}},
      {"10.0.0.1@eth0@ allow\n", {w(1, "parse error, expecting `'=''")}},
      {"10.0.0.1 allow 10.0.0.2 []\n", {w(1, "parse error, expecting `TIMESTR'")}},
      {"10.0.0.1 allow 10.0.0.2 [x\n", {w(1, "parse error, expecting `']''")}},
      {"10.0.0.1 allow 10.0.0.2 ()\n", {w(1, "parse error, expecting `AWORD'")}},
      {"10.0.0.1 allow 10.0.0.2 (user=[a b)\n", {w(1, "parse error, expecting `AWORD'")}},
      {"10.0.0.1 allow 10.0.0.2 (user=!a)\n", {w(1, "parse error, expecting `'[''")}},
      {"10.0.0.1 allow 10.0.0.2 (user=a)\n", {w(1, "parse error, expecting `'['' or `'!''")}},
      {"10.0.0.1 allow 10.0.0.2 (dns) # x\n", {w(1, "parse error, expecting `NUMBER'")}},
      {"10.0.0.1 allow 10.0.0.2 (dns) #5 x\n", {w(1, "parse error, expecting `NEWLINE'")}},
      {"10 . allow\n", {w(1, "parse error, expecting `NUMBER'")}},
      {"<> 10.0.0.1:5@ allow\n", {w(1, "parse error, expecting `CLASSDNUM'")}},
      // Five or more tokens could follow: no list.
      {"10.0.0.1 allow 10.0.0.2 (dns) ]\n", {w(1, "parse error")}},
      {")\n", {w(1, "parse error")}},
      {"10.0.0.1, allow\n", {w(1, "parse error")}},
      // The last line must end with its newline.
      {"10.0.0.1 allow 10.0.0.2 (dns)", {w(1, "parse error")}},
      // A location qualified by "@" cannot take "@=" right after it: the
      // "@" always starts the qualifier.
      {"10.0.0.1@=1:2:3:4:5:6 allow\n", {w(1, "parse error, expecting `ID' or `CLASSDNUM'")}},
  };
  expect_each_rejected(cases);
}

TEST_F(GatewayCf, ErrorsInsideThresholdsEndTheirLine) {
  // Any stray token between "<" and ">" used to keep the parser reducing
  // empty counts for ever; it is an error of its line.
  const std::vector<syntax_case> cases = {
      {"<5 x> 10.0.0.1 allow\n", {w(1, "parse error, expecting `NUMBER' or `'>'' or `',''")}},
      {"<5\n", {w(1, "parse error, expecting `NUMBER' or `'>'' or `',''")}},
      {"<;> 10.0.0.1 allow\n", {w(1, "parse error, expecting `NUMBER' or `'>'' or `',''")}},
      {"<5,;> 10.0.0.1 allow\n", {w(1, "parse error, expecting `NUMBER' or `'>'' or `',''")}},
      {"<5/h/> 10.0.0.1 allow\n", {w(1, "parse error, expecting `NUMBER' or `'>'' or `',''")}},
  };
  for (const syntax_case& c : cases) {
    LogCapture log;
    EXPECT_EQ(load(std::string(c.text) + "10.0.0.9 allow 10.0.0.2 (dns)\n"), 0);
    EXPECT_EQ(log.texts(), c.log) << c.text;
    EXPECT_EQ(rule_base_size(), 1u) << "the next line is read: " << c.text;
  }
}

TEST_F(GatewayCf, EverySyntaxErrorHasItsOwnLine) {
  LogCapture log;
  // Line 2 fails at its first token, right after line 1's error, and line 3
  // after two tokens: each is reported (the user and group files hold such
  // errors back); line 4 is read normally.
  load(
      ")\n"
      "]\n"
      "10.0.0.1 & ]\n"
      "10.0.0.1 allow 10.0.0.2 (dns)\n");
  EXPECT_EQ(log.texts(), (strings{w(1, "parse error"), w(2, "parse error"),
                                  w(3, "parse error, expecting `NUMBER' or `CLASSDNUM' or `HEXNUM'")}));
  EXPECT_TRUE(gwfile_failed());
  EXPECT_EQ(rule_base_size(), 1u);
  EXPECT_EQ(rule_base_current().rules->rule->number, 4);
}

TEST_F(GatewayCf, ActionErrorsRejectTheLineWithoutParseError) {
  const std::vector<syntax_case> cases = {
      {"10.0.0.256 allow\n", {w(1, "number out of range in IP spec")}},
      {"256 allow\n", {w(1, "number out of range in IP spec")}},
      {"10 . 300 allow\n", {w(1, "number out of range in IP spec")}},
      {"10.0.0.0&33 allow\n", {w(1, "bad value in netmask specification")}},
      {"10.0.0.0 & 255.0.0.256 allow\n", {w(1, "number out of range in IP spec")}},
      {"10.0.0.1:4294967296 allow\n", {w(1, "number out of range in IP spec")}},
      {"10.0.0.1 allow 10.0.0.2 (dns) #2147483648\n", {w(1, "rule id out of range")}},
  };
  expect_each_rejected(cases);
}

TEST_F(GatewayCf, ParserStackOverflowStopsTheParse) {
  // Each word of a clause list stays on the parser stack until its "]": a
  // list of 4,994 words fits, one more does not (12 entries lie below the
  // first word).
  auto line = [](int words, const char* before_limits) {
    std::string s = std::string("10.0.0.1 allow 10.0.0.2 ") + before_limits + "(user=[";
    for (int i = 0; i < words; ++i) s += i ? " alice" : "alice";
    return s + "])\n";
  };
  {
    LogCapture log;
    EXPECT_EQ(load(line(4994, "") + "10.0.0.3 allow 10.0.0.4 (dns)\n"), 0);
    EXPECT_EQ(log.count("parser stack overflow"), 0u);
    EXPECT_EQ(rule_base_size(), 2u);
  }
  {
    LogCapture log;
    EXPECT_EQ(load(line(4995, "") + "10.0.0.3 allow 10.0.0.4 (dns)\n"), 2);
    EXPECT_EQ(log.texts(), strings{w(1, "parser stack overflow")});
    EXPECT_TRUE(gwfile_failed());
    EXPECT_EQ(rule_base_size(), 0u) << "the parse stopped";
  }
  {
    // A time restriction before the limits is one entry more.
    LogCapture log;
    EXPECT_EQ(load(line(4994, "[monday] ")), 2);
    EXPECT_EQ(log.texts(), strings{w(1, "parser stack overflow")});
  }
}

TEST_F(GatewayCf, LongFilesLoadWhole) {
  // The stack does not grow with the number of lines.
  std::string text;
  for (int i = 0; i < 12000; ++i)
    text += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " allow 192.0.2.1 (dns)\n";
  LogCapture log;
  EXPECT_EQ(load(text), 0);
  EXPECT_FALSE(gwfile_failed()) << log.dump();
  EXPECT_EQ(rule_base_size(), 12000u);
}

TEST_F(GatewayCf, OverlongLineIsAnError) {
  std::string text = "10.0.0.1 allow 10.0.0.2 (dns)\n";
  text += "10.0.0.3 allow 10.0.0.4 (" + std::string(GWRULES_MAX_LINE, 'x') + ")\n";
  text += "10.0.0.5 allow 10.0.0.6 (dns)\n";
  LogCapture log;
  EXPECT_EQ(load(text), 0);
  EXPECT_TRUE(gwfile_failed());
  EXPECT_EQ(log.texts(), strings{w(2, "line too long; ignoring")});
  EXPECT_EQ(rule_base_size(), 2u);
}

// --- Scanner ---

struct scan_case {
  const char* line;
  const char* dump_fragment;  // expected in the dump
};

TEST_F(GatewayCf, ScannerFormsLongestMatchFirstRowOnTies) {
  const std::vector<scan_case> cases = {
      // Eight digits are a hexadecimal mask, not a NUMBER.
      {"10.1.0.0&ffffff00 allow\n", "NET(0a010000-0a0100ff)"},
      {"10.1.0.0&00ffff00 allow\n", "NET(00010000-ff0100ff)"},
      // A range needs blanks around "-": otherwise one host name.
      {"10.1.0.1-10.1.0.9 allow\n", "HOST(00000000-00000000,10.1.0.1-10.1.0.9)"},
      {"10.1.0.1 - 10.1.0.9 allow\n", "NET(0a010001-0a010009)"},
      // Equal ends make a host, the whole space every address.
      {"10.1.0.1 - 10.1.0.1 allow\n", "HOST(0a010001-0a010001)"},
      {"0.0.0.0 - 255.255.255.255 allow\n", "        ALL (ref="},
      // Host bits, not a prefix length.
      {"10.0.0.0&8 allow\n", "NET(0a000000-0a0000ff)"},
      {"10.0.0.0 & 255.0.0.0 allow\n", "NET(0a000000-0affffff)"},
      {"0.0.0.0&32 allow\n", "        ALL (ref="},
      {"10.0.0.5&0 allow\n", "NET(0a000005-0a000005)"},
      // Numbers joined by "." with blanks are networks of two or three parts.
      {"10 . 5 allow\n", "NET(0a050000-0a05ffff)"},
      {"192 . 168 . 4 allow\n", "NET(c0a80400-c0a804ff)"},
      // "a-b" and a name starting with digits are names.
      {"a-b allow\n", ",a-b)"},
      {"9lives allow\n", ",9lives)"},
      // A domain.
      {".Example.COM allow\n", "NET(00000000-ffffffff,.Example.COM)"},
      // Words beginning with "allow" are names.
      {"allowed allow\n", ",allowed)"},
  };
  location_set_lookups(false, false);
  for (const scan_case& c : cases) {
    LogCapture log;
    load(c.line);
    EXPECT_FALSE(gwfile_failed()) << c.line << log.dump();
    EXPECT_NE(dump().find(c.dump_fragment), std::string::npos) << c.line << "\n" << dump();
  }
}

TEST_F(GatewayCf, NulBytesAreCharactersLikeAnyOther) {
  // A NUL byte belongs to a limits word or a time text like any other
  // character, and elsewhere is a token of its own.
  const char raw[] = "10.0.0.1 allow 10.0.0.2 (d\0ns) [mon\0day]\n10.0.0.3 \0 allow\n";
  LogCapture log;
  EXPECT_EQ(load(std::string(raw, sizeof raw - 1)), 0);
  EXPECT_EQ(log.texts(), strings{w(2, "parse error")});
  ASSERT_EQ(rule_base_size(), 1u);
  const gwr* r = rule_base_current().rules->rule;
  EXPECT_EQ(gwr_limits(r)->services[0].word, std::string("d\0ns", 4));
  EXPECT_EQ(r->dst->time, std::string("mon\0day", 7));
}

TEST_F(GatewayCf, HostPrefixAtTheStartOfALine) {
  LogCapture log;
  // "10.0.0.1:5 …" at the start of a line is a host prefix, not a tunnel.
  load(
      "10.0.0.1:5 allow 10.0.0.2 (dns)\n"
      "gw.example.net : 10.0.0.3 allow 10.0.0.4 (dns)\n"
      "GW : 10.0.0.5 allow 10.0.0.6 (dns)\n");
  EXPECT_FALSE(gwfile_failed()) << log.dump();
  const std::string d = dump();
  EXPECT_EQ(rule_base_size(), 2u) << d;
  EXPECT_NE(d.find("gwfile (02)"), std::string::npos);
  EXPECT_NE(d.find("gwfile (03)"), std::string::npos) << "a short name of this host, any case";
}

// --- Thresholds ---

struct threshold_case {
  const char* thresholds;
  const char* dumped;  // the dump's threshold line, "" for none
  strings log;
};

TEST_F(GatewayCf, ThresholdsBorrowFromTheDefaultsByPosition) {
  const std::vector<threshold_case> cases = {
      {"", "        <3/300,5/900,10/3600,25/86400,100/604800> (ref=1)", {}},
      {"<>", "", {}},
      {"<5, 10/2h>", "        <5/300,10/7200> (ref=1)", {}},
      {"<5 10/2h>", "        <5/300,10/7200> (ref=1)", {}},
      {"<0>", "        <0/0> (ref=1)", {}},
      {"<0/1d>", "        <0/0> (ref=1)", {}},
      {"<0, 0>", "        <0/300,0/900> (ref=1)", {}},
      {"<,>", "        <3/300,5/900> (ref=1)", {}},
      {"<,,,,>", "        <3/300,5/900,10/3600,25/86400,100/604800> (ref=1)", {}},
      {"<,,,,,>",
       "        <3/300,5/900,10/3600,25/86400,100/604800> (ref=1)",
       {w(1, "attempting to use default after threshold 5")}},
      {"<,,,,,7>",
       "        <3/300,5/900,10/3600,25/86400,100/604800> (ref=1)",
       {w(1, "attempting to use default after threshold 5")}},
      {"<,,,,,7/1m>", "        <3/300,5/900,10/3600,25/86400,100/604800,7/60> (ref=1)", {}},
      {"<2/H, 3/Day, 4/Week, 5/minutes>", "        <2/3600,3/86400,4/604800,5/60> (ref=1)", {}},
      {"<2/y>", "        <2/0> (ref=1)", {w(1, "bad period specification in thresholds")}},
      {"<2/3_d>", "        <2/0> (ref=1)", {w(1, "bad period specification in thresholds")}},
  };
  for (const threshold_case& c : cases) {
    LogCapture log;
    load(std::string(c.thresholds) + " 10.0.0.1 allow 10.0.0.2 (dns)\n");
    EXPECT_EQ(log.texts(), c.log) << c.thresholds;
    const std::string d = dump();
    const size_t nl = d.find('\n');
    const std::string second = d.substr(nl + 1, d.find('\n', nl + 1) - nl - 1);
    if (*c.dumped)
      EXPECT_EQ(second, c.dumped) << c.thresholds;
    else
      EXPECT_EQ(second.find('<'), std::string::npos) << c.thresholds << ": " << second;
  }
}

TEST_F(GatewayCf, ThresholdsAreSharedByTheRulesOfALine) {
  load("<4> 10.0.0.1, 10.0.0.2 allow 10.0.0.3 (dns), 10.0.0.4 (ftp)\n");
  EXPECT_EQ(rule_base_size(), 4u);
  const gwr_list* c = rule_base_current().rules;
  EXPECT_EQ(c->rule->thr->ref, 4);
  EXPECT_EQ(c->next->rule->thr, c->rule->thr);
}

// --- Limits ---

TEST_F(GatewayCf, LimitsTextLeavesOutPortFormsAndUserGroupNames) {
  struct limits_case {
    const char* limits;
    const char* text;
    const char* services;
  };
  const std::vector<limits_case> cases = {
      {"(53/udp dns)", "dns", "53/udp dns"},
      {"(1-1024/udp)", "1-1024/udp", "1-1024/udp"},
      {"(1.5/udp)", "1.5/udp", "1.5/udp"},
      {"(.all-protocols, noauth)", ".all-protocols noauth", ".all-protocols"},
      {"(NoAuth dns)", "NoAuth dns", "dns"},
      {"(user=[alice] group=[staff] ftp)", "ftp", "ftp"},
      {"(auth=[radius,e-pass] ftp)", "auth=[radius,e-pass] ftp", "ftp"},
      {"(ftp auth=[radius])", "ftp auth=[radius]", "ftp"},
      {"(noauth auth=[radius] ftp)", "auth=[radius] ftp", "ftp"},
  };
  for (const limits_case& c : cases) {
    load(std::string("10.0.0.1 allow 10.0.0.2 ") + c.limits + "\n");
    const gwlim* lim = gwr_limits(rule_base_current().rules->rule);
    ASSERT_NE(lim, nullptr) << c.limits;
    EXPECT_EQ(lim->text, c.text) << c.limits;
    std::string services;
    for (const gwservice& s : lim->services) services += (services.empty() ? "" : " ") + s.word;
    EXPECT_EQ(services, c.services) << c.limits;
  }
}

TEST_F(GatewayCf, LimitsTextIsBoundedAt3068) {
  // 3,068 characters fit; one more rejects the line.
  const std::string fits = std::string(3000, 'a') + " " + std::string(67, 'b');
  LogCapture log;
  load("10.0.0.1 allow 10.0.0.2 (" + fits + ")\n");
  EXPECT_FALSE(gwfile_failed()) << log.dump();
  ASSERT_EQ(rule_base_size(), 1u);
  EXPECT_EQ(gwr_limits(rule_base_current().rules->rule)->text.size(), 3068u);

  load("10.0.0.1 allow 10.0.0.2 (" + fits + "b)\n10.0.0.3 allow 10.0.0.4 (dns)\n");
  EXPECT_TRUE(gwfile_failed());
  EXPECT_EQ(log.count(w(1, "The limits expression is too long or complex")), 1u);
  EXPECT_EQ(log.count("parse error"), 0u);
  EXPECT_EQ(rule_base_size(), 1u);

  log.clear();
  load("10.0.0.1 allow 10.0.0.2 (" + std::string(3000, 'a') + " auth=[" + std::string(60, 'r') + "," +
       std::string(10, 's') + "])\n");
  EXPECT_EQ(log.texts(), strings{w(1, "Too many authentication types are present in a limits expression")});
  EXPECT_EQ(rule_base_size(), 0u);
}

TEST_F(GatewayCf, ClauseErrorsKeepTheRest) {
  LogCapture log;
  load(
      "10.0.0.1 allow 10.0.0.2 (user=[alice ghost] dns)\n"
      "10.0.0.1 allow 10.0.0.3 (group=[nobody] dns)\n"
      "10.0.0.1 allow 10.0.0.4 (user=[alice] user=[bob] group=[staff] group=[ops] auth=[a] auth=[b] dns)\n"
      "10.0.0.1 allow 10.0.0.5 (auth=![a] User=[alice] dns)\n"
      "10.0.0.1 allow 10.0.0.6 (auth=[a] noauth dns)\n"
      "10.0.0.1 allow 10.0.0.7 (user=[alice, ALICE] dns)\n");
  EXPECT_EQ(log.texts(), (strings{
                             w(1, "unknown username ghost (ignored)"),
                             w(2, "unknown group nobody (ignored)"),
                             w(3, "multiple 'user' clauses (first used)"),
                             w(3, "multiple 'group' clauses (first used)"),
                             w(3, "multiple 'auth' clauses (first used)"),
                             w(4, "bad limit specification (ignored)"),
                             w(4, "bad limit specification (ignored)"),
                             w(5, "noauth combined with auth=[] (using auth)"),
                             w(6, "duplicate user id; entry ignored"),
                         }));
  EXPECT_TRUE(gwfile_failed());
  ASSERT_EQ(rule_base_size(), 6u) << "every rule is kept with its service words";
  const std::string d = dump();
  EXPECT_NE(d.find("INCLUDE users = 100\n            ??? groups =\n            auth limits = \n"
                   "            flags = USERINC\n            limits = (dns)"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("INCLUDE users = 100\n            INCLUDE groups = 10\n            auth limits = a\n"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("limits = (auth=[a] dns)"), std::string::npos) << d;
}

TEST_F(GatewayCf, DenyRulesLoseUserGroupAndAuthLimits) {
  LogCapture log;
  load("10.0.0.1 deny 10.0.0.2 (user=[alice] group=![ops] auth=[radius] ftp), 10.0.0.3 (noauth dns)\n");
  EXPECT_EQ(log.texts(),
            (strings{w(1, "user limits ignored in deny rule"), w(1, "group limits ignored in deny rule"),
                     w(1, "auth limits ignored in deny rule"), w(1, "noauth ignored in deny rule")}));
  ASSERT_EQ(rule_base_size(), 2u);
  const gwr_list* c = rule_base_current().rules;
  for (const gwlim* lim : {gwr_limits(c->rule), gwr_limits(c->next->rule)}) {
    EXPECT_EQ(lim->flags, 0u);
    EXPECT_EQ(gwu_tree_size(lim->users), 0u);
    EXPECT_EQ(gwg_tree_size(lim->groups), 0u);
    EXPECT_TRUE(lim->auth.empty());
  }
  EXPECT_EQ(gwr_limits(c->rule)->services.size(), 1u);
}

TEST_F(GatewayCf, DestinationsWithoutLimitsAreDropped) {
  LogCapture log;
  load(
      "10.0.0.1 allow 10.0.0.2, 10.0.0.3 [monday]\n"
      "10.0.0.1 deny 10.0.0.4\n"
      "10.0.0.1 deny\n");
  EXPECT_EQ(
      log.texts(),
      (strings{"343 sarnex Warning: A rule was found with no protocols. It will be ignored",
               "343 sarnex Warning: A rule was found with a timerange restriction, but no protocols. It will "
               "be ignored",
               "343 sarnex Warning: A rule was found with no protocols. It will be ignored"}));
  EXPECT_FALSE(gwfile_failed());
  // Only the line without destinations makes a rule: every destination.
  ASSERT_EQ(rule_base_size(), 1u);
  const gwr* r = rule_base_current().rules->rule;
  EXPECT_EQ(r->number, 3);
  EXPECT_EQ(r->dst->loc->kind, AD_ALL);
  EXPECT_EQ(r->dst->lim, nullptr);
}

// --- Locations ---

TEST_F(GatewayCf, QualifiersAndMacAddresses) {
  fake_names::get().hosts["twin"] = {"192.0.2.40", "192.0.2.41"};
  LogCapture log;
  load("twin@eth0=1:2:3:4:5:6, 10.0.0.1:9, twin:@192.0.2.1@=a-b-c-d-e-f allow 10.0.0.2@192.0.2.7 (dns)\n");
  EXPECT_FALSE(gwfile_failed()) << log.dump();
  ASSERT_EQ(rule_base_size(), 5u);
  std::vector<const gwloc*> src;
  const gwr_list* c = rule_base_current().rules;
  do {
    src.push_back(c->rule->src);
    EXPECT_EQ(c->rule->dst->loc->qualifier, host_order("192.0.2.7"));
    c = c->next;
  } while (c != rule_base_current().rules);
  for (int i : {0, 1}) {
    EXPECT_EQ(src[i]->qualifier, host_order("198.51.100.254"));
    EXPECT_EQ(src[i]->flags, AD_MACADDR);
    EXPECT_EQ(src[i]->mac[5], 6);
  }
  EXPECT_EQ(src[2]->qualifier, GWLOC_TUNNEL);
  EXPECT_EQ(src[2]->tunnel_id, 9u);
  EXPECT_EQ(src[2]->tunnel_gw, 0u);
  for (int i : {3, 4}) {
    EXPECT_EQ(src[i]->qualifier, GWLOC_TUNNEL);
    EXPECT_EQ(src[i]->tunnel_id, 0u);
    EXPECT_EQ(src[i]->tunnel_gw, host_order("192.0.2.1"));
    EXPECT_EQ(src[i]->flags, AD_MACADDR | AD_ATSIGN);
    EXPECT_EQ(src[i]->mac[0], 0xa);
  }
}

TEST_F(GatewayCf, MacAddressSeparatorsAndGroups) {
  struct mac_case {
    const char* text;
    const char* dumped;
  };
  const std::vector<mac_case> cases = {
      {"0:a:b:c:d:e", "=0:a:b:c:d:e"},
      {"00-0A-0B-0C-0D-0E", "=0:a:b:c:d:e"},
      {"ff\"1\"22\"3\"44\"5", "=ff:1:22:3:44:5"},
      {"aa:bb:cc:dd:ee:ff", "=aa:bb:cc:dd:ee:ff"},
  };
  for (const mac_case& c : cases) {
    load(std::string("10.0.0.1=") + c.text + " allow 10.0.0.2 (dns)\n");
    EXPECT_NE(dump().find(std::string("HOST(0a000001-0a000001)") + c.dumped + " (ref=1)"), std::string::npos)
        << c.text << "\n"
        << dump();
  }
}

TEST_F(GatewayCf, InterfaceQualifiers) {
  LogCapture log;
  load("10.0.0.1@eth0, 10.0.0.2@lo9, 10.0.0.3@eth9 allow 10.0.0.4 (dns)\n");
  EXPECT_EQ(log.texts(), strings{"238 sarnex Notice: The interface name 'eth9' cannot be found"});
  EXPECT_FALSE(gwfile_failed());
  const gwr_list* c = rule_base_current().rules;
  EXPECT_EQ(c->rule->src->qualifier, host_order("198.51.100.254"));
  EXPECT_EQ(c->next->rule->src->qualifier, GWLOC_NO_IFADDR);
  EXPECT_EQ(c->next->next->rule->src->qualifier, GWLOC_UNKNOWN_IF);
}

TEST_F(GatewayCf, ReverseLookupsNameHostsGivenByAddress) {
  fake_names::get().reverse["10.0.0.1"] = "one.example.net";
  location_set_lookups(true, true);
  load("10.0.0.1, 10.0.0.2 - 10.0.0.2 allow 10.0.0.3 (dns)\n");
  const gwr_list* c = rule_base_current().rules;
  EXPECT_EQ(c->rule->src->name, "one.example.net");
  EXPECT_EQ(c->next->rule->src->name, "");
  EXPECT_EQ(c->rule->dst->loc->name, "");
}

TEST_F(GatewayCf, NamesThroughNetworksThenResolver) {
  fake_names& n = fake_names::get();
  n.networks["link-net"] = "169.254.0.0";
  n.networks["tiny"] = "0.0.0.10";  // a short network number, as "10" in /etc/networks gives
  n.networks["default"] = "0.0.0.0";
  n.hosts["three"] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  LogCapture log;
  load("link-net, tiny, default, three, ghost allow 10.0.0.1 (dns)\n");
  EXPECT_EQ(log.texts(), strings{"308 Warning: can't lookup host ghost"});
  const std::string d = dump();
  for (const char* loc :
       {"NET(a9fe0000-a9feffff,link-net)", "NET(0000000a-0000000a,tiny)", "NET(00000000-ffffffff,default)",
        "HOST(c0000201-c0000201,three)", "HOST(c0000202-c0000202,three)", "HOST(c0000203-c0000203,three)",
        "HOST(00000000-00000000,ghost)"})
    EXPECT_NE(d.find(loc), std::string::npos) << loc << "\n" << d;
  EXPECT_EQ(rule_base_size(), 7u);

  // With forward lookups off a name stays a name; with "reverse_lookup"
  // off as well it can never match, which is worth a warning.
  location_set_lookups(false, false);
  n.host_lookups = 0;
  log.clear();
  load("three allow 10.0.0.1 (dns)\n");
  EXPECT_EQ(n.host_lookups, 0);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  EXPECT_NE(dump().find("HOST(00000000-00000000,three)"), std::string::npos);

  replace_file(paths_config_cf(), "reverse_lookup=0\n");
  rule_base_settings_reset();
  load("three allow 10.0.0.1 (dns)\n");
  EXPECT_EQ(
      log.texts(),
      strings{"343 sarnex Warning: both reverse_lookup and sarnex.perform_forward_lookups are disabled, and "
              "hostname three was found in the rule base. This will not work."});
  retire_file(paths_config_cf());
  rule_base_settings_reset();
}

TEST_F(GatewayCf, NonDottedNetworksWarnButLoad) {
  LogCapture log;
  load("10, 11 & 8 allow 10.0.0.1 (dns)\n");
  EXPECT_EQ(log.texts(),
            (strings{w(1, "Non dotted quad address found. This should be changed to a dotted quad"),
                     w(1, "Non dotted quad address found. This should be changed to a dotted quad")}));
  EXPECT_FALSE(gwfile_failed());
  EXPECT_EQ(rule_base_size(), 2u);
}

TEST_F(GatewayCf, RuleIdsAndSourceMajorOrder) {
  load(
      "\n"
      "10.0.0.1, 10.0.0.2 allow 10.0.0.3 (dns), 10.0.0.4 (ftp) #17\n"
      "10.0.0.5 allow 10.0.0.6 (dns)\n");
  std::vector<std::string> order;
  const gwr_list* c = rule_base_current().rules;
  do {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d:%08x>%08x", c->rule->number, c->rule->src->low,
                  c->rule->dst->loc->low);
    order.push_back(buf);
    c = c->next;
  } while (c != rule_base_current().rules);
  EXPECT_EQ(order, (strings{"-17:0a000001>0a000003", "-17:0a000001>0a000004", "-17:0a000002>0a000003",
                            "-17:0a000002>0a000004", "3:0a000005>0a000006"}));
}

TEST_F(GatewayCf, AnotherHostsLineIsCountedButSkipped) {
  LogCapture log;
  load(
      "elsewhere: 10.0.0.1 allow 10.0.0.2 (user=[ghost] dns)\n"
      "10.0.0.3 allow 10.0.0.4 (dns)\n");
  EXPECT_EQ(rule_base_size(), 1u);
  EXPECT_EQ(rule_base_current().rules->rule->number, 2);
  // Its errors still count.
  EXPECT_EQ(log.texts(), strings{w(1, "unknown username ghost (ignored)")});
}

}  // namespace
