// The configuration parser: keywords, sections, limits and messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/Log.h"
#include "base/Settings.h"
#include "cycle/Coupler.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

struct Loaded {
    std::unique_ptr<Coupler> coupler;
    std::string output;
};

Loaded load(const std::string& content) {
    TempDir dir;
    std::string path = dir.file("zentok.ini");
    testsupport::writeFile(path, content);
    Loaded result{std::make_unique<Coupler>(), ""};
    result.output = testsupport::captured([&] { result.coupler->loadConfig(path.c_str()); });
    return result;
}

}  // namespace

class ConfigFile : public ::testing::Test {
  protected:
    void TearDown() override { setLogLevel(0); }
};

TEST_F(ConfigFile, ReadsTheExampleConfiguration) {
    auto l = load(
        "# plant A\n"
        "coupler;runmode;cycle\n"
        "coupler;readinterval;10\n"
        "coupler;loglevel;3\n"
        "source;plantA;secret\n"
        "adr;modbus;tcp:127.0.0.1:502\n"
        "node;a;400001;Level high: {{*}};alarm;O:100\n"
        "set;readinterval;60\n"
        "info;a;1:5;Pump running;status;N\n"
        "receiver;office\n"
        "dir;alarm\n"
        "dir;status\n"
        "uplink;srvmgr;http://srv/mgr\n");
    Coupler& c = *l.coupler;
    EXPECT_EQ(l.output, "");
    EXPECT_FALSE(c.iniError());
    EXPECT_EQ(c.runMode, RunMode::Cycle);
    EXPECT_EQ(c.readInterval, 10);
    EXPECT_EQ(c.logLevel, 3);
    ASSERT_EQ(c.sourceCount, 1);
    EXPECT_STREQ(c.sources[0].name, "plantA");
    EXPECT_STREQ(c.sources[0].pass, "secret");
    EXPECT_STREQ(c.sources[0].type, "modbus");
    EXPECT_STREQ(c.sources[0].parameters, "tcp:127.0.0.1:502");
    ASSERT_EQ(c.nodeCount, 2);
    EXPECT_STREQ(c.nodes[0].address, "400001");
    EXPECT_EQ(c.nodes[0].message, "Level high: {{*}}");
    EXPECT_STREQ(c.nodes[0].condition, "O:100");
    EXPECT_EQ(c.nodes[0].readInterval, 60);
    EXPECT_EQ(c.nodes[0].info, 0);
    EXPECT_EQ(c.nodes[0].source, &c.sources[0]);
    EXPECT_EQ(c.nodes[1].info, 1);
    EXPECT_STREQ(c.nodes[1].dir->name, "status");
    ASSERT_EQ(c.receiverCount, 1);
    ASSERT_EQ(c.linkCount, 2);
    EXPECT_EQ(c.links[0].dir, c.nodes[0].dir);
    EXPECT_EQ(c.links[1].dir, c.nodes[1].dir);
    EXPECT_STREQ(c.uplinks->srvmgrHost, "http://srv/mgr");
}

TEST_F(ConfigFile, CouplerSettingsAcceptOnlyTheirRanges) {
    auto l =
        load("coupler;runmode;Single\ncoupler;rehashtime;0\ncoupler;readinterval;-5\ncoupler;loglevel;15\n");
    EXPECT_EQ(l.coupler->runMode, RunMode::Single);
    EXPECT_EQ(l.coupler->rehashTime, 60);
    EXPECT_EQ(l.coupler->readInterval, 0);
    EXPECT_EQ(l.coupler->logLevel, 9);

    l = load(
        "coupler;rehashtime;1441\ncoupler;rehashtime;1440\ncoupler;readinterval;7\ncoupler;readinterval;0\n"
        "coupler;loglevel;abc\ncoupler;runmode;TRIGGER\n");
    EXPECT_EQ(l.coupler->rehashTime, 86400);
    EXPECT_EQ(l.coupler->readInterval, 0) << "the later line wins";
    EXPECT_EQ(l.coupler->logLevel, 0);
    EXPECT_EQ(l.coupler->runMode, RunMode::Trigger);
    EXPECT_FALSE(l.coupler->iniError());
}

// The cycle's offset in its interval as given (`auto`: cycleOffset_test);
// none without the line or without a read interval.
TEST_F(ConfigFile, CycleOffsetIsGivenOrTakenFromThePathAndRefusedOutOfRange) {
    EXPECT_EQ(load("coupler;readinterval;1\ncoupler;cycleoffset;250\n").coupler->cycleOffsetMs, 250);
    EXPECT_EQ(load("coupler;cycleoffset;250\n").coupler->cycleOffsetMs, 0) << "back-to-back cycles";
    EXPECT_EQ(load("coupler;readinterval;1\n").coupler->cycleOffsetMs, 0)
        << "no line: the cycles start at the turn of the second";
    for (const char* wrong : {"1000", "-1", "soon", ""}) {
        auto l = load(std::string("coupler;cycleoffset;") + wrong + "\n");
        EXPECT_EQ(l.coupler->lineErrors(), 1) << wrong << l.output;
        EXPECT_EQ(l.coupler->cycleOffsetMs, 0);
    }
}

// Every duration reads plain seconds and a unit alike; a value it cannot
// read whole is a line error, never a shorter duration.
TEST_F(ConfigFile, DurationsReadUnitsEverywhereAndRefuseWhatTheyCannotReadWhole) {
    using Get = int (*)(const Coupler&);
    const struct {
        const char* lines;
        Get get;
        int seconds;  // -1: a line error
    } cases[] = {
        {"coupler;retry;1h", [](const Coupler& c) { return c.retrySeconds; }, 3600},
        {"coupler;retry;90", [](const Coupler& c) { return c.retrySeconds; }, 90},
        {"coupler;retry;1x", [](const Coupler& c) { return c.retrySeconds; }, -1},
        {"coupler;retry;", [](const Coupler& c) { return c.retrySeconds; }, -1},
        {"coupler;readinterval;2M", [](const Coupler& c) { return c.readInterval; }, 120},
        {"coupler;readinterval;8 h", [](const Coupler& c) { return c.readInterval; }, -1},
        {"coupler;readinterval;-5", [](const Coupler& c) { return c.readInterval; }, -1},
        {"coupler;heartbeat;http://h/x;1m", [](const Coupler& c) { return c.heartbeatSeconds; }, 60},
        {"coupler;heartbeat;http://h/x;1d", [](const Coupler& c) { return c.heartbeatSeconds; }, -1},
        {"coupler;maxshelve;8h", [](const Coupler& c) { return c.maxShelveSeconds; }, 8 * 3600},
        {"source;s\nset;readinterval;30s", [](const Coupler& c) { return c.sources[0].readInterval; }, 30},
        {"source;s\nnode;a;1;t;g;N\nset;readinterval;5min",
         [](const Coupler& c) { return c.nodes[0].readInterval; }, -1},
        {"receiver;r\nflood;10;10m", [](const Coupler& c) { return c.receivers[0].floodSeconds; }, 600},
    };
    for (const auto& row : cases) {
        auto l = load(std::string(row.lines) + "\n");
        SCOPED_TRACE(row.lines);
        bool refused = l.coupler->lineErrors() > 0 || l.coupler->iniError();
        EXPECT_EQ(refused, row.seconds < 0) << l.output;
        if (row.seconds >= 0) {
            EXPECT_EQ(row.get(*l.coupler), row.seconds);
        } else {
            EXPECT_NE(l.output.find("needs a duration"), std::string::npos) << l.output;
        }
    }
}

TEST_F(ConfigFile, WatchSettingsAreOffWithoutTheirLinesAndBadOnesNameTheLine) {
    auto l = load("coupler;readinterval;1\n");
    EXPECT_TRUE(l.coupler->metricsPath.empty() && l.coupler->heartbeatUrl.empty() &&
                l.coupler->journalName.empty());
    l = load("coupler;metrics;m.prom\ncoupler;heartbeat;https://hc.example/x;60\ncoupler;journal\n");
    EXPECT_EQ(l.coupler->metricsPath, "m.prom");
    EXPECT_EQ(l.coupler->heartbeatSeconds, 60);
    EXPECT_EQ(l.coupler->journalName, "zentok_journal.csv");
    EXPECT_TRUE(l.coupler->unknownLines().empty());
    l = load(
        "coupler;heartbeat;hc.example/x;60\ncoupler;heartbeat;http://h/x;0\ncoupler;journal;j.csv;100;3\n");
    EXPECT_EQ(l.coupler->lineErrors(), 3) << l.output;
    EXPECT_TRUE(l.coupler->heartbeatUrl.empty() && l.coupler->journalName.empty());
}

TEST_F(ConfigFile, UnknownRunModeIsAnError) {
    auto l = load("coupler;runmode;daily\ncoupler;runmode\n");
    EXPECT_TRUE(l.coupler->iniError());
    EXPECT_EQ(l.coupler->runMode, RunMode::Cycle);
    EXPECT_EQ(l.output, "*** ini error: runmode\n");
}

TEST_F(ConfigFile, OverLimitLinesSetIniErrorAndTheRestIsStillRead) {
    std::string text = "source;one\nsource;two\n";
    for (int i = 0; i <= kMaxNodes; ++i) text += "node;a;n" + std::to_string(i) + ";m;g;N\n";
    for (int i = 0; i <= kMaxReceivers; ++i) text += "receiver;r" + std::to_string(i) + "\n";
    text += "dir;late\nadr;file;x.csv\n";
    auto l = load(text);
    EXPECT_TRUE(l.coupler->iniError());
    EXPECT_EQ(l.output,
              "*** ini error: source over limit\n"
              "*** ini error: nodes over limit\n"
              "*** ini error: receiver over limit\n");
    EXPECT_EQ(l.coupler->nodeCount, kMaxNodes);
    EXPECT_EQ(l.coupler->receiverCount, kMaxReceivers);
    EXPECT_EQ(l.coupler->linkCount, 0) << "the dir line after a refused receiver belongs to nobody";
}

TEST_F(ConfigFile, AdrAndDirOutsideTheirSectionsAreIgnoredWithAMessage) {
    auto l = load("dir;alarm\nadr;modbus;tcp\nsource;s\nnode;a;x;m;g;N\ndir;g\nadr;file;y\n");
    EXPECT_EQ(l.output,
              "*** line ignored 'dir'\n"
              "*** line ignored 'adr'\n"
              "*** line ignored 'dir'\n"
              "*** line ignored 'adr'\n");
    EXPECT_FALSE(l.coupler->iniError());
    EXPECT_STREQ(l.coupler->sources[0].type, "");
}

TEST_F(ConfigFile, IncompleteNodeLinesAddNoNode) {
    auto l = load("source;s\nnode;b;MW1;m;g;N\nnode;a;MW10;text;grp\nnode;a;MW12;t2;grp;O:1\n");
    Coupler& c = *l.coupler;
    ASSERT_EQ(c.nodeCount, 1);
    EXPECT_STREQ(c.nodes[0].address, "MW12");
    EXPECT_EQ(c.dirCount, 1) << "the incomplete line still created its group";
    EXPECT_STREQ(c.dirs[0].name, "grp");
}

TEST_F(ConfigFile, NodeBeforeAnySourceHasNoSource) {
    auto l = load("node;a;MW1;m;g;N\nsource;s\nnode;a;MW2;m;g;N\n");
    ASSERT_EQ(l.coupler->nodeCount, 2);
    EXPECT_EQ(l.coupler->nodes[0].source, nullptr);
    EXPECT_EQ(l.coupler->nodes[1].source, &l.coupler->sources[0]);
}

TEST_F(ConfigFile, SetReadintervalFollowsTheSection) {
    auto l = load(
        "source;s\nset;readinterval;15\nnode;a;N1;m;g;N\nset;readinterval;30\n"
        "info;a;N2;m;g;N\nset;readinterval;45\ncoupler;loglevel;0\nset;other;5\n");
    Coupler& c = *l.coupler;
    EXPECT_EQ(c.sources[0].readInterval, 15);
    EXPECT_EQ(c.nodes[0].readInterval, 30);
    EXPECT_EQ(c.nodes[1].readInterval, 0) << "after an info line set does nothing";
}

TEST_F(ConfigFile, CouplerLineDoesNotChangeTheSection) {
    auto l = load("source;s\ncoupler;loglevel;1\nadr;modbus;tcp:10.0.0.5\n");
    EXPECT_STREQ(l.coupler->sources[0].type, "modbus");
    EXPECT_STREQ(l.coupler->sources[0].parameters, "tcp:10.0.0.5");
}

TEST_F(ConfigFile, DirLinesLinkReceiversOnce) {
    auto l = load("receiver;a\ndir;g\ndir;G\ndir\nreceiver\ndir;h\nreceiver;b\ndir;g\n");
    Coupler& c = *l.coupler;
    EXPECT_EQ(c.receiverCount, 2);
    ASSERT_EQ(c.linkCount, 2);
    EXPECT_EQ(c.links[0].receiver, &c.receivers[0]);
    EXPECT_EQ(c.links[1].receiver, &c.receivers[1]);
    EXPECT_EQ(c.dirCount, 1) << "the receiver line without a name has no current receiver";
}

TEST_F(ConfigFile, QuotesCommentsAndKeywordsAreExact) {
    auto l = load(
        "# comment;x\n #source;y\nnode ;a;z;m;g;N\nsource;\"plant;A\"\n"
        "node;a;\"MW\"\"1\";\"a;b\";g;N\n");
    Coupler& c = *l.coupler;
    ASSERT_EQ(c.sourceCount, 1);
    EXPECT_STREQ(c.sources[0].name, "plant;A");
    ASSERT_EQ(c.nodeCount, 1);
    EXPECT_STREQ(c.nodes[0].address, "MW\"1");
    EXPECT_EQ(c.nodes[0].message, "a;b");
}

TEST_F(ConfigFile, UplinkFieldsAreCutToTheirSize) {
    std::string longUrl(150, 'u');
    auto l = load("uplink;smtp;" + longUrl + ";user;pw\nuplink;other;x\n");
    const Uplinks& uplinks = *l.coupler->uplinks;
    EXPECT_EQ(std::string(uplinks.smtpUrl), longUrl.substr(0, 100));
    EXPECT_STREQ(uplinks.smtpUser, "user");
    EXPECT_STREQ(uplinks.smtpPassword, "pw");
    EXPECT_STREQ(uplinks.smtpFrom, "") << "the missing field ends the line";
}

// A refused reload leaves the running configuration's uplinks, channels and
// log level as they were, the mail server's TLS check among them.
TEST_F(ConfigFile, ARefusedLoadLeavesTheRunningUplinksAndChannels) {
    auto running = load(
        "uplink;smtp;smtp://127.0.0.1:25;u;pw;z@example.com;trusted-relay\nuplink;srvmgr;http://srv\n"
        "receiver;ops\nadr;mail;ops@example.com\ndir;alarm\n");
    auto refused = load(
        "uplink;smtp;smtp://127.0.0.1:26;u;pw;z@example.com;bogus\nuplink;srvmgr;ftp://"
        "x\ncoupler;loglevel;7\nalarm;x\n");
    ASSERT_TRUE(refused.coupler->iniError());
    const Uplinks& kept = *running.coupler->uplinks;
    EXPECT_STREQ(kept.smtpUrl, "smtp://127.0.0.1:25");
    EXPECT_STREQ(kept.smtpTls, "trusted-relay");
    EXPECT_STREQ(kept.srvmgrHost, "http://srv");
    EXPECT_EQ(running.coupler->receivers[0].notifier->sendFault(), "") << "the mail channel still sends";
    EXPECT_EQ(logLevel(), 0);
}

// A reload that changes one receiver's address, or the uplink it sends
// through, builds that receiver a new channel; the others keep theirs.
TEST_F(ConfigFile, AnAcceptedReloadKeepsTheChannelsOfUnchangedReceivers) {
    const std::string receivers =
        "receiver;log\nadr;file;alarms.csv\ndir;alarm\n"
        "receiver;hook\nadr;webhook;http://127.0.0.1:1/a\ndir;alarm\n"
        "receiver;ops\nadr;mail;ops@example.com\ndir;alarm\n";
    auto running = load("uplink;smtp;smtp://127.0.0.1:25\n" + receivers);
    Notifier* before[3];
    for (int i = 0; i < 3; ++i) before[i] = running.coupler->receivers[i].notifier.get();
    std::string changed = receivers;
    changed.replace(changed.find("/a"), 2, "/b");
    auto next = load("uplink;smtp;smtp://127.0.0.1:26\n" + changed);
    next.coupler->takeChannelsAndStart(*running.coupler);
    const Receiver* after = next.coupler->receivers;
    EXPECT_EQ(after[0].notifier.get(), before[0]) << "the same file: kept";
    EXPECT_NE(after[1].notifier.get(), before[1]) << "another URL: a new channel";
    EXPECT_NE(after[2].notifier.get(), before[2]) << "another relay: a new channel";
}

TEST_F(ConfigFile, HostileInputNeitherCrashesNorOverruns) {
    std::string longField(6000, 'x');
    std::string text = "source;" + longField + "\n";  // longer than a line: split
    text += "node;a;" + std::string(300, 'A') + ";" + std::string(4500, 'm') + ";g;N\r\n";
    text += std::string("coupler;readinterval;5\0x\n", 25);
    text += "\x80\xff;\xfe\n";
    text += "receiver;r\nadr";  // no final newline
    auto l = load(text);
    Coupler& c = *l.coupler;
    EXPECT_EQ(std::string(c.sources[0].name).size(), 99u);
    ASSERT_EQ(c.nodeCount, 1);
    EXPECT_EQ(std::string(c.nodes[0].address).size(), 99u);
    EXPECT_EQ(std::string(c.nodes[0].message).size(), 3999u);
    EXPECT_STREQ(c.nodes[0].condition, "N") << "the CR of a CRLF line end is dropped";
    EXPECT_EQ(c.readInterval, 5);
    EXPECT_EQ(c.receiverCount, 1);
}

TEST_F(ConfigFile, MissingEmptyOrUnopenableFiles) {
    auto c = std::make_unique<Coupler>();
    testing::internal::CaptureStdout();
    c->loadConfig("");
    c->loadConfig("/nonexistent/zentok.ini");
    c->loadConfig("/tmp");
    c->loadConfig(std::string(300, 'p').c_str());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "*** ini file: no name given, use -i filename\n"
              "*** ini file '/nonexistent/zentok.ini': can't open: No such file or directory\n"
              "*** ini file '/tmp': can't open: Is a directory\n"
              "*** ini file '" +
                  std::string(300, 'p') + "': can't open: File name too long\n");
    EXPECT_FALSE(c->iniError());
    EXPECT_EQ(c->cfgStat.modificationTime, 0);

    auto empty = load("");
    EXPECT_EQ(empty.output, "");
    EXPECT_EQ(empty.coupler->nodeCount, 0);
}

TEST_F(ConfigFile, AlarmLinesAreTypedOnceAndBadSettingsEndTheLoad) {
    const std::string head =
        "source;plantA\nadr;modbus;tcp:127.0.0.1:502\nnode;a;400001;High {{*}};alarm;O:100\n";
    auto good = load(head +
                     "set;readinterval;5\nalarm;clear=95;on=10s;off=2m;\"normal=Back: {{*}}; "
                     "ok\";remind=1h;remindmax=3\n");
    const AlarmSettings& alarm = good.coupler->nodes[0].alarm;
    EXPECT_EQ(good.output, "");
    EXPECT_FALSE(good.coupler->iniError());
    EXPECT_TRUE(alarm.enabled);
    EXPECT_DOUBLE_EQ(alarm.clearLevel, 95.0);
    EXPECT_EQ(alarm.onDelaySeconds, 10);
    EXPECT_EQ(alarm.offDelaySeconds, 120);
    EXPECT_EQ(alarm.remindSeconds, 3600);
    EXPECT_EQ(alarm.remindMax, 3);
    EXPECT_EQ(alarm.normal, "Back: {{*}}; ok");

    struct Case {
        std::string lines;
        const char* message;
    };
    const Case bad[] = {
        {head + "alarm;on=-5", "on=-5: a duration"},
        {head + "alarm;off=8d", "off=8d: a duration"},
        {head + "alarm;on=999999999999", "on=999999999999: a duration"},
        {head + "alarm;clear=105", "clear level above the threshold"},
        {head + "alarm;remindmax=3", "remindmax without remind"},
        {head + "alarm;remind=0", "remind=0: a duration from 1 s"},
        {head + "alarm;colour=red", "unknown alarm setting 'colour'"},
        {head + "alarm;clear=3,3", "clear=3,3: write a decimal point, not a comma, as clear=3.3"},
        {head + "alarm;on=1\nalarm;off=1", "a second alarm line"},
        {"source;plantA\nnode;a;400001;x;g;U:10\nalarm;clear=5", "clear level below the threshold"},
        {"source;plantA\nnode;a;400001;x;g;N\nalarm;clear=5", "a clear level needs an O or U condition"},
        {"source;plantA\nnode;a;400001;x;g;T:8:0\nalarm;clear=5", "a clear level needs an O or U condition"},
        {"source;plantA\nreceiver;ops\nalarm;on=5", "an alarm line belongs right after the node line"},
    };
    for (const Case& c : bad) {
        auto l = load(c.lines + "\n");
        SCOPED_TRACE(c.lines);
        EXPECT_TRUE(l.coupler->iniError());
        EXPECT_NE(l.output.find("*** ini error: line "), std::string::npos) << l.output;
        EXPECT_NE(l.output.find(c.message), std::string::npos) << l.output;
    }
}

TEST_F(ConfigFile, TypesThatDoNotFitTheAddressZeroFactorsAndBadUnitIdsAreErrorsNamingTheLine) {
    const std::string modbus = "source;m\nadr;modbus;tcp:127.0.0.1:502\n";
    const std::string s7 = "source;p\nadr;simatic;tcp:127.0.0.1\n";
    const std::pair<std::string, std::string> cases[] = {
        {s7 + "node;a;MB3:REAL;t;g;N\n", "line 3: type REAL needs a double word"},
        {s7 + "node;a;T5:INT;t;g;N\n", "line 3: type INT needs a word"},
        {s7 + "node;a;MD4:FLOAT32;t;g;N\n", "line 3: type FLOAT32 is a Modbus type"},
        {modbus + "node;a;000001:FLOAT32;t;g;N\n", "line 3: type FLOAT32 needs an input or holding register"},
        {modbus + "node;a;4:65535:UINT32;t;g;N\n",
         "line 3: type UINT32 takes two registers, and 65535 is the last"},
        {modbus + "node;a;400001:INT16:CDAB;t;g;N\n",
         "line 3: a word order applies to the 32-bit types only"},
        {modbus + "node;a;400001:DOUBLE;t;g;N\n", "line 3: unknown value type 'DOUBLE' in address"},
        {modbus + "node;a;000001:BITS;t;g;N\n", "line 3: type BITS needs an input or holding register"},
        {s7 + "node;a;MB3:BITS;t;g;N\n", "line 3: BITS needs a word or a double word"},
        {modbus + "node;a;400001:FLOAT32:BADC;t;g;N\n", "line 3: unknown word order 'BADC'"},
        {modbus + "# note\n\nnode;a;400001;t;g;N\nscale;0;5\n", "line 6: scale factor 0"},
        {modbus + "node;a;400001;t;g;N\nscale;nan;0\n", "line 4: scale needs a factor and an offset"},
        {modbus + "node;a;400001;t;g;N\nscale;0,1;-4\n", "line 4: scale;0,1;-4: write a decimal point"},
        {"source;m\nadr;modbus;tcp:127.0.0.1:502:256\n", "line 2: unit id in 'tcp:127.0.0.1:502:256'"},
        {"source;m\nadr;modbus;rtutcp:127.0.0.1:4001:248\n",
         "line 2: unit id in 'rtutcp:127.0.0.1:4001:248' is not "
         "a number from 1 to 247"},
        {"source;m\nadr;modbus;rtu:/dev/ttyUSB0:19200:8E1:0\n",
         "line 2: unit id in 'rtu:/dev/ttyUSB0:19200:8E1:0'"},
        {"source;m\nadr;modbus;rtu:/dev/ttyUSB0:14400:8E1:1\n", "line 2: baud rate '14400' is not 1200,"},
        {"source;m\nadr;modbus;rtu:/dev/ttyUSB0:19200:7E1:1\n",
         "line 2: serial format '7E1' is not 8 data bits"},
    };
    for (const auto& [content, message] : cases) {
        auto l = load(content);
        EXPECT_TRUE(l.coupler->iniError()) << content;
        EXPECT_NE(l.output.find("*** ini error: " + message), std::string::npos) << content << l.output;
    }
    // Fitting forms load; a scale line with no node before it is ignored like an adr line out of place.
    auto l = load(modbus.substr(0, modbus.size() - 1) +
                  ":17\nscale;2;0\nnode;a;4:11:float32:cdab;t;g;N\nscale;0.1\n");
    EXPECT_FALSE(l.coupler->iniError());
    EXPECT_EQ(l.output, "*** line ignored 'scale'\n");
    EXPECT_EQ(l.coupler->sources[0].unitId, 17);
    EXPECT_TRUE(l.coupler->nodes[0].scaled && l.coupler->nodes[0].wordOrder == WordOrder::CDAB);
    // A serial port's baud rate stands where a port number stands in the other forms.
    l = load("source;m\nadr;modbus;rtu:/dev/ttyUSB0:115200:8E1:247\n");
    EXPECT_EQ(l.output.find("ini error"), std::string::npos) << l.output;
    EXPECT_EQ(l.coupler->sources[0].unitId, 247);
    // An unknown link never connected; the check says so, a start runs on as it did.
    l = load("source;m\nadr;modbus;udp:127.0.0.1:502\n");
    EXPECT_FALSE(l.coupler->iniError());
    EXPECT_NE(l.output.find("*** ini error: line 2: 'udp:127.0.0.1:502' is no Modbus link"),
              std::string::npos)
        << l.output;
}

// A tag names a node for the operator; a bad or second name is a line error
// naming the line, and the node keeps working under its address.
TEST_F(ConfigFile, TagLinesNameNodesOnceWithWordsAnOperatorCanType) {
    const std::string head = "source;m\nadr;modbus;tcp:127.0.0.1:502\nnode;a;400001;t;g;N\n";
    const std::pair<std::string, std::string> refused[] = {
        {"tag;tank level\n", "line 4: tag 'tank level' may hold only"},
        {"tag;" + std::string(33, 'x') + "\n",
         "line 4: tag '" + std::string(33, 'x') + "' is longer than 32"},
        {"tag;\n", "line 4: a tag line names the node"},
        {"tag;a;b\n", "line 4: a tag line has 2 fields"},
        {"tag;a\ntag;b\n", "line 5: node '400001' has a tag already"},
        {"tag;Tank\nnode;a;400002;t;g;N\ntag;tank\n", "line 6: tag 'tank' names another node already"},
    };
    for (const auto& [lines, message] : refused) {
        auto l = load(head + lines);
        EXPECT_FALSE(l.coupler->iniError()) << lines;
        EXPECT_EQ(l.coupler->lineErrors(), 1) << lines;
        EXPECT_NE(l.output.find("*** ini error: " + message), std::string::npos) << lines << l.output;
    }
    auto l = load(head + "tag;tank_level-2.a\nnode;a;400002;t;g;N\n");
    ASSERT_EQ(l.coupler->lineErrors(), 0) << l.output;
    EXPECT_STREQ(l.coupler->nodes[0].label(), "tank_level-2.a");
    EXPECT_STREQ(l.coupler->nodes[1].label(), "400002");
    EXPECT_EQ(l.coupler->nodeNamed("TANK_LEVEL-2.A"), &l.coupler->nodes[0]);
    EXPECT_EQ(l.coupler->nodeNamed("400001"), &l.coupler->nodes[0]);
}

// A bit line makes one bit of a ":BITS" word an alarm of its own; what
// cannot be such a bit is a line error naming the bit line.
TEST_F(ConfigFile, BitLinesOfAnAlarmWordBecomeNodesOfTheirOwn) {
    const std::string modbus = "source;m\nadr;modbus;tcp:127.0.0.1:502\n";
    const std::string word = modbus + "node;a;400010:BITS;w;g;N\n";
    const std::pair<std::string, std::string> refused[] = {
        {modbus + "node;a;400001;t;g;N\nbit;0;x\n",
         "line 4: a bit line belongs to a node whose address ends in :BITS"},
        {word + "bit;16;x\n", "line 4: bit 16 is past the 16 bits of '400010:BITS' (0 to 15)"},
        {"source;p\nadr;simatic;tcp:127.0.0.1\nnode;a;DB1.DBW4:BITS;w;g;N\nbit;16;x\n",
         "line 4: bit 16 is past the 16"},
        {word + "bit;x;t\n", "line 4: a bit line has 3 or 4 fields"},
        {word + "bit;1;t;1\n", "line 4: a bit line has 3 or 4 fields"},
        {word + "bit;1;a\nbit;1;b\n", "line 5: a second line for bit 1 of node '400010:BITS'"},
    };
    for (const auto& [lines, message] : refused) {
        auto l = load(lines);
        EXPECT_EQ(l.coupler->lineErrors(), 1) << lines;
        EXPECT_NE(l.output.find("*** ini error: " + message), std::string::npos) << lines << l.output;
    }
    // Two registers with a word order hold 32 bits, and so does an S7 double word.
    auto l = load(modbus +
                  "node;a;400010:BITS:CDAB;w;g;N\ntag;pumps\nbit;31;hi {{*}};0\nalarm;on=5\n"
                  "node;a;400001;t;g;N\n");
    ASSERT_EQ(l.coupler->lineErrors(), 0) << l.output;
    ASSERT_EQ(l.coupler->nodeCount, 3);
    const Node& bit = l.coupler->nodes[2];
    EXPECT_STREQ(bit.address, "400010:BITS:CDAB.31");
    EXPECT_EQ(l.coupler->nodeNamed("pumps.31"), &bit);
    EXPECT_EQ(bit.message, "hi {{*}}");
    EXPECT_EQ(bit.trigger.kind, ConditionKind::Zero);
    EXPECT_TRUE(bit.alarm.enabled && bit.alarm.onDelaySeconds == 5 && bit.wordEntry == 0 && bit.bit == 31);
    EXPECT_FALSE(l.coupler->nodes[0].alarm.enabled);  // the word itself never notifies
    EXPECT_EQ(l.coupler->nodes[0].trigger.kind, ConditionKind::Never);
    auto s7 = load("source;p\nadr;simatic;tcp:127.0.0.1\nnode;a;DB1.DBD4:BITS;w;g;N\nbit;31;x\n");
    EXPECT_EQ(s7.coupler->lineErrors(), 0) << s7.output;
    EXPECT_EQ(s7.coupler->nodeCount, 2);
}

// Each node's address is read once, at load, into the device address its
// reads use; a template that names a node no line configures adds one that
// is read the same way, and one that names a configured node's register
// means that node.
TEST_F(ConfigFile, NodeAddressesAreTypedOnceAtLoadTemplateNodesToo) {
    auto l = load(
        "source;m\nadr;modbus;tcp:127.0.0.1:502\nnode;a;400011:FLOAT32;{{300005}} {{400011}};g;N\n"
        "node;a;!offline;t;g;N\nnode;a;4x0001;t;g;N\n");
    const Coupler& m = *l.coupler;
    ASSERT_EQ(m.nodeCount, 4);
    EXPECT_EQ(m.nodes[0].device.kind, AddressKind::Modbus);
    EXPECT_EQ(m.nodes[0].device.modbus.table, 4);
    EXPECT_EQ(m.nodes[0].device.modbus.reg, 11);
    EXPECT_EQ(m.nodes[1].device.kind, AddressKind::Offline);
    EXPECT_EQ(m.nodes[2].device.kind, AddressKind::Invalid);
    EXPECT_EQ(l.output, "*** ini error: line 5: address '4x0001' is no modbus address\n");
    EXPECT_STREQ(m.nodes[3].address, "300005");
    EXPECT_EQ(m.nodes[3].device.kind, AddressKind::Modbus);
    EXPECT_EQ(m.nodes[3].device.modbus.table, 3);
    l.coupler->nodes[0].value = 21.5;
    char text[64];
    l.coupler->formatMessage(text, sizeof text, &l.coupler->nodes[0]);
    EXPECT_STREQ(text, "0 21.5");

    l = load("source;m\nnode;a;1;{{%stat}};g;N\nalarm;normal=back {{%durration}}\n");
    EXPECT_EQ(l.coupler->lineErrors(), 2) << l.output;
    EXPECT_NE(l.output.find("line 2: unknown placeholder '{{%stat}}'"), std::string::npos) << l.output;
}

TEST_F(ConfigFile, SecretsLinesStandInPlaceOfTheirLineAndAreReadOnlyWhereNeeded) {
    TempDir dir, credentials;
    std::string config = dir.file("zentok.ini"), secrets = dir.file("secrets.ini");
    testsupport::writeFile(secrets, "uplink;smtp;smtp://127.0.0.1:25;zentok;s3cret\n");
    testsupport::writeFile(credentials.file("secrets.ini"), "uplink;smtp;smtp://127.0.0.1:25;zentok;copy\n");
    testsupport::writeFile(config, "coupler;secrets;" + secrets + "\n");
    auto loaded = [&](bool skip) {
        auto c = std::make_unique<Coupler>();
        c->skipSecrets = skip;
        c->loadConfig(config.c_str());
        return std::string(c->iniError() ? "error " : "") + c->uplinks->smtpPassword;
    };
    EXPECT_EQ(loaded(false), "s3cret");
    setenv("CREDENTIALS_DIRECTORY", credentials.path().c_str(), 1);  // systemd's LoadCredential= copy
    EXPECT_EQ(loaded(false), "copy");
    unsetenv("CREDENTIALS_DIRECTORY");
    ::unlink(secrets.c_str());
    EXPECT_EQ(
        testsupport::captured([&] { EXPECT_EQ(loaded(false), "error "); }),
        "*** ini error: line 1: secrets file '" + secrets + "' cannot be read: No such file or directory\n");
    EXPECT_EQ(loaded(true), "") << "the operator's commands need none";
}
